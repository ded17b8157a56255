// Fakes for the tunnel's neighbours: outbounds and groups whose kind, UDP
// support and current member a test sets, a resolver with scripted fake-IP
// and name answers, and a process lookup that counts its calls.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/outbound/plain_proxy.hpp"
#include "tunnel/neighbours.hpp"

namespace vesk::tunnel::test {

namespace asio = boost::asio;

// FakeAdapter: never dials; unwrap answers `inner` (weak, so groups may form
// cycles in a test).
class FakeAdapter final : public common::OutboundAdapter {
 public:
  // The kind and UDP support are fixed for the adapter's lifetime, while inner and server stay
  // public so a test can change them later.
  FakeAdapter(std::string name, common::AdapterType type, bool udp) : name_(std::move(name)), type_(type), udp_(udp) {}

  std::string_view name() const override { return name_; }
  common::AdapterType adapter_type() const override { return type_; }
  // Empty until a test assigns server.
  std::string addr() const override { return server; }
  bool support_udp(const common::DialContext&) const override { return udp_; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata&, common::DialContext&) override {
    // The text ends up in the error a caller reports, so tests can recognise a dial that reached
    // this fake.
    co_return std::unexpected(common::ProxyError::proxy("fake"));
  }
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream s, const common::Metadata&, common::DialContext&) override {
    // Hands the stream back unchanged, so going through this outbound adds no protocol layer.
    co_return std::move(s);
  }
  // Returns null both when no member was set and when the member has since been destroyed. The
  // touched flag is set on request and never cleared here, so a test that checks it twice must
  // reset it.
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool touch) override {
    if (touch) touched = true;
    return inner.lock();
  }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  // Does not keep the member alive; the registry or the test has to hold it for as long as unwrap
  // should find it.
  std::weak_ptr<common::OutboundProxy> inner;
  bool touched = false;
  // What addr() reports.
  std::string server;

 private:
  std::string name_;
  common::AdapterType type_;
  bool udp_;
  common::HealthState health_;
};

// Pairs the owning proxy with a plain pointer to the adapter inside it, through which a test
// adjusts the fake. The pointer is valid only while the proxy lives.
struct FakeOutbound {
  std::shared_ptr<common::PlainProxy> proxy;
  FakeAdapter* adapter;
};

inline FakeOutbound fake_outbound(std::string name, common::AdapterType type, bool udp = true) {
  auto a = std::make_unique<FakeAdapter>(std::move(name), type, udp);
  // Taken before the move below, which leaves the unique_ptr empty.
  FakeAdapter* raw = a.get();
  return {std::make_shared<common::PlainProxy>(std::move(a)), raw};
}

// Keys each entry by the name it reports, so rules find it under that name. Entries must not be
// null, as each is dereferenced.
inline common::OutboundRegistryPtr registry_of(std::initializer_list<common::OutboundProxyPtr> entries) {
  auto r = std::make_shared<common::OutboundRegistry>();
  for (auto& e : entries) r->emplace(std::string(e->name()), e);
  return r;
}

class FakeResolver final : public TunnelResolver {
 public:
  bool is_fake_ip(const common::IpAddr& ip) const override {
    // 198.18.0.0/16 stands for the fake-IP pool.
    return ip.is_v4() && ip.octets4()[0] == 198 && ip.octets4()[1] == 18;
  }
  // Matches on the address text, so keys in reverse must be spelled exactly as to_string prints
  // them.
  std::optional<common::ShortText> reverse_lookup(const common::IpAddr& ip) override {
    std::lock_guard lock(mutex_);
    auto it = reverse.find(ip.to_string());
    if (it == reverse.end()) return std::nullopt;
    return common::ShortText(it->second);
  }
  asio::awaitable<std::optional<common::IpAddr>> lookup(std::string host) override {
    // Counted before the search, so a host with no answer counts as a lookup too.
    lookups.fetch_add(1);
    std::optional<common::IpAddr> out;
    {
      std::lock_guard lock(mutex_);
      auto it = forward.find(host);
      // The scripted text is parsed on each hit and dereferenced unchecked, so it must be a valid
      // address; an unknown host leaves the result empty.
      if (it != forward.end()) out = *common::parse_ip_addr(it->second);
    }
    co_return out;
  }

  std::map<std::string, std::string> reverse;  // address text -> domain
  std::map<std::string, std::string> forward;  // host -> address text
  std::atomic<int> lookups{0};

 private:
  std::mutex mutex_;
};

// CountingProcessLookup: enriches every metadata with `name`, counting calls.
struct CountingProcessLookup {
  // Shared with each callback that fn returns, so the total stays readable here after the callback
  // has been given away.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::string name = "curl";

  // The callback copies the name, so changing it later affects only callbacks made afterwards. The
  // lambda is a coroutine that reads its captures, so the callback object must outlive any lookup
  // it started.
  ProcessLookup fn() const {
    auto c = calls;
    auto n = name;
    return [c, n](common::Metadata m) -> asio::awaitable<std::optional<common::Metadata>> {
      c->fetch_add(1);
      m.process = common::ShortText(n);
      // Built from the same name, so "curl" gives "/usr/bin/curl" and the two fields agree.
      m.processPath = common::ShortText("/usr/bin/" + n);
      co_return m;
    };
  }
};

// For literals known to be valid: the parse result is dereferenced without a check.
inline common::IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }

}  // namespace vesk::tunnel::test
