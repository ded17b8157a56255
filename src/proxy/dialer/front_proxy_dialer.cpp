/*
 * Carries each dial through another outbound, the front. Every dialing method first checks the hop
 * count, then enters a hop, looks the front up by name and hands it the target as Metadata;
 * failures come back as IoError. A packet connection from the front is returned as it is, while
 * connect_datagram wraps it in a socket object with two queues. Two pump coroutines move datagrams
 * between those queues and the connection, so the socket's send and recv touch only the queues.
 */
#include "proxy/dialer/front_proxy_dialer.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/task_group.hpp"
#include "proxy/dialer/datagram_queue.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

// Must run before enter_front_proxy_hop, since it compares the count of hops already entered: a
// context at 15 may enter one more, a context at 16 is refused. Without it a front that leads back
// here would nest dials without end.
std::expected<void, IoError> hop_guard(const common::DialContext& ctx, const DialerProxyRef& ref) {
  if (ctx.front_proxy_hops() >= kMaxFrontProxyHops)
    return std::unexpected(IoError(IoErrorKind::Other, hop_limit_text(ref.front)));
  return {};
}

IoError lookup_failure(const DialerProxyRef& ref) { return IoError(IoErrorKind::Other, lookup_error(ref)); }

// The front's UDP dial for `target`, after the guard and the look-up.
asio::awaitable<std::expected<common::ProxyPacketConnPtr, IoError>> dial_front_udp(
    common::DialContext& ctx, const common::OutboundProxyPtr& front, const UdpTarget& target, bool pass_through) {
  // Built before the await and kept in this frame, because dial_udp is handed the object itself
  // and may suspend.
  const common::Metadata md = front_dial_metadata(target, pass_through, common::Network::Udp);
  auto conn = co_await front->dial_udp(md, ctx);
  if (!conn) co_return std::unexpected(common::proxy_error_to_io_error(std::move(conn.error()), "dialer-proxy udp"));
  co_return std::move(*conn);
}

// Shared by send and recv, so a caller sees the same BrokenPipe whichever pump has ended; the
// pump's own error is not kept.
IoError endpoint_closed() { return IoError(IoErrorKind::BrokenPipe, "udp endpoint closed"); }

// Closes one side of a queue when the pump that owns it ends, however it
// ends (finished, failed, or aborted with the socket).
struct CloseOnExit {
  // The pump's own share of the queue, so closing it stays valid even after the socket has
  // released its share.
  std::shared_ptr<DatagramQueue> queue;
  bool producer;
  ~CloseOnExit() { producer ? queue->close_producer() : queue->close_consumer(); }
};

// Moves datagrams from the front's connection into the queue until a receive fails. The error is
// dropped: the reader learns of the end only through the closed queue.
asio::awaitable<void> receive_pump(common::ProxyPacketConnPtr conn, std::shared_ptr<DatagramQueue> queue) {
  CloseOnExit done{queue, /*producer=*/true};
  // One buffer serves every receive, so each datagram is copied out at its real length before the
  // next receive overwrites it.
  std::vector<std::uint8_t> buf(kFrontDatagramBuffer);
  for (;;) {
    auto got = co_await conn->recv_from(asio::buffer(buf));
    if (!got) {
      (void)conn->close();
      co_return;
    }
    // Never wait on a slow reader: a full queue drops the datagram.
    (void)queue->try_push(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->len)));
  }
}

// Takes datagrams off the queue and sends each to the one fixed target. It ends when the queue
// yields nothing more, as after the socket's destructor closes the producer side, or at the first
// failed send.
asio::awaitable<void> send_pump(common::ProxyPacketConnPtr conn, std::shared_ptr<DatagramQueue> queue,
                                common::SocketAddr target) {
  CloseOnExit done{queue, /*producer=*/false};
  for (;;) {
    auto next = co_await queue->pop();
    if (!next) break;
    auto sent = co_await conn->send_to(asio::buffer(*next), target);
    // The failed datagram's send() has already reported success. Leaving the loop closes the
    // consumer side, so the failure shows up as a refused push in a later send().
    if (!sent) break;
  }
  (void)conn->close();
}

