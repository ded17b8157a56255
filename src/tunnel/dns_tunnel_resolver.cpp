/*
 * Adapts a DNS resolver to the tunnel's interface by forwarding each call to the one resolver it
 * holds.
 */
#include "tunnel/dns_tunnel_resolver.hpp"

#include <utility>

#include "dns/resolver_answers.hpp"

namespace vesk::tunnel {
namespace {

class DnsTunnelResolver final : public TunnelResolver {
 public:
  explicit DnsTunnelResolver(dns::ResolverPtr resolver) : resolver_(std::move(resolver)) {}

  bool is_fake_ip(const common::IpAddr& ip) const override { return resolver_->is_fake_ip(ip); }

  std::optional<common::ShortText> reverse_lookup(const common::IpAddr& ip) override {
    // The dns:: qualifier is needed: the bare name would find this member function first.
    auto name = dns::reverse_lookup(*resolver_, ip);
    if (!name) return std::nullopt;
    return common::ShortText(*name);
  }

  boost::asio::awaitable<std::optional<common::IpAddr>> lookup(std::string host) override {
    // A fresh context per lookup carries no caller's dial scope, and it lives in the coroutine
    // frame until the awaited operation ends.
    common::DialContext ctx;
    auto op = resolver_->pre_resolve_hint(ctx, std::move(host));
    co_return co_await std::move(op);
  }

 private:
  dns::ResolverPtr resolver_;
};

}  // namespace

TunnelResolverPtr make_dns_tunnel_resolver(dns::ResolverPtr resolver) {
  return std::make_shared<DnsTunnelResolver>(std::move(resolver));
}

}  // namespace vesk::tunnel
