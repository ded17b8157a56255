/*
 * Builds the table that sends chosen domain names to their own nameservers. For each policy key,
 * build_nameserver_policy first classifies its patterns, then turns its URLs into clients, and
 * last stores the clients under every pattern. Host names in URLs are resolved beforehand through
 * bootstrap clients that need no lookup themselves. Strict mode turns many skipped items into
 * errors, while otherwise they are logged or dropped, and an entry left without any client fails
 * in both modes.
 */
#include "config/nameserver_policy_build.hpp"

#include <variant>

#include <fmt/format.h>

#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "config/nameserver_list.hpp"
#include "config/nameserver_policy_key.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNameserverPolicyBuildTarget = "vesk_config::dns_parser";
// Both prefixes are compared with lowered text, so they must stay in lower case themselves.
constexpr std::string_view kGeositePrefix = "geosite:";
constexpr std::string_view kRuleSetPrefix = "rule-set:";

ConfigError nameserver_policy_build_fail(std::string text) { return ConfigError{std::move(text)}; }

// A domain pattern ("+.", "*." or "." in front) goes to the policy's trie; a
// plain name to its exact-name map.
struct PolicyName {
  std::string name;
  bool pattern = false;
};
using PolicyPattern = std::variant<PolicyName, dns::NameMatcher>;

// Matches a name against one geosite category of a database it keeps alive.
dns::NameMatcher geosite_matcher(rules::GeositeDbPtr db, std::string_view category) {
  // The query is built while `db` still owns the database, before the capture below moves the
  // pointer away. The matcher holds both, so the query never outlives its database.
  auto query = std::make_shared<const rules::GeositeQuery>(*db, category);
  return std::make_shared<const std::function<bool(std::string_view)>>(
      [db = std::move(db), query = std::move(query)](std::string_view name) { return query->matches(name); });
}

// The matcher holds the provider and asks it on each lookup; it takes no copy of the rules.
dns::NameMatcher rule_set_matcher(RuleProviderPtr provider) {
  return std::make_shared<const std::function<bool(std::string_view)>>(
      [provider = std::move(provider)](std::string_view name) { return provider->matches_domain(name); });
}

// The build's state: the once-per-build warning flags.
struct PolicyBuild {
  // A reference, so the input must outlive this object.
  const NameserverPolicyInput& in;
  // The flags cover the whole build, not one key, so ten geosite patterns without a database give
  // one warning.
  bool warned_geosite = false;
  bool warned_prefix = false;

  // classify: the pattern, nothing when it is dropped, or the build's error.
  ConfigResult<std::optional<PolicyPattern>> classify(const std::string& p) {
    std::string lower;
    // Lowering touches ASCII letters only and keeps the length, so a prefix found in `lower` can
    // be cut from `p` at the same offset.
    common::push_ascii_lowercase(lower, p);
    if (lower.starts_with(kGeositePrefix)) {
      // The category comes from the lowered text, so "GEOSITE: CN" asks for "cn".
      const std::string category(common::trim_white_space(std::string_view(lower).substr(kGeositePrefix.size())));
      if (category.empty()) {
        if (in.strict) return std::unexpected(nameserver_policy_build_fail("nameserver-policy: 'geosite:' key has an empty category (strict mode)"));
        return std::nullopt;
      }
      if (!in.geosite) {
        if (in.strict)
          return std::unexpected(nameserver_policy_build_fail(fmt::format(
              "nameserver-policy: 'geosite:{}' requires a loaded geosite DB (strict mode); set `geodata:` / fix the "
              "database files, or drop the key",
              category)));
        if (!warned_geosite)
          VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy: geosite: patterns require a loaded geosite DB; skipping geosite policy entries");
        warned_geosite = true;
        return std::nullopt;
      }
      return PolicyPattern{geosite_matcher(in.geosite, category)};
    }
    if (lower.starts_with(kRuleSetPrefix)) {
      // The provider name comes from `p`, not `lower`, because the map is searched with the case
      // the user wrote: "RULE-SET:Corp" looks for "Corp".
      const std::string name(common::trim_white_space(std::string_view(p).substr(kRuleSetPrefix.size())));
      if (name.empty()) {
        if (in.strict)
          return std::unexpected(nameserver_policy_build_fail("nameserver-policy: 'rule-set:' key has an empty provider name (strict mode)"));
        return std::nullopt;
      }
      RuleProviderPtr provider;
      if (in.rule_providers)
        if (auto it = in.rule_providers->find(name); it != in.rule_providers->end()) provider = it->second;
      // An unknown provider is an error even outside strict mode, unlike a missing geosite
      // database, which only drops the pattern.
      if (!provider) return std::unexpected(nameserver_policy_build_fail(fmt::format("nameserver-policy: not found rule-set: {}", name)));
      if (provider->behavior() == rules::RuleSetBehavior::IpCidr)
        return std::unexpected(
            nameserver_policy_build_fail(fmt::format("nameserver-policy: rule-set '{}' behavior is IpCidr, expected domain or classical", name)));
      if (provider->behavior() == rules::RuleSetBehavior::Classical)
        VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy: rule-set '{}' is classical; only domain rules within it will be matched",
                  name);
      return PolicyPattern{rule_set_matcher(std::move(provider))};
    }
    // Both known prefixes have returned by now, so a colon that is left can only belong to an
    // unsupported key.
    if (p.find(':') != std::string::npos) {
      if (in.strict)
        return std::unexpected(nameserver_policy_build_fail(fmt::format(
            "nameserver-policy: unsupported prefixed key '{}' (strict mode); supported prefixes: geosite:, rule-set:", p)));
      if (!warned_prefix) VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy: unsupported prefixed patterns containing ':' will be skipped");
      warned_prefix = true;
      return std::nullopt;
    }
    if (lower.empty()) return std::nullopt;
    // "+.corp.example" is stored as a pattern and "corp.example" as an exact name. The marker
    // stays in the text, as the trie insert receives it unchanged.
    const bool pattern = lower.starts_with("+.") || lower.starts_with("*.") || lower.starts_with('.');
    return PolicyPattern{PolicyName{lower, pattern}};
  }
};

