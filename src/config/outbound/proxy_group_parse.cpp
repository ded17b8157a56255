/*
 * Resolves one group entry in stages: static members from the registry, then compiled name
 * filters, then providers, and only then a choice by type of the group object to make. The helpers
 * return either their piece or an error text, and the first error ends the entry, so the order of
 * the stages decides which problem is reported. Members and filtered provider views are moved into
 * the group's options, while the context is only read. Problems that do not stop the entry become
 * warnings.
 */
#include "config/outbound/proxy_group_parse.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/load_balance_group.hpp"
#include "proxy/group/relay_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"

#ifndef VESK_DEFAULT_TEST_URL
#error "VESK_DEFAULT_TEST_URL is set by the build"
#endif

namespace vesk::config {

namespace {

using common::OutboundProxyPtr;
using common::log::Level;

constexpr std::uint16_t kDefaultTolerance = 150;

// The group name travels as a separate log field, so the message text need not repeat it.
void warn_group(std::string_view group, std::string message) {
  VESK_LOG_FIELDS(Level::Warn, kGroupLogTarget, message, {"group", std::string(group)});
}

// Static members: every configured proxy (name order) when asked, then the
// `proxies` names as listed; repeats stay repeats.
std::expected<std::vector<OutboundProxyPtr>, std::string> static_members(const RawProxyGroup& entry,
                                                                          const GroupParseContext& context,
                                                                          MemberResolution resolution) {
  // A name can enter twice: with include-all-proxies over a and b plus `proxies: [b]`, the result
  // is a, b, b. Later steps count these entries as they stand, so removing repeats here would
  // change what a relay accepts.
  std::vector<OutboundProxyPtr> out;
  if (entry.include_all_proxies.value_or(false))
    for (const auto& p : context.all_proxies) out.push_back(p.proxy);
  if (!entry.proxies) return out;
  for (const auto& name : *entry.proxies) {
    // The lookup sees only what the registry holds at this moment. A group that names another
    // group therefore resolves only if that other group was registered before this call.
    if (auto it = context.registry.find(name); it != context.registry.end()) {
      out.push_back(it->second);
    } else if (resolution == MemberResolution::Strict) {
      return std::unexpected(fmt::format("group '{}' references unknown proxy '{}'", entry.name, name));
    } else {
      VESK_WARN(kGroupLogTarget, "Proxy '{}' not found for group '{}', skipping", name, entry.name);
    }
  }
  return out;
}

// Compiles `filter` before `exclude-filter`, so when both are malformed only the first is
// reported. The group name is added here because the compile error does not get it from this call.
// The filters are built for relays too, so a bad pattern fails a relay although its hops are not
// filtered.
std::expected<NameFilters, std::string> member_filters(const RawProxyGroup& entry) {
  NameFilters filters;
  auto filter = compile_name_filter("filter", entry.filter);
  if (!filter) return std::unexpected(fmt::format("group '{}': {}", entry.name, filter.error()));
  auto exclude = compile_name_filter("exclude-filter", entry.exclude_filter);
  if (!exclude) return std::unexpected(fmt::format("group '{}': {}", entry.name, exclude.error()));
  filters.filter = std::move(*filter);
  filters.exclude_filter = std::move(*exclude);
  filters.exclude_types = split_exclude_type(entry.exclude_type);
  return filters;
}

// Gives the providers in name order when either include-all key is true, otherwise in the order of
// `use` with repeats dropped. In the first case `use` is not looked at, so an unknown name in it
// raises neither an error nor a warning.
std::expected<std::vector<ProxyProviderViewPtr>, std::string> group_providers(const RawProxyGroup& entry,
                                                                             const GroupParseContext& context,
                                                                             MemberResolution resolution) {
  std::vector<ProxyProviderViewPtr> out;
  if (entry.include_all.value_or(false) || entry.include_all_providers.value_or(false)) {
    for (const auto& [name, provider] : context.providers) out.push_back(provider);
    return out;
  }
  if (!entry.use) return out;
  // Views into the strings of `entry.use`, which outlive this loop; no copies are needed.
  std::vector<std::string_view> seen;
  for (const auto& name : *entry.use) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    // Recorded before the lookup, so an unknown name listed twice is warned about once.
    seen.push_back(name);
    if (auto it = context.providers.find(name); it != context.providers.end()) {
      out.push_back(it->second);
    } else if (resolution == MemberResolution::Strict && entry.type != "relay") {
      // A relay takes no members from providers, so an unknown provider name is only a warning
      // there, even under Strict.
      return std::unexpected(fmt::format("group '{}' references unknown provider '{}'", entry.name, name));
    } else {
      VESK_WARN(kGroupLogTarget, "proxy-provider '{}' not found for group '{}', skipping", name, entry.name);
    }
  }
  return out;
}

// Tests whether a key is present, not its value: `include-all: false` counts as set.
bool sets_provider_key(const RawProxyGroup& e) {
  return e.use || e.include_all || e.include_all_providers || e.filter || e.exclude_filter || e.exclude_type;
}

// Makes a relay from at least two hops, keeping their order. The warnings about unused keys come
// first, so they are logged even when the hop count then fails the entry.
std::expected<OutboundProxyPtr, std::string> build_relay(const RawProxyGroup& entry,
                                                         std::vector<OutboundProxyPtr> hops) {
  warn_unused_group_keys("relay", entry.name, entry);
  const std::pair<std::string_view, bool> provider_keys[] = {
      {"use", entry.use.has_value()},
      {"include-all", entry.include_all.has_value()},
      {"include-all-providers", entry.include_all_providers.has_value()},
      {"filter", entry.filter.has_value()},
      {"exclude-filter", entry.exclude_filter.has_value()},
      {"exclude-type", entry.exclude_type.has_value()},
  };
  for (const auto& [key, set] : provider_keys) {
    if (!set) continue;
    warn_group(entry.name,
               fmt::format("{0}: '{1}' is not used by {0} groups and will be ignored; {0} members come from "
                           "'proxies'/'include-all-proxies' only. (Class B per ADR-0002: lumbra accepts provider "
                           "members for this type)",
                           "relay", key));
  }
  // parse_proxy_group gets here with no hops only if some provider resolved. For example, `use:
  // [p1]` with a known p1 and no `proxies` passes its check for members and is rejected here.
  if (hops.empty()) {
    const std::string_view provider_note =
        sets_provider_key(entry) ? " Provider fields ('use'/'include-all*') do not supply relay members — relay "
                                   "chains come from 'proxies'/'include-all-proxies' only."
                                 : "";
    return std::unexpected(fmt::format(
        "relay group '{}': proxies list is empty; relay requires at least 2 proxies.{} (Class A per ADR-0002: "
        "lumbra panics here; vesk rejects)",
        entry.name, provider_note));
  }
  // Entries are counted, not distinct proxies: `proxies: [a, a]` gives two hops and passes, while
  // `proxies: [a]` is refused.
  if (hops.size() == 1)
    return std::unexpected(fmt::format(
        "relay group '{}': requires at least 2 proxies, got {}; use `type: selector` or `type: direct` for a "
        "single proxy. (Class A per ADR-0002: lumbra silently acts as a pass-through; vesk rejects)",
        entry.name, hops.size()));
  return std::make_shared<proxy::RelayGroup>(entry.name, std::move(hops));
}

// An absent strategy and an empty one differ: no key means round-robin, while `strategy: ""` means
// consistent hashing. Folding the two cases together would change how existing configurations
// balance.
std::expected<proxy::LoadBalanceStrategy, std::string> load_balance_strategy(const RawProxyGroup& entry) {
  if (!entry.strategy || *entry.strategy == "round-robin") return proxy::LoadBalanceStrategy::RoundRobin;
  if (entry.strategy->empty() || *entry.strategy == "consistent-hashing")
    return proxy::LoadBalanceStrategy::ConsistentHashing;
  return std::unexpected(fmt::format(
      "load-balance: unknown strategy '{}'; valid values: 'round-robin' (default), 'consistent-hashing'. (lumbra "
      "rejects an unknown strategy too)",
      *entry.strategy));
}

}  // namespace

