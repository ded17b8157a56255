/*
 * Turns the configured rule-provider entries into a map of ready providers. build_rule_provider
 * resolves the download proxy of http entries, then build_entry reads behavior and type, fills the
 * settings common to all types and hands over to the builder for inline, file or http. Errors
 * travel back up as values, and build_rule_provider decides whether one ends the build or drops
 * the entry; an unreadable payload is instead answered with an empty provider.
 * prefetch_rule_provider_payloads can run earlier with the same path and proxy rules, and the
 * payloads it returns let http entries skip their fetch.
 */
#include "config/rule_provider_build.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact_url.hpp"
#include "common/short_text.hpp"
#include "common/unicode_text.hpp"
#include "config/internal_http/web_url.hpp"
#include "config/safe_path.hpp"
#include "rules/kinds/basic_rule.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::ContextError;
using rules::RuleSetBehavior;

constexpr std::string_view kRuleProviderBuildLogTarget = "vesk_config::rule_provider";
// Where an http provider without "path" caches its payload, whatever the
// format.
constexpr std::string_view kDefaultCacheDir = "rule-providers";

template <class... Args>
std::unexpected<ContextError> rule_provider_build_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(ContextError(fmt::format(text, std::forward<Args>(args)...)));
}

// Exact and case-sensitive, unlike parse_behavior: "HTTP" gives no type. The raw.type comparisons
// further down use the same spellings and must stay in step with it.
std::optional<RuleProviderType> parse_type(std::string_view t) {
  if (t == "http") return RuleProviderType::Http;
  if (t == "file") return RuleProviderType::File;
  if (t == "inline") return RuleProviderType::Inline;
  return std::nullopt;
}

// ASCII letters are lowercased first, so "IP-CIDR" becomes "ip-cidr" and gives IpCidr. The error
// shows the lowercased text, not the configured spelling.
std::expected<RuleSetBehavior, std::string> parse_behavior(std::string_view raw) {
  std::string lower;
  common::push_ascii_lowercase(lower, raw);
  if (lower == "domain") return RuleSetBehavior::Domain;
  if (lower == "ipcidr" || lower == "ip-cidr") return RuleSetBehavior::IpCidr;
  if (lower == "classical") return RuleSetBehavior::Classical;
  return std::unexpected(fmt::format("unknown rule-set behavior: {}", lower));
}

bool refreshes(const RawRuleProvider& raw) { return raw.interval.value_or(0) != 0; }

std::expected<fs::path, ContextError> file_provider_path(const RawRuleProvider& raw,
                                                         const std::optional<fs::path>& provider_dir,
                                                         std::string_view name) {
  // Tested before resolving because the resolver gives an entry without a path the default cache
  // file name when a provider directory is set, and a file provider must not pick that up.
  if (!raw.path) return rule_provider_build_fail("file provider '{}' requires a 'path'", name);
  auto path = resolve_rule_provider_path(raw, provider_dir, name, /*warn=*/false);
  if (!path) return std::unexpected(ContextError(std::move(path.error())));
  if (!*path) return rule_provider_build_fail("file provider '{}' requires a 'path'", name);
  return std::move(**path);
}

// Built: a provider for the table, and whether its payload was installed
// (false: it starts empty after the warning).
struct Built {
  RuleProviderPtr provider;
  bool loaded = false;
};

// Relies on the provider having been made without an initial set, so it already holds an empty
// one. Returning a value rather than an error is what keeps the entry in the map, in strict builds
// too.
Built starting_empty(std::string_view name, RuleProviderPtr provider, const ContextError& why) {
  VESK_WARN(kRuleProviderBuildLogTarget, "rule-provider '{}': payload unavailable, starting empty: {}", name, why.chain());
  return {std::move(provider), false};
}

// Parses with the settings stored in the provider, which is why the provider is made first. Bytes
// that cannot be parsed come back as an error, so unlike a payload that could not be read they
// drop the entry or fail a strict build.
std::expected<Built, ContextError> install_payload(RuleProviderPtr provider, std::span<const std::uint8_t> bytes) {
  const RuleProviderSettings& s = provider->settings();
  auto set = parse_rule_set_payload(bytes, s.behavior, s.format, s.indexes, s.strict, s.name);
  if (!set) return std::unexpected(std::move(set.error()));
  install_rule_set(*provider, std::move(*set));
  return Built{std::move(provider), true};
}