class FrontDatagramSocket final : public common::DatagramSocket {
 public:
  // Starts the two pumps over `conn`, owned by this socket: dropping it
  // cancels them.
  FrontDatagramSocket(const asio::any_io_executor& ex, const common::ProxyPacketConnPtr& conn,
                      common::SocketAddr target)
      : pumps_(ex, "vesk_proxy::front_proxy", "front-proxy datagram pump failed"),
        received_(std::make_shared<DatagramQueue>(kFrontDatagramQueue)),
        to_send_(std::make_shared<DatagramQueue>(kFrontDatagramQueue)) {
    (void)pumps_.spawn("datagram recv", receive_pump(conn, received_));
    (void)pumps_.spawn("datagram send", send_pump(conn, to_send_, target));
  }

  // Closes the two queue sides the socket owns; the pumps close the opposite ones through
  // CloseOnExit. The pumps are then cancelled as pumps_ is destroyed, so datagrams still queued
  // may never be sent.
  ~FrontDatagramSocket() override {
    received_->close_consumer();
    to_send_->close_producer();
  }

  // Success means that the datagram was queued, not that the front has sent it.
  asio::awaitable<std::expected<std::size_t, IoError>> send(asio::const_buffer datagram) override {
    const auto* p = static_cast<const std::uint8_t*>(datagram.data());
    if (!co_await to_send_->push(std::vector<std::uint8_t>(p, p + datagram.size())))
      co_return std::unexpected(endpoint_closed());
    co_return datagram.size();
  }

  // Each call takes exactly one datagram. With a 1200-byte buffer, a 1500-byte datagram returns
  // 1200 and the next call starts at the following datagram. An empty datagram returns 0 as a
  // success, not as an end.
  asio::awaitable<std::expected<std::size_t, IoError>> recv(asio::mutable_buffer buf) override {
    auto next = co_await received_->pop();
    if (!next) co_return std::unexpected(endpoint_closed());
    // The part of a longer datagram that does not fit is lost, as with a
    // real datagram socket.
    const std::size_t n = std::min(buf.size(), next->size());
    std::copy_n(next->begin(), n, static_cast<std::uint8_t*>(buf.data()));
    co_return n;
  }

  // Nothing to tune: this object has no operating-system socket of its own, and its queues have a
  // fixed depth.
  void tune(std::size_t, std::uint32_t) override {}

 private:
  // Declared first and so destroyed last, after this object has released its queue pointers. That
  // is sound because every pump holds its own share of its queue.
  common::TaskGroup pumps_;
  std::shared_ptr<DatagramQueue> received_;
  std::shared_ptr<DatagramQueue> to_send_;
};

}  // namespace

common::OutboundProxyPtr lookup_front(const DialerProxyRef& ref) {
  // The lock keeps the cell alive during find, even if its last owner lets go meanwhile.
  auto cell = ref.cell.lock();
  if (!cell) return nullptr;
  return cell->find(ref.front);
}

// Tests the cell afresh instead of being told why the look-up failed. A live cell that holds no
// registry gets the same text as an unknown name.
std::string lookup_error(const DialerProxyRef& ref) {
  if (ref.cell.expired())
    return fmt::format("dialer-proxy '{}': registry generation dropped (config reloaded mid-dial)", ref.front);
  return fmt::format("dialer-proxy '{}' is not in the proxy registry", ref.front);
}

std::string hop_limit_text(std::string_view front) {
  return fmt::format(
      "dialer-proxy '{}': chain exceeds {} hops; a provider member or group is routing the dial back into itself",
      front, kMaxFrontProxyHops);
}

// Sets either destinationIP or host, not both. Host "[::1]" with port 443 gives the IP ::1 and no
// host, while "example.com" gives the host and leaves destinationIP at its default, so that the
// front deals with the name.
common::Metadata front_dial_metadata(const UdpTarget& target, bool pass_through, common::Network network) {
  common::Metadata md;
  md.network = network;
  md.type = common::InboundType::Inner;
  md.pass_through = pass_through;
  if (const auto* addr = std::get_if<common::SocketAddr>(&target)) {
    md.destinationIP = addr->ip;
    md.destinationPort = addr->port;
  } else {
    const auto& hp = std::get<HostPort>(target);
    md.destinationPort = hp.port;
    if (auto ip = common::parse_ip_host(hp.host)) {
      md.destinationIP = *ip;
    } else {
      md.host = common::ShortText(hp.host);
    }
  }
  return md;
}

