// RejectAdapter: the outbound that refuses. It serves REJECT, REJECT-DROP,
// PASS and PASS-RULE; the rule engine treats the PASS kinds as markers and
// normally never dials them, and dialled anyway they act as REJECT.
#pragma once

#include <chrono>
#include <functional>

#include "proxy/builtin/builtin_adapter.hpp"


namespace vesk::proxy {

class RejectAdapter final : public BuiltinAdapter {
 public:
  // How long REJECT-DROP keeps a dial waiting before it hands out its stream.
  static constexpr std::chrono::seconds kDropDelay{60};

  // Sleep: waits for the given time on the caller's executor; cancellable.
  using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

  // Precondition: `kind` is Reject, RejectDrop, Pass or PassRule. `sleep`
  // replaces the steady timer (tests run REJECT-DROP on a fake clock).
  explicit RejectAdapter(common::AdapterType kind, Sleep sleep = {});

  // name: "REJECT-DROP", "PASS", "PASS-RULE" for those kinds, else "REJECT".
  std::string_view name() const override;

  // dial_tcp: a black-hole stream (reads end at once, writes are swallowed).
  // REJECT-DROP first waits kDropDelay, holding no socket and no lock, so
  // the caller may abandon the dial at any moment.
  boost::asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // dial_udp: a packet connection that swallows sends (reporting their full
  // length) and fails receives and local_addr with Proxy "rejected".
  boost::asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& metadata, common::DialContext& ctx) override;
  // connect_over drops `stream` and fails with Proxy "rejected".
  boost::asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream stream, const common::Metadata& metadata, common::DialContext& ctx) override;

 private:
  bool drop_;
  Sleep sleep_;
};

}  // namespace vesk::proxy
