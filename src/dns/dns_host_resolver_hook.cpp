/*
 * Answers host lookups by forwarding them to the effective resolver and turning an empty address
 * list into a NotFound error. Both coroutines run one lookup and differ in returning the first
 * address or the whole list.
 */
#include "dns/dns_host_resolver_hook.hpp"

#include <fmt/format.h>

namespace vesk::dns {

namespace asio = boost::asio;

common::IoError no_address_error(std::string_view host) {
  return common::IoError(common::IoErrorKind::NotFound, fmt::format("vesk-dns resolver: no address for {}", host));
}

DnsHostResolverHook::DnsHostResolverHook(ResolverPtr resolver, ResolverPtr proxy_server_resolver)
    : resolver_(std::move(resolver)), proxy_server_resolver_(std::move(proxy_server_resolver)) {}

asio::awaitable<std::expected<common::IpAddr, common::IoError>> DnsHostResolverHook::resolve_ip(
    common::DialContext& ctx, std::string host) {
  // The local copy keeps the pointer in this frame while the lookup is suspended.
  ResolverPtr r = effective();
  auto op = r->lookup(ctx, host);
  auto addrs = co_await std::move(op);
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  if (addrs->empty()) co_return std::unexpected(no_address_error(host));
  co_return addrs->front();
}

asio::awaitable<std::expected<std::vector<common::IpAddr>, common::IoError>> DnsHostResolverHook::resolve_all(
    common::DialContext& ctx, std::string host) {
  ResolverPtr r = effective();
  auto op = r->lookup(ctx, host);
  auto addrs = co_await std::move(op);
  // Only a successful but empty list is replaced; an error skips this test and leaves through the
  // return below.
  if (addrs && addrs->empty()) co_return std::unexpected(no_address_error(host));
  co_return std::move(addrs);
}

std::optional<std::vector<common::IpAddr>> DnsHostResolverHook::resolve_cached(std::string_view host) {
  return effective()->resolve_cached(host);
}

}  // namespace vesk::dns
