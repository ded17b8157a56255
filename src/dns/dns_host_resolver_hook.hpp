// DnsHostResolverHook: the DNS subsystem's host-resolver hook, through which
// dialers resolve names with the system's own resolver instead of the
// operating system's.
#pragma once

#include "common/host_resolver_hook.hpp"
#include "dns/resolver.hpp"

namespace vesk::dns {

// Works on the effective resolver: the proxy-server resolver when there is
// one, else the main resolver. Both are fixed for the hook's life; a reload
// installs a new hook.
class DnsHostResolverHook final : public common::HostResolverHook {
 public:
  // `resolver` must not be null; `proxy_server_resolver` may be.
  DnsHostResolverHook(ResolverPtr resolver, ResolverPtr proxy_server_resolver);

  const ResolverPtr& resolver() const noexcept { return resolver_; }
  const ResolverPtr& proxy_server_resolver() const noexcept { return proxy_server_resolver_; }
  const ResolverPtr& effective() const noexcept { return proxy_server_resolver_ ? proxy_server_resolver_ : resolver_; }

  // No address: the NotFound error "vesk-dns resolver: no address for {}";
  // a lookup error passes through.
  boost::asio::awaitable<std::expected<common::IpAddr, common::IoError>> resolve_ip(common::DialContext& ctx,
                                                                                    std::string host) override;
  boost::asio::awaitable<std::expected<std::vector<common::IpAddr>, common::IoError>> resolve_all(
      common::DialContext& ctx, std::string host) override;
  std::optional<std::vector<common::IpAddr>> resolve_cached(std::string_view host) override;

 private:
  ResolverPtr resolver_;
  ResolverPtr proxy_server_resolver_;
};

// no_address_error: "vesk-dns resolver: no address for {host}", NotFound.
common::IoError no_address_error(std::string_view host);

}  // namespace vesk::dns