std::expected<Built, ContextError> build_inline(const RawRuleProvider& raw, RuleProviderSettings s) {
  // A nonzero interval is an error here, while build_file only warns about it; an interval of 0
  // passes.
  if (refreshes(raw))
    return rule_provider_build_fail("rule-provider '{}': inline providers cannot refresh; remove the `interval:` field (Class A per "
                "ADR-0002)",
                s.name);
  if (!raw.payload) return rule_provider_build_fail("rule-provider '{}': inline type requires `payload:`", s.name);
  rules::RuleSetMatcherPtr set;
  // Both builders read s, so this has to come before s is moved into the provider.
  if (s.strict) {
    auto strict_set = rules::build_rule_set_strict(s.behavior, *raw.payload, s.indexes, s.name);
    if (!strict_set) return std::unexpected(ContextError(std::move(strict_set.error())));
    set = std::move(*strict_set);
  } else {
    set = rules::build_rule_set(s.behavior, *raw.payload, s.indexes, s.name);
  }
  auto provider = new_rule_provider(std::move(s));
  install_rule_set(*provider, std::move(set));
  return Built{std::move(provider), true};
}

std::expected<Built, ContextError> build_file(const RawRuleProvider& raw, RuleProviderSettings s,
                                              const RuleProviderBuildContext& ctx) {
  if (refreshes(raw))
    VESK_WARN(kRuleProviderBuildLogTarget, "rule-provider 'interval' is ignored for file providers in M1 (Class B per ADR-0002)");
  auto path = file_provider_path(raw, ctx.provider_dir, s.name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto format = choose_rule_set_format(raw.format);
  if (!format) return std::unexpected(ContextError(std::move(format.error())));
  s.format = *format;
  s.source = path->string();
  // Copied because s is moved from on the next line and the warning still needs the name.
  const std::string name = s.name;
  auto provider = new_rule_provider(std::move(s));
  auto bytes = read_provider_file(*path);
  if (!bytes) return starting_empty(name, std::move(provider), bytes.error());
  return install_payload(std::move(provider), *bytes);
}

std::expected<Built, ContextError> build_http(const RawRuleProvider& raw, RuleProviderSettings s,
                                              common::OutboundProxyPtr proxy, const RuleProviderBuildContext& ctx,
                                              const RulePayloadMap* prefetched) {
  if (!raw.url) return rule_provider_build_fail("http provider '{}' requires a 'url'", s.name);
  const std::string& url = *raw.url;
  // Only strict builds reject a malformed url here. Otherwise it goes on to the fetch, where a
  // failure ends in an empty provider. The message carries the redacted form of the url.
  if (s.strict && !WebUrl::parse(url))
    return rule_provider_build_fail("rule-provider '{}': invalid url '{}' (strict mode)", s.name, common::redact_url(url));
  auto path = resolve_rule_provider_path(raw, ctx.provider_dir, s.name, /*warn=*/false);
  if (!path) return std::unexpected(ContextError(std::move(path.error())));
  auto format = choose_rule_set_format(raw.format);
  if (!format) return std::unexpected(ContextError(std::move(format.error())));
  s.format = *format;
  s.headers = flatten_provider_headers(raw.header);
  s.source = url;
  s.interval = raw.interval.value_or(0);
  s.download_proxy = std::move(proxy);
  s.dialer_registry = ctx.dialer_registry;
  s.cache_path = std::move(*path);
  auto provider = new_rule_provider(std::move(s));
  // s has been moved from, so the settings are read back from the provider. The reference outlives
  // the moves of the pointer below, because these pass on ownership and leave the object where it
  // is.
  const RuleProviderSettings& settings = provider->settings();

  // A prefetched payload is used without touching the network or the cache file. An entry missing
  // from the map, such as one whose proxy could not be resolved at prefetch time, is fetched now.
  if (prefetched != nullptr) {
    if (auto it = prefetched->find(settings.name); it != prefetched->end())
      return install_payload(std::move(provider), it->second);
  }
  // refreshes(raw) is passed as prefer_cache: with interval 3600 an existing cache file is used at
  // once, while with interval 0 the download is tried first and the file serves as fallback,
  // offline mode aside.
  auto bytes = fetch_rule_provider_payload(url, settings.cache_path, settings.download_proxy, refreshes(raw),
                                           settings.headers, ctx.fetch);
  if (!bytes) return starting_empty(settings.name, std::move(provider), bytes.error());
  return install_payload(std::move(provider), *bytes);
}

std::expected<Built, ContextError> build_entry(const std::string& name, const RawRuleProvider& raw,
                                               common::OutboundProxyPtr proxy, const RuleProviderBuildContext& ctx,
                                               const RulePayloadMap* prefetched) {
  auto behavior = parse_behavior(raw.behavior);
  if (!behavior) return std::unexpected(ContextError(std::move(behavior.error())));
  const auto type = parse_type(raw.type);
  if (!type) return rule_provider_build_fail("unknown rule-provider type: {}", raw.type);
  RuleProviderSettings s;
  s.name = name;
  s.behavior = *behavior;
  s.indexes = ctx.indexes;
  s.strict = ctx.strict;
  s.type = *type;
  switch (*type) {
    case RuleProviderType::Inline:
      return build_inline(raw, std::move(s));
    case RuleProviderType::File:
      return build_file(raw, std::move(s), ctx);
    case RuleProviderType::Http:
      break;
  }
  return build_http(raw, std::move(s), std::move(proxy), ctx, prefetched);
}

}  // namespace

