// Fakes for the protocol clients and chains: a dialer that hands out one
// end of an in-memory pipe, a transport layer that marks the stream, and
// outbounds and groups whose answers a test sets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/async/notify.hpp"
#include "common/outbound/outbound.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "common/stream/stream_io.hpp"
#include "common/stream/transport_layer.hpp"
#include "proxy/dialer/tcp_dialer.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::proxy::test {

namespace asio = boost::asio;

// Returns a view, not a copy: the text must outlive the span, so a temporary string works only
// within the same expression.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies by range, so zero bytes are kept and do not end the text.
inline std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// PipeDialer: each dial_host returns the client end of a fresh pipe and
// keeps the server end for the test in `servers`.
class PipeDialer final : public TcpDialer {
 public:
  // The arguments of one dial as they were passed in, for the test to compare.
  struct Dial {
    std::string host;
    std::uint16_t port;
    bool pass_through;
  };

  explicit PipeDialer(vesk::test::PipeOptions to_server = {}, vesk::test::PipeOptions to_client = {})
      : to_server_(to_server), to_client_(to_client) {}

  // The attempt is recorded before the failure check. A failed dial therefore appears in dials but
  // not in servers, and the indexes of the two drift apart: one failure followed by one success
  // leaves two dials and one server.
  asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_host(common::DialContext&, std::string host,
                                                                                std::uint16_t port,
                                                                                bool pass_through) override {
    dials.push_back({host, port, pass_through});
    if (fail) co_return std::unexpected(*fail);
    auto pair = vesk::test::make_pipe(to_server_, to_client_);
    // The dialer keeps the server end so that it lives beyond this call, while the client end goes
    // to the caller.
    servers.push_back(std::move(pair.b));
    co_return common::BoxedStream(std::move(pair.a));
  }
  // Goes through dial_host, so an address dial is recorded with the IP text as its host and obeys
  // the same fail setting.
  asio::awaitable<std::expected<common::BoxedStream, common::IoError>> dial_addr(common::DialContext& ctx,
                                                                                common::SocketAddr addr,
                                                                                bool pass_through) override {
    co_return co_await dial_host(ctx, addr.ip.to_string(), addr.port, pass_through);
  }
  bool is_front_proxy_dialer() const override { return false; }
  // Fails at once and records nothing in dials.
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::IoError>> dial_udp_to(common::DialContext&,
                                                                                         UdpTarget, bool) override {
    co_return std::unexpected(common::IoError(common::IoErrorKind::Unsupported));
  }
  bool carries_udp(const common::DialContext&) const override { return true; }
  asio::awaitable<std::expected<common::DatagramSocketPtr, common::IoError>> connect_datagram(
      common::DialContext&, common::SocketAddr) override {
    co_return std::unexpected(common::IoError(common::IoErrorKind::Unsupported));
  }

  std::vector<Dial> dials;
  std::vector<std::unique_ptr<vesk::test::PipeStream>> servers;
  // Stays in force for each later dial until the test clears it, since the error is copied out.
  std::optional<common::IoError> fail;

 private:
  vesk::test::PipeOptions to_server_;
  vesk::test::PipeOptions to_client_;
};

// MarkLayer stands in for TLS: it writes `mark` on the stream it is given
// (so the server sees the layer ran before the handshake), or fails.
class MarkLayer final : public common::TransportLayer {
 public:
  // Without a second argument the layer succeeds.
  explicit MarkLayer(std::string mark, std::optional<common::TransportError> fail = std::nullopt)
      : mark_(std::move(mark)), fail_(std::move(fail)) {}
  asio::awaitable<std::expected<common::BoxedStream, common::TransportError>> connect(
      common::BoxedStream inner) const override {
    // On failure nothing is written, and the stream, owned by this call, is not handed back.
    if (fail_) co_return std::unexpected(*fail_);
    // The mark is complete on the wire before the stream is returned, so it precedes whatever the
    // caller writes next. The buffer points into mark_, so the layer must outlive the call.
    co_await common::write_all(*inner, asio::buffer(mark_));
    co_return std::move(inner);
  }