std::string_view default_test_url() noexcept { return VESK_DEFAULT_TEST_URL; }

// Looks at presence only, so `lazy: false` is warned about as well. The select and relay paths
// call it.
void warn_unused_group_keys(std::string_view type_name, std::string_view group, const RawProxyGroup& entry) {
  constexpr std::string_view kNotHealthChecked =
      "(Class B per ADR-0002: lumbra health-checks the static members of every group type; vesk does not)";
  const std::pair<std::string_view, bool> keys[] = {
      {"url", entry.url.has_value()},
      {"interval", entry.interval.has_value()},
      {"lazy", entry.lazy.has_value()},
      {"tolerance", entry.tolerance.has_value()},
      {"expected-status", entry.expected_status.has_value()},
  };
  for (const auto& [key, set] : keys) {
    if (!set) continue;
    const std::string_view note =
        key == "tolerance" ? "(Class B per ADR-0002: `tolerance` is a url-test-only field in lumbra)" : kNotHealthChecked;
    warn_group(group, fmt::format("{0}: '{1}' is not used by {0} groups and will be ignored. {2}", type_name, key, note));
  }
}

// The type is examined last. An entry with an unsupported type and an unknown member under Strict
// therefore reports the member, not the type.
std::expected<OutboundProxyPtr, std::string> parse_proxy_group(const RawProxyGroup& entry,
                                                               const GroupParseContext& context,
                                                               MemberResolution resolution) {
  auto statics = static_members(entry, context, resolution);
  if (!statics) return std::unexpected(std::move(statics.error()));
  auto filters = member_filters(entry);
  if (!filters) return std::unexpected(std::move(filters.error()));
  auto providers = group_providers(entry, context, resolution);
  if (!providers) return std::unexpected(std::move(providers.error()));

  // Relay hops come from static members only, so a relay asks no provider
  // for a view it would never read.
  std::vector<proxy::ProviderMembersPtr> views;
  if (entry.type != "relay")
    for (const auto& provider : *providers) views.push_back(provider->member_view(*filters));

  // Counts providers, not their nodes, so a group whose only provider currently yields no matching
  // node is still built. Under Lenient this is where an entry ends up when every name it lists was
  // skipped.
  if (statics->empty() && providers->empty())
    return std::unexpected(fmt::format("group '{}' has no valid proxies or providers", entry.name));

  // The default replaces only an absent `url`; one that is present but empty is passed on as it
  // is.
  const std::string test_url = entry.url.value_or(std::string(context.default_test_url));
  const std::string expected_status = entry.expected_status.value_or("");
  if (entry.type == "select") {
    warn_unused_group_keys("select", entry.name, entry);
    return std::make_shared<proxy::SelectorGroup>(proxy::SelectorGroupOptions{
        .name = entry.name, .members = {std::move(*statics), std::move(views)}, .store = context.store});
  }
  if (entry.type == "url-test" || entry.type == "fallback") {
    // Both types share these options. The branches below each return, so the options are moved
    // from only once.
    proxy::AutoGroupOptions options{.name = entry.name,
                                    .members = {std::move(*statics), std::move(views)},
                                    .test_url = test_url,
                                    .expected_status = expected_status,
                                    .store = context.store,
                                    .tolerance = entry.tolerance.value_or(kDefaultTolerance)};
    if (entry.type == "fallback") return std::make_shared<proxy::FallbackGroup>(std::move(options));
    return std::make_shared<proxy::UrlTestGroup>(std::move(options));
  }
  if (entry.type == "load-balance") {
    // Checked before the members are moved, so an unknown strategy fails without a group being
    // made.
    auto strategy = load_balance_strategy(entry);
    if (!strategy) return std::unexpected(std::move(strategy.error()));
    return std::make_shared<proxy::LoadBalanceGroup>(proxy::LoadBalanceOptions{
        .name = entry.name,
        .members = {std::move(*statics), std::move(views)},
        .test_url = test_url,
        .expected_status = expected_status,
        .strategy = *strategy});
  }
  if (entry.type == "relay") return build_relay(entry, std::move(*statics));
  return std::unexpected(fmt::format("unsupported group type: {}", entry.type));
}

}  // namespace vesk::config
