/*
 * Answers dials without opening a socket. TCP and UDP dials succeed with objects that discard what
 * is sent, so the refusal shows only once the caller reads, while connect_over fails outright. A
 * RejectDrop adapter awaits its sleep function before handing out the TCP stream; nothing in the
 * adapter changes after construction.
 */
#include "proxy/builtin/reject_adapter.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::ProxyError;

ProxyError rejected() { return ProxyError::proxy("rejected"); }

// Reads end at once, every write is taken whole and discarded.
class BlackHoleStream final : public common::TunnelStream {
 public:
  asio::awaitable<std::size_t> read(asio::mutable_buffer) override { co_return 0; }
  // Reporting the full size lets a caller that loops until everything is written finish.
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override { co_return buf.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }
};

class RejectPacketConn final : public common::ProxyPacketConn {
 public:
  // Fails at once instead of waiting, so a receive loop ends rather than hangs.
  asio::awaitable<std::expected<common::RecvFrom, ProxyError>> recv_from(asio::mutable_buffer) override {
    co_return std::unexpected(rejected());
  }
  asio::awaitable<std::expected<std::size_t, ProxyError>> send_to(asio::const_buffer datagram,
                                                                  common::SocketAddr) override {
    co_return datagram.size();
  }
  std::expected<common::SocketAddr, ProxyError> local_addr() const override {
    return std::unexpected(rejected());
  }
  std::expected<void, ProxyError> close() override { return {}; }
};

// The timer lives in the coroutine's frame and so lasts through the wait. A cancelled wait throws
// out of the co_await, which leaves dial_tcp before any stream is made.
asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// An empty `sleep` selects timer_sleep, so sleep_ is callable in either case.
RejectAdapter::RejectAdapter(common::AdapterType kind, Sleep sleep)
    : BuiltinAdapter(kind),
      drop_(kind == common::AdapterType::RejectDrop),
      sleep_(sleep ? std::move(sleep) : timer_sleep) {}

std::string_view RejectAdapter::name() const {
  switch (adapter_type()) {
    case common::AdapterType::RejectDrop:
      return "REJECT-DROP";
    case common::AdapterType::Pass:
      return "PASS";
    case common::AdapterType::PassRule:
      return "PASS-RULE";
    default:
      return "REJECT";
  }
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> RejectAdapter::dial_tcp(
    const common::Metadata&, common::DialContext&) {
  if (drop_) co_await sleep_(kDropDelay);
  co_return std::make_unique<BlackHoleStream>();
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> RejectAdapter::dial_udp(
    const common::Metadata&, common::DialContext&) {
  co_return std::make_shared<RejectPacketConn>();
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> RejectAdapter::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  // Destroys the stream here, before the caller sees the error, not later when the parameter's
  // lifetime ends.
  stream.reset();
  co_return std::unexpected(rejected());
}

}  // namespace vesk::proxy