 private:
  std::string mark_;
  std::optional<common::TransportError> fail_;
};

// TraceStream: a tunnel stream that records the hops it went through.
class TraceStream final : public common::TunnelStream {
 public:
  // One "name>target" entry for each hop, in the order the hops ran.
  std::vector<std::string> trace;
  // Reports zero bytes at once, so a reader sees the end of the stream and never waits.
  asio::awaitable<std::size_t> read(asio::mutable_buffer) override { co_return 0; }
  // Claims the whole buffer was written and drops the bytes.
  asio::awaitable<std::size_t> write(asio::const_buffer b) override { co_return b.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }
};

// Gives the destination as host and port, with IPv6 in brackets: "dest.test:80" or "[::1]:3".
inline std::string fmt_target(const common::Metadata& m) {
  return common::fmt_destination(common::metadata_destination(m));
}

// StubProxy: an outbound whose answers are fields. dial_tcp gives a
// TraceStream starting with "name>target"; connect_over appends
// "name>target" to the stream's trace; a name in `fail_at` fails instead.
class StubProxy : public common::OutboundProxy {
 public:
  // The type comes before the address here, while the stub() helper takes the address first.
  StubProxy(std::string name, common::AdapterType type, std::string addr)
      : name_(std::move(name)), type_(type), addr_(std::move(addr)) {}

  // The view points into name_, so it is valid only as long as the stub.
  std::string_view name() const override { return name_; }
  common::AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return addr_; }
  bool support_udp(const common::DialContext&) const override { return udp; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& m, common::DialContext& ctx) override {
    // Recorded before anything can fail, so refused dials show up in seen as well.
    seen.push_back(m);
    // A set on_dial takes over completely: fail is not looked at and no trace entry is made.
    if (on_dial) co_return co_await on_dial(m, ctx);
    if (fail) co_return std::unexpected(*fail);
    auto s = std::make_unique<TraceStream>();
    s->trace.push_back(name_ + ">" + fmt_target(m));
    co_return common::BoxedTunnelStream(std::move(s));
  }
  // Does not look at the udp field, so it succeeds even for a stub that reports no UDP support. A
  // refusal seen in a test thus comes from the code above it. With udp_conn unset the result is a
  // success holding a null connection.
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& m, common::DialContext&) override {
    seen.push_back(m);
    if (fail) co_return std::unexpected(*fail);
    co_return udp_conn;
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream s, const common::Metadata& m, common::DialContext&) override {
    seen.push_back(m);
    if (fail) co_return std::unexpected(*fail);
    // The stream must have begun as a TraceStream; for another type the reference cast throws
    // std::bad_cast.
    dynamic_cast<TraceStream&>(*s).trace.push_back(name_ + ">" + fmt_target(m));
    co_return std::move(s);
  }
  // A stub without a member answers null, which is how a plain outbound differs from a group here,
  // and such a call is not counted as a touch.
  common::OutboundProxyPtr unwrap(const common::Metadata& m, bool touch) override {
    if (!member) return nullptr;
    // Adds 1 only for a touch that does not come from a health probe, so tests can tell real use
    // from probing.
    touches += touch && !m.probe_origin;
    return member;
  }
  void reset() override {}
  // Callers may record into this state, but the liveness and delay answers below are constants and
  // do not follow it.
  common::HealthState& health() override { return health_; }
  bool alive() const override { return true; }
  bool alive_for_url(std::string_view) const override { return true; }
  std::uint16_t last_delay() const override { return 0; }
  std::uint16_t last_delay_for_url(std::string_view) const override { return 0; }
  std::vector<common::delay_sample> delay_history() const override { return {}; }

  bool udp = false;
  common::ProxyPacketConnPtr udp_conn;
  // Returned by dial_udp and connect_over, and by dial_tcp when on_dial is unset, until the test
  // clears it.
  std::optional<common::ProxyError> fail;
  // A group's current member: unwrap answers it.
  common::OutboundProxyPtr member;
  int touches = 0;
  std::vector<common::Metadata> seen;
  // The callable stays stored here while its coroutine runs. Replacing it in the middle of a dial
  // would destroy the captures of a lambda coroutine.
  std::function<asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>>(
      const common::Metadata&, common::DialContext&)>
      on_dial;

 private:
  std::string name_;
  common::AdapterType type_;
  std::string addr_;
  common::HealthState health_;
};

