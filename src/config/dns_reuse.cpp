/*
 * Compares two raw configurations to tell whether they describe the same DNS. The outbound and
 * rule-provider sections count only when DNS reaches into them.
 */
#include "config/dns_reuse.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/nameserver_policy_build.hpp"

namespace vesk::config {
namespace {

// A nameserver reached through a named outbound: "url#name".
bool names_outbound(std::string_view url) { return url.find('#') != std::string_view::npos; }

bool any_names_outbound(const std::optional<std::vector<std::string>>& list) {
  if (!list) return false;
  for (const std::string& url : *list)
    if (names_outbound(url)) return true;
  return false;
}

}  // namespace

bool dns_references_proxies(const RawConfig& raw) {
  if (!raw.dns) return false;
  const RawDns& dns = *raw.dns;
  if (any_names_outbound(dns.nameserver) || any_names_outbound(dns.fallback) ||
      any_names_outbound(dns.default_nameserver) || any_names_outbound(dns.proxy_server_nameserver))
    return true;
  if (dns.nameserver_policy)
    for (const auto& [key, value] : *dns.nameserver_policy)
      for (const std::string& url : nsp_value_list(value))
        if (names_outbound(url)) return true;
  return nameserver_policy_uses_rule_sets(raw);
}

bool dns_config_equal(const RawConfig& a, const RawConfig& b) {
  if (a.dns != b.dns || a.hosts != b.hosts || a.ipv6 != b.ipv6 || a.geodata != b.geodata) return false;
  if (!dns_references_proxies(a) && !dns_references_proxies(b)) return true;
  return a.proxies == b.proxies && a.proxy_groups == b.proxy_groups && a.rule_providers == b.rule_providers;
}

}  // namespace vesk::config