// client_of_url: the client of one policy URL, nothing when it is skipped,
// or the build's error.
asio::awaitable<ConfigResult<dns::UpstreamClientPtr>> client_of_url(const NameserverPolicyInput& in,
                                                                    const std::string& key, const std::string& url,
                                                                    const dns::UpstreamList& bootstrap) {
  auto entry = dns::parse_nameserver(url);
  if (!entry) {
    if (in.strict)
      co_return std::unexpected(nameserver_policy_build_fail(fmt::format("nameserver-policy entry '{}': invalid URL '{}' (strict mode): {}", key,
                                                 url, entry.error().text())));
    VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy entry '{}': skipping invalid URL '{}': {}", key, url, entry.error().text());
    co_return nullptr;
  }
  // Stays empty when the server is already an IP address; otherwise it pins the client to the
  // address found here.
  std::optional<common::IpAddr> addr;
  if (auto host = dns::nameserver_hostname(entry->server)) {
    auto op = resolve_policy_hostname(key, url, *host, bootstrap, in.resolve);
    addr = co_await std::move(op);
    // A null client tells the caller to skip this URL; resolve_policy_hostname has already logged
    // the reason.
    if (!addr) co_return nullptr;
  }
  common::OutboundProxyPtr detour;
  if (entry->proxy) {
    if (auto it = in.registry.find(*entry->proxy); it != in.registry.end()) detour = it->second;
    // Covers both a tag missing from the registry and one that maps to null. Outside strict mode
    // the client is still built, with a null detour, and dials direct.
    if (!detour) {
      if (in.strict)
        co_return std::unexpected(nameserver_policy_build_fail(fmt::format(
            "nameserver-policy entry '{}': URL '{}' references unknown proxy '{}' (strict mode)", key, url, *entry->proxy)));
      VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy entry '{}': URL '{}' references unknown proxy '{}'; dialing direct", key, url,
                *entry->proxy);
    }
  }
  co_return dns::nameserver_client(entry->server, addr, std::move(detour));
}

}  // namespace

std::vector<std::string> nsp_value_list(const RawNspValue& value) { return value.strings(); }