// The type defaults to Socks5, so tests name one only for groups and DIRECT.
inline std::shared_ptr<StubProxy> stub(std::string name, std::string addr,
                                       common::AdapterType type = common::AdapterType::Socks5) {
  return std::make_shared<StubProxy>(std::move(name), type, std::move(addr));
}

// ScriptedPacketConn: datagrams to deliver are queued by the test; sends
// are recorded. recv_from waits (on the test's io_context) while none is
// queued; `fail_recv` ends receives with an error.
class ScriptedPacketConn final : public common::ProxyPacketConn {
 public:
  struct Sent {
    std::vector<std::uint8_t> bytes;
    // The destination for a recorded send; for a datagram queued in inbox it is the sender.
    common::SocketAddr target;
  };

  asio::awaitable<std::expected<common::RecvFrom, common::ProxyError>> recv_from(asio::mutable_buffer buf) override {
    for (;;) {
      // The queue is checked before fail_recv, so datagrams already delivered are handed out
      // before the error.
      if (!inbox.empty()) {
        Sent d = std::move(inbox.front());
        inbox.pop_front();
        // A datagram longer than the buffer is cut and the rest is lost, because it has already
        // left the queue: 10 bytes into a 4-byte buffer give 4.
        const std::size_t n = std::min(buf.size(), d.bytes.size());
        std::copy_n(d.bytes.begin(), n, static_cast<std::uint8_t*>(buf.data()));
        co_return common::RecvFrom{n, d.target};
      }
      if (fail_recv) co_return std::unexpected(common::ProxyError::io(common::IoError(common::IoErrorKind::ConnectionReset)));
      // A wake-up only says that something changed, so the loop looks at the queue and the flag
      // again.
      co_await arrived_.notified();
    }
  }
  // The full datagram is recorded even when short_write is set; only the returned count is one
  // lower, for example 9 for 10 bytes.
  asio::awaitable<std::expected<std::size_t, common::ProxyError>> send_to(asio::const_buffer d,
                                                                         common::SocketAddr target) override {
    const auto* p = static_cast<const std::uint8_t*>(d.data());
    sent.push_back({{p, p + d.size()}, target});
    co_return short_write ? d.size() - 1 : d.size();
  }
  std::expected<common::SocketAddr, common::ProxyError> local_addr() const override {
    return common::SocketAddr{common::IpAddr::v4({127, 0, 0, 9}), 9};
  }
  // Only counts the calls. It does not wake a waiting recv_from; fail_receives does that.
  std::expected<void, common::ProxyError> close() override {
    ++closes;
    return {};
  }

  void deliver(std::vector<std::uint8_t> bytes, common::SocketAddr from) {
    // Queued before the notification, so the woken receiver finds it.
    inbox.push_back({std::move(bytes), from});
    arrived_.notify_one();
  }
  void fail_receives() {
    // Nothing in this class clears the flag, so each receive fails once the queue is drained.
    fail_recv = true;
    arrived_.notify_one();
  }

  std::deque<Sent> inbox;
  std::vector<Sent> sent;
  bool fail_recv = false;
  bool short_write = false;
  int closes = 0;

 private:
  common::Notify arrived_;
};

}  // namespace vesk::proxy::test
