// Fakes for the choosing groups and the probe: members whose health a test
// sets (a plain proxy around a scripted adapter), and dials that answer with
// a canned HTTP reply through an in-memory pipe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/outbound/outbound.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "proxy/group/group_members.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::proxy::test {

namespace asio = boost::asio;

using DialFn = std::function<asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>>(
    const common::Metadata&)>;

// ScriptedAdapter: dials answer through `on_dial`, else succeed with an
// empty stream, or fail with `fail`.
class ScriptedAdapter final : public common::OutboundAdapter {
 public:
  ScriptedAdapter(std::string name, common::AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string_view name() const override { return name_; }
  common::AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return "192.0.2.1:1"; }
  bool support_udp(const common::DialContext&) const override { return udp; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& m, common::DialContext&) override {
    ++dials;
    seen.push_back(m);
    if (on_dial) co_return co_await on_dial(m);
    if (fail) co_return std::unexpected(*fail);
    auto pair = vesk::test::make_pipe();
    peers.push_back(std::move(pair.b));
    co_return std::make_unique<common::ForwardingTunnelStream>(std::move(pair.a));
  }
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata& m, common::DialContext&) override {
    ++dials;
    seen.push_back(m);
    if (fail) co_return std::unexpected(*fail);
    co_return nullptr;
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream, const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::not_supported("scripted"));
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  bool udp = true;
  int dials = 0;
  std::vector<common::Metadata> seen;
  std::optional<common::ProxyError> fail;
  DialFn on_dial;
  std::vector<std::unique_ptr<vesk::test::PipeStream>> peers;

 private:
  std::string name_;
  common::AdapterType type_;
  common::HealthState health_;
};

// Member: a registry-style plain proxy plus a handle on its adapter.
struct Member {
  std::shared_ptr<common::PlainProxy> proxy;
  ScriptedAdapter* adapter;

  // delay 0 marks the member dead; any other value alive with that delay.
  void measured(std::uint16_t delay) const { proxy->health().record_delay(delay); }
};

inline Member member(std::string name, common::AdapterType type = common::AdapterType::Socks5) {
  auto adapter = std::make_unique<ScriptedAdapter>(std::move(name), type);
  auto* raw = adapter.get();
  return {std::make_shared<common::PlainProxy>(std::move(adapter)), raw};
}

inline std::vector<common::OutboundProxyPtr> handles(const std::vector<Member>& ms) {
  std::vector<common::OutboundProxyPtr> out;
  for (const auto& m : ms) out.push_back(m.proxy);
  return out;
}

inline MemberSources sources(const std::vector<Member>& ms) { return MemberSources(handles(ms), {}); }

// reply_with: a dial that returns a stream whose peer has already written
// `reply` and closed; what the client wrote stays readable in `sent`.
inline DialFn reply_with(std::string reply, std::shared_ptr<std::string> sent = nullptr) {
  return [reply = std::move(reply), sent](const common::Metadata&)
             -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
    auto pair = vesk::test::make_pipe();
    co_await vesk::test::write_all(*pair.b, {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
    // Records the client's writes; the peer end lives as long as the stream.
    struct Recorder final : common::TunnelStream {
      std::unique_ptr<vesk::test::PipeStream> client, server;
      std::shared_ptr<std::string> sent;
      asio::awaitable<std::size_t> read(asio::mutable_buffer b) override { co_return co_await client->read(b); }
      asio::awaitable<std::size_t> write(asio::const_buffer b) override {
        if (sent) sent->append(static_cast<const char*>(b.data()), b.size());
        co_return co_await client->write(b);
      }
      asio::awaitable<void> flush() override { co_await client->flush(); }
      asio::awaitable<void> shutdown() override { co_await client->shutdown(); }
    };
    auto r = std::make_unique<Recorder>();
    co_await pair.b->shutdown();
    r->client = std::move(pair.a);
    r->server = std::move(pair.b);
    r->sent = sent;
    co_return common::BoxedTunnelStream(std::move(r));
  };
}

}  // namespace vesk::proxy::test
