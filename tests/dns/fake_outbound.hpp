// A test outbound for DNS upstreams reached through a proxy: its TCP dial
// connects straight to a fixed loopback address (or fails), and it records
// what each dial was given.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/outbound/outbound.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/tcp_stream.hpp"

namespace vesk::dns::fake {

struct DialRecord {
  common::Metadata metadata;
  bool in_host_resolver = false;
};

// The dial's destination is only recorded, never connected to: whatever the metadata names, the
// TCP connection goes to target_. That lets a test put a loopback server in place of a remote
// upstream.
class ForwardingAdapter final : public common::OutboundAdapter {
 public:
  // target: where every TCP dial goes; none makes dials fail.
  explicit ForwardingAdapter(std::optional<common::SocketAddr> target, std::shared_ptr<std::vector<DialRecord>> log)
      : target_(target), log_(std::move(log)) {}

  std::string_view name() const override { return "forwarder"; }
  common::AdapterType adapter_type() const override { return common::AdapterType::Socks5; }
  std::string addr() const override { return ""; }
  bool support_udp(const common::DialContext&) const override { return false; }

  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override {
    // Recorded before the target check, so a refused dial leaves a record too and tests can count
    // attempts. The log pointer is used without a null check and must be set.
    log_->push_back({metadata, ctx.in_host_resolver()});
    if (!target_) co_return std::unexpected(common::ProxyError::proxy("test outbound refuses"));
    auto sock = co_await common::connect_protected_tcp(*target_);
    // A failed connect keeps its I/O error, so a test can tell it from the proxy error that a
    // missing target gives.
    if (!sock) co_return std::unexpected(common::ProxyError::io(sock.error()));
    co_return std::make_unique<common::ForwardingTunnelStream>(std::make_unique<common::TcpStream>(std::move(*sock)));
  }
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    // Matches support_udp(), which returns false for every context.
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream, const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::not_supported("connect_over"));
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

 private:
  std::optional<common::SocketAddr> target_;
  // Shared with the test, which can still read the records after the adapter has moved into the
  // proxy.
  std::shared_ptr<std::vector<DialRecord>> log_;
  common::HealthState health_;
};

// The default log is made anew on each call, so proxies built without one do not mix their
// records. Pass a log to inspect the dials.
inline std::shared_ptr<common::OutboundProxy> forwarding_proxy(
    std::optional<common::SocketAddr> target,
    std::shared_ptr<std::vector<DialRecord>> log = std::make_shared<std::vector<DialRecord>>()) {
  return std::make_shared<common::PlainProxy>(std::make_unique<ForwardingAdapter>(target, std::move(log)));
}

}  // namespace vesk::dns::fake
