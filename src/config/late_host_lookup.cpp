/*
 * Resolves host names through the handed-over resolver if there is one, otherwise through the
 * system resolver, whose socket addresses are reduced to IPs.
 */
#include "config/late_host_lookup.hpp"

#include "common/socket_protect.hpp"

namespace vesk::config {

boost::asio::awaitable<std::expected<std::vector<common::IpAddr>, common::IoError>> LateHostLookup::lookup(
    common::DialContext& ctx, std::string host) {
  // Loaded once per lookup, so a later handover does not redirect one already past this point.
  if (dns::HostLookupPtr resolver = resolver_.load()) {
    auto op = resolver->lookup(ctx, std::move(host));
    co_return co_await std::move(op);
  }
  auto op = common::resolve_system_addrs(host, /*port=*/0);
  auto addrs = co_await std::move(op);
  if (!addrs) co_return std::unexpected(std::move(addrs.error()));
  std::vector<common::IpAddr> ips;
  ips.reserve(addrs->size());
  for (const common::SocketAddr& a : *addrs) ips.push_back(a.ip);
  co_return ips;
}

}  // namespace vesk::config