// A null result is a success and means a direct connection, so an unknown name has to become an
// error and must not be passed on as null. For example, " direct " is trimmed and matches DIRECT,
// giving null, while "  " is blank and fails; "" counts as absent and gives if_absent.
std::expected<common::OutboundProxyPtr, std::string> resolve_named_download_proxy(
    const std::optional<std::string>& configured, const common::OutboundProxyPtr& if_absent,
    const OutboundLookup& lookup) {
  if (!configured || configured->empty()) return if_absent;
  const std::string_view name = common::trim_white_space(*configured);
  if (name.empty())
    return std::unexpected(
        std::string("download proxy name is blank \xE2\x80\x94 expected a proxy/group name or DIRECT"));
  if (rules::equals_ignore_ascii_case(name, "DIRECT")) return nullptr;
  // Testing lookup first avoids calling an empty std::function, which would throw; any name that
  // gets here is then unknown.
  if (common::OutboundProxyPtr found = lookup ? lookup(name) : nullptr) return found;
  return std::unexpected(fmt::format("download proxy '{}' is not a known proxy or group", name));
}

std::expected<common::OutboundProxyPtr, std::string> resolve_rule_provider_download_proxy(
    const RawRuleProvider& raw, const common::OutboundProxyPtr& default_proxy, const OutboundLookup& lookup) {
  return resolve_named_download_proxy(raw.proxy, default_proxy, lookup);
}

// The type text decides first, then whether a path is configured, then whether there is a
// directory. An empty optional is a success meaning no path: build_http goes on without a cache,
// while file_provider_path turns it into an error.
std::expected<std::optional<fs::path>, std::string> resolve_rule_provider_path(
    const RawRuleProvider& raw, const std::optional<fs::path>& provider_dir, std::string_view name, bool warn) {
  const bool is_file = raw.type == "file";
  if (!is_file && raw.type != "http") {
    if (warn && raw.path)
      VESK_WARN(kRuleProviderBuildLogTarget, "rule-provider '{}': ignoring 'path' \xE2\x80\x94 {} providers never read it", name,
                raw.type);
    return std::nullopt;
  }
  // Dereferences provider_dir, so it may be called only after that has been tested, as both uses
  // below do.
  auto checked = [&](const fs::path& path) -> std::expected<std::optional<fs::path>, std::string> {
    auto r = check_provider_path(*provider_dir, path);
    if (!r) return std::unexpected(fmt::format("rule-provider '{}': {}", name, r.error()));
    return std::move(*r);
  };
  if (raw.path) {
    if (provider_dir) return checked(*raw.path);
    if (is_file)
      return std::unexpected(
          fmt::format("rule-provider '{}': 'path' cannot be used without a provider cache directory", name));
    if (warn)
      VESK_WARN(kRuleProviderBuildLogTarget,
                "rule-provider '{}': ignoring 'path' (no provider cache directory in this context); fetching to "
                "memory without an on-disk cache",
                name);
    return std::nullopt;
  }
  // The default name goes through the same check as a configured path, because the provider name
  // in it is also configuration text. A provider called "ads" gets rule-providers/ads.yaml.
  if (provider_dir) return checked(fs::path(kDefaultCacheDir) / fmt::format("{}.yaml", name));
  return std::nullopt;
}