bool nameserver_policy_uses_rule_sets(const RawConfig& raw) {
  if (!raw.dns || !raw.dns->nameserver_policy) return false;
  // A substr that starts at 0 is cut to the length of the text, so a pattern shorter than the
  // prefix just compares unequal. Case is ignored here as in classify, so the two agree on what a
  // rule-set key is.
  for (const auto& [key, value] : *raw.dns->nameserver_policy)
    for (const std::string& p : parse_nameserver_policy_key(key))
      if (common::push_ascii_lowercase(std::string_view(p).substr(0, kRuleSetPrefix.size())).view() == kRuleSetPrefix)
        return true;
  return false;
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension
// and the caller's strings need not live on.
asio::awaitable<std::optional<common::IpAddr>> resolve_policy_hostname(std::string key, std::string url,
                                                                       std::string host, dns::UpstreamList clients,
                                                                       PolicyResolveOptions options) {
  if (clients.empty()) {
    VESK_WARN(kNameserverPolicyBuildTarget,
              "nameserver-policy entry '{}': URL '{}' uses hostname '{}' but no IP-literal nameserver/default-nameserver "
              "is available for policy bootstrap; skipping",
              key, url, host);
    co_return std::nullopt;
  }
  // A configuration test sends no queries and gets a fixed address instead. This comes after the
  // empty check, so a test still warns when no bootstrap server is available.
  if (options.config_test_mode) co_return kDeferredPolicyAddress;
  // A caller may supply its own lookup. The default one captures nothing and takes its arguments
  // by value, so its coroutine does not depend on the lambda object, and `ctx` lives in the frame
  // until the query ends.
  if (!options.lookup)
    options.lookup = [](dns::UpstreamClientPtr client, std::string name) -> asio::awaitable<dns::LookupResult> {
      common::DialContext ctx;
      auto op = dns::query_with_timeout(std::move(client), std::move(name), ctx);
      co_return co_await std::move(op);
    };
  // One client at a time: a policy entry must not fan its lookups out.
  for (const dns::UpstreamClientPtr& client : clients) {
    // The bound applies to each client separately, so three silent servers can take up to three
    // times options.bound.
    auto attempt = common::with_timeout(options.bound, options.lookup(client, host));
    auto got = co_await std::move(attempt);
    // The result has two layers: the outer one is empty on a timeout, the inner one carries the
    // lookup's own error. Either way the next client gets its turn.
    if (!got) {
      VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy entry '{}': bootstrap lookup for '{}' timed out; trying next bootstrap nameserver",
                key, host);
      continue;
    }
    if (!*got) {
      VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy entry '{}': bootstrap lookup for '{}' via '{}' failed: {}", key, host, url,
                got->error().display());
      continue;
    }
    const auto addrs = dns::all_addresses(**got);
    // The first address of the first answer that has one wins. An empty answer moves on to the
    // next client without a message of its own.
    if (!addrs.empty()) co_return addrs.front();
  }
  VESK_WARN(kNameserverPolicyBuildTarget, "nameserver-policy entry '{}': URL '{}' hostname '{}' resolved to no addresses; skipping", key, url,
            host);
  co_return std::nullopt;
}

// The input is held by reference across suspensions, so the caller must keep it alive until the
// awaitable has finished.
asio::awaitable<ConfigResult<dns::NameserverPolicy>> build_nameserver_policy(const NameserverPolicyInput& in) {
  // Default nameservers replace the main list for bootstrapping and are not added to it; the main
  // list serves only when there are none.
  const dns::UpstreamList bootstrap =
      direct_ip_nameserver_clients(in.default_nameservers.empty() ? in.nameservers : in.default_nameservers);
  PolicyBuild build{in};
  dns::NameserverPolicy policy;
  for (const auto& [key, value] : in.policy) {
    std::vector<PolicyPattern> patterns;
    for (const std::string& p : parse_nameserver_policy_key(key)) {
      auto classified = build.classify(p);
      if (!classified) co_return std::unexpected(std::move(classified.error()));
      if (*classified) patterns.push_back(std::move(**classified));
    }
    // A key whose patterns were all dropped ends here, before its URLs are parsed or resolved, so
    // it cannot fail for lack of nameservers.
    if (patterns.empty()) continue;

    dns::UpstreamList clients;
    for (const std::string& url : nsp_value_list(value)) {
      auto op = client_of_url(in, key, url, bootstrap);
      auto client = co_await std::move(op);
      if (!client) co_return std::unexpected(std::move(client.error()));
      if (*client) clients.push_back(std::move(*client));
    }
    // Skipping such an entry would let its names fall through to the general nameservers, so the
    // build fails even outside strict mode.
    if (clients.empty())
      co_return std::unexpected(nameserver_policy_build_fail(fmt::format(
          "nameserver-policy entry '{}' has no valid nameservers after skipping unsupported entries (Class A per "
          "ADR-0002 — DNS leakage risk for internal/corporate domains)",
          key)));

    // The clients are made once per key and passed unmoved to each pattern: two patterns and three
    // URLs give three clients and two insertions. Moving the list would leave the second pattern
    // with none.
    for (PolicyPattern& p : patterns) {
      if (auto* matcher = std::get_if<dns::NameMatcher>(&p)) {
        dns::nameserver_policy_push_entry(policy, clients, std::move(*matcher));
      } else if (auto& name = std::get<PolicyName>(p); name.pattern) {
        dns::nameserver_policy_insert_pattern(policy, name.name, clients);
      } else {
        dns::nameserver_policy_insert_name(policy, std::move(name.name), clients);
      }
    }
  }
  co_return std::move(policy);
}

}  // namespace vesk::config
