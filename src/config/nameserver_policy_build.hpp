// build_nameserver_policy: the "nameserver-policy" map of the "dns" section
// turned into the resolver's NameserverPolicy, with host names in policy
// URLs resolved through the configuration's IP-literal nameservers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "config/config_error.hpp"
#include "config/raw_config.hpp"
#include "config/rule_provider_build.hpp"
#include "dns/family_lookup.hpp"
#include "dns/nameserver.hpp"
#include "dns/nameserver_policy.hpp"
#include "rules/geosite.hpp"

namespace vesk::config {

// kPolicyBootstrapTimeout bounds each bootstrap try of a policy host name, so
// an unreachable server delays a rebuild by at most this per client and URL.
inline constexpr std::chrono::seconds kPolicyBootstrapTimeout{3};
// kDeferredPolicyAddress: the address a policy host name takes while the
// configuration is only tested (no lookup is made).
inline constexpr common::IpAddr kDeferredPolicyAddress = common::IpAddr::v4({192, 0, 2, 1});

// PolicyHostLookup: one address lookup (both families) of a host through
// one client.
using PolicyHostLookup =
    std::function<boost::asio::awaitable<dns::LookupResult>(dns::UpstreamClientPtr client, std::string host)>;

struct PolicyResolveOptions {
  // Empty: the client's own lookup, raced over its transports within its
  // time-out.
  PolicyHostLookup lookup;
  std::chrono::steady_clock::duration bound = kPolicyBootstrapTimeout;
  // The configuration is only tested: host names get kDeferredPolicyAddress.
  bool config_test_mode = false;
};

// nsp_value_list: the one URL as a list of one, or the list.
std::vector<std::string> nsp_value_list(const RawNspValue& value);

// nameserver_policy_uses_rule_sets: a "dns" section (enabled or not) has a
// "nameserver-policy" key that expands to a "rule-set:" pattern, so the rule
// providers must be loaded before the DNS section is built.
bool nameserver_policy_uses_rule_sets(const RawConfig& raw);

// resolve_policy_hostname asks `clients` one at a time, in order, each try
// bounded by `options.bound`, for an address of `host`; the first address of
// the first answer that has any wins. Timed-out and failed tries, no clients
// and no address at all are warnings (target vesk_config::dns_parser) naming
// the policy `key` and `url`; then the answer is none.
boost::asio::awaitable<std::optional<common::IpAddr>> resolve_policy_hostname(std::string key, std::string url,
                                                                              std::string host,
                                                                              dns::UpstreamList clients,
                                                                              PolicyResolveOptions options);

// NameserverPolicyInput: what the DNS section build hands over; borrowed for
// the call.
struct NameserverPolicyInput {
  const RawMap<RawNspValue>& policy;
  std::span<const dns::NameserverEntry> nameservers;
  std::span<const dns::NameserverEntry> default_nameservers;
  const common::OutboundRegistry& registry;
  rules::GeositeDbPtr geosite;             // null: no geosite database
  const RuleProviderMap* rule_providers;  // null: none
  bool strict = false;
  PolicyResolveOptions resolve;
};

// build_nameserver_policy takes the entries in file order. Every key expands
// (parse_nameserver_policy_key) into plain names and domain patterns
// ("+.", "*.", "."), geosite categories and rule sets; every URL becomes one
// client (host names bootstrapped through the direct IP-literal entries of
// default-nameserver, else of nameserver). An entry whose patterns all drop
// is skipped; one left without clients fails. Lenient cases warn once or per
// case (target vesk_config::dns_parser); strict mode fails on them.
boost::asio::awaitable<ConfigResult<dns::NameserverPolicy>> build_nameserver_policy(const NameserverPolicyInput& in);

}  // namespace vesk::config