// X-B with the values 1 and 2 plus Accept with a single value gives Accept, then X-B 1, then X-B
// 2. Sorting keeps the order of names independent of how the map is walked.
std::vector<HttpHeader> flatten_provider_headers(const std::optional<RawMap<StringOrList>>& header) {
  std::vector<HttpHeader> out;
  if (!header) return out;
  for (const auto& [name, values] : *header)
    for (std::string& v : values.strings()) out.emplace_back(name, std::move(v));
  std::stable_sort(out.begin(), out.end(), [](const HttpHeader& a, const HttpHeader& b) { return a.first < b.first; });
  return out;
}

std::expected<RuleProviderMap, std::string> build_rule_provider(const RawMap<RawRuleProvider>& configured,
                                                                const RuleProviderBuildContext& ctx,
                                                                const RulePayloadMap* prefetched) {
  RuleProviderMap out;
  for (const auto& [name, raw] : configured) {
    common::OutboundProxyPtr proxy;
    if (raw.type == "http") {
      auto resolved = resolve_rule_provider_download_proxy(raw, ctx.default_download_proxy, ctx.lookup);
      if (!resolved) {
        if (ctx.strict)
          return std::unexpected(fmt::format("rule-provider '{}': download-proxy resolution failed (strict mode): {}",
                                             name, resolved.error()));
        VESK_WARN(kRuleProviderBuildLogTarget, "Failed to load rule-provider '{}': {}", name, resolved.error());
        continue;
      }
      proxy = std::move(*resolved);
    }
    auto built = build_entry(name, raw, std::move(proxy), ctx, prefetched);
    if (!built) {
      if (ctx.strict)
        return std::unexpected(
            fmt::format("rule-provider '{}' failed to load (strict mode): {}", name, built.error().chain()));
      VESK_WARN(kRuleProviderBuildLogTarget, "Failed to load rule-provider '{}': {}", name, built.error().chain());
      continue;
    }
    const RuleProvider& p = *built->provider;
    if (built->loaded)
      VESK_DEBUG(kRuleProviderBuildLogTarget, "Loaded rule-provider '{}' ({}/{}): {} entries", name,
                 fmt_rule_provider_type(p.settings().type), rules::fmt_rule_set_behavior(p.behavior()),
                 p.rule_count());
    // Providers that start empty are stored as well. This comes after the debug message because
    // the move empties built->provider; p refers to the object itself, which lives on in the map.
    out.insert_or_assign(name, std::move(built->provider));
  }
  return out;
}

// Failures are not returned, even with ctx.strict set: the entry is just missing from the result,
// and the later build tries it again under its own rules. File payloads are read again by the
// build in any case, since it consults the prefetched map for http entries only.
RulePayloadMap prefetch_rule_provider_payloads(const RawMap<RawRuleProvider>& configured,
                                               const RuleProviderBuildContext& ctx) {
  RulePayloadMap out;
  for (const auto& [name, raw] : configured) {
    const bool is_http = raw.type == "http";
    // Inline entries carry their payload in the configuration, and an unknown type is left for
    // build_entry to report.
    if (!is_http && raw.type != "file") continue;
    common::OutboundProxyPtr proxy;
    if (is_http) {
      auto resolved = resolve_rule_provider_download_proxy(raw, ctx.default_download_proxy, ctx.lookup);
      if (!resolved) {
        VESK_DEBUG(kRuleProviderBuildLogTarget, "rule-provider '{}': prefetch skipped ({}); retried once proxies are built", name,
                   resolved.error());
        continue;
      }
      proxy = std::move(*resolved);
    }
    auto payload = [&]() -> std::expected<RulePayload, ContextError> {
      if (!is_http) {
        auto path = file_provider_path(raw, ctx.provider_dir, name);
        if (!path) return std::unexpected(std::move(path.error()));
        return read_provider_file(*path);
      }
      if (!raw.url) return rule_provider_build_fail("http provider '{}' requires a 'url'", name);
      auto path = resolve_rule_provider_path(raw, ctx.provider_dir, name, /*warn=*/false);
      if (!path) return std::unexpected(ContextError(std::move(path.error())));
      return fetch_rule_provider_payload(*raw.url, *path, proxy, refreshes(raw), flatten_provider_headers(raw.header),
                                         ctx.fetch);
    }();
    if (!payload) {
      VESK_WARN(kRuleProviderBuildLogTarget, "rule-provider '{}': payload prefetch failed: {}", name, payload.error().chain());
      continue;
    }
    out.insert_or_assign(name, std::move(*payload));
  }
  return out;
}

std::expected<RulePayload, ContextError> read_provider_file(const fs::path& path) {
  auto bytes = read_rule_payload_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("reading provider file {}", path.string())));
  return bytes;
}

}  // namespace vesk::config
