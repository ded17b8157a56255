/*
 * Parses nameserver texts and sorts the results by how they can be reached. One selection yields
 * clients that need neither a proxy nor a name lookup, fit for resolving other hosts; the other
 * lists entries whose detour proxy would itself need a lookup. Both keep the order of the entries.
 */
#include "config/nameserver_list.hpp"

#include <algorithm>

#include "dns/resolver_build.hpp"

namespace vesk::config {
namespace {

// reached_by_hostname: an outbound's server address text names a host
// rather than an IP address (an empty address counts: it cannot be pinned).
bool reached_by_hostname(std::string_view addr) {
  if (addr.empty()) return true;
  // A bracketed IPv6 address without a port is an address too.
  if (common::parse_socket_addr(addr) || common::parse_ip_host(addr)) return false;
  // Cuts off a port: "proxy.example:443" leaves "proxy.example", which is no IP address, so the
  // result is true. Without a colon rfind gives npos, and std::min turns that into the full
  // length.
  std::string_view host = addr.substr(0, std::min(addr.rfind(':'), addr.size()));
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return !common::parse_ip_addr(host).has_value();
}

}  // namespace

ConfigResult<std::vector<dns::NameserverEntry>> parse_nameserver_list(std::span<const std::string> texts) {
  std::vector<dns::NameserverEntry> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto entry = dns::parse_nameserver(text);
    if (!entry)
      return std::unexpected(
          ConfigError{dns::ResolverBuildError{dns::ResolverBuildErrorKind::Parse, text, entry.error().text()}.text()});
    out.push_back(std::move(*entry));
  }
  return out;
}

dns::UpstreamList direct_ip_nameserver_clients(std::span<const dns::NameserverEntry> entries) {
  dns::UpstreamList out;
  for (const dns::NameserverEntry& e : entries) {
    // Rcode entries are left out as well, since they name no server that could answer a bootstrap
    // lookup.
    if (e.proxy || dns::nameserver_hostname(e.server) || e.server.kind == dns::NameserverKind::Rcode) continue;
    out.push_back(dns::nameserver_client(e.server, std::nullopt, nullptr));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> hostname_detour_nameservers(
    std::span<const dns::NameserverEntry> entries, const common::OutboundRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const dns::NameserverEntry& e : entries) {
    if (!e.proxy) continue;
    auto it = registry.find(*e.proxy);
    // A tag that is unknown or maps to a null proxy is passed over without a report.
    if (it == registry.end() || !it->second) continue;
    if (reached_by_hostname(it->second->addr())) out.emplace_back(dns::format_nameserver(e.server), *e.proxy);
  }
  return out;
}

}  // namespace vesk::config