asio::awaitable<std::expected<common::BoxedStream, IoError>> FrontProxyTcpDialer::dial_via_front(
    common::DialContext& ctx, common::Metadata metadata) {
  if (auto ok = hop_guard(ctx, ref_); !ok) co_return std::unexpected(std::move(ok.error()));
  // Kept in a named local so that the hop lasts until this coroutine ends. The front's own dialer,
  // given the same ctx, then counts one level deeper.
  auto hop = ctx.enter_front_proxy_hop();
  auto front = lookup_front(ref_);
  if (!front) co_return std::unexpected(lookup_failure(ref_));
  auto stream = co_await front->dial_tcp(metadata, ctx);
  if (!stream) co_return std::unexpected(common::proxy_error_to_io_error(std::move(stream.error()), "dialer-proxy"));
  co_return common::BoxedStream(std::move(*stream));
}

asio::awaitable<std::expected<common::BoxedStream, IoError>> FrontProxyTcpDialer::dial_host(
    common::DialContext& ctx, std::string host, std::uint16_t port, bool pass_through) {
  // Named: g++ 12 destroys temporaries of a co_await expression twice.
  const UdpTarget target = HostPort{std::move(host), port};
  common::Metadata md = front_dial_metadata(target, pass_through, common::Network::Tcp);
  co_return co_await dial_via_front(ctx, std::move(md));
}

asio::awaitable<std::expected<common::BoxedStream, IoError>> FrontProxyTcpDialer::dial_addr(
    common::DialContext& ctx, common::SocketAddr addr, bool pass_through) {
  common::Metadata md = front_dial_metadata(addr, pass_through, common::Network::Tcp);
  co_return co_await dial_via_front(ctx, std::move(md));
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, IoError>> FrontProxyTcpDialer::dial_udp_to(
    common::DialContext& ctx, UdpTarget target, bool pass_through) {
  if (auto ok = hop_guard(ctx, ref_); !ok) co_return std::unexpected(std::move(ok.error()));
  auto hop = ctx.enter_front_proxy_hop();
  auto front = lookup_front(ref_);
  if (!front) co_return std::unexpected(lookup_failure(ref_));
  // The helper takes front and target by reference; both live in this frame until the await
  // completes.
  co_return co_await dial_front_udp(ctx, front, target, pass_through);
}

// Works on a fork because the question must not change the caller's context. When fronts form a
// loop, each level asks one hop deeper until the count reaches 16 and the answer is false, which
// ends the recursion.
bool FrontProxyTcpDialer::carries_udp(const common::DialContext& ctx) const {
  auto front = lookup_front(ref_);
  if (!front || ctx.front_proxy_hops() >= kMaxFrontProxyHops) return false;
  common::DialContext inner = ctx.fork();
  auto hop = inner.enter_front_proxy_hop();
  return front->support_udp(inner);
}

asio::awaitable<std::expected<common::DatagramSocketPtr, IoError>> FrontProxyTcpDialer::connect_datagram(
    common::DialContext& ctx, common::SocketAddr addr) {
  if (auto ok = hop_guard(ctx, ref_); !ok) co_return std::unexpected(std::move(ok.error()));
  auto hop = ctx.enter_front_proxy_hop();
  auto front = lookup_front(ref_);
  if (!front) co_return std::unexpected(lookup_failure(ref_));
  const UdpTarget target = addr;
  // The interface offers no pass-through flag for datagram sockets, so the front is told false.
  auto conn = co_await dial_front_udp(ctx, front, target, /*pass_through=*/false);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // The pumps run on the executor of the coroutine that opened the socket. The hop ends with this
  // call; the pumps do not use ctx.
  const auto ex = co_await asio::this_coro::executor;
  co_return std::make_unique<FrontDatagramSocket>(ex, *conn, addr);
}

}  // namespace vesk::proxy
