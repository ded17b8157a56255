// Building the rule providers of a configuration's "rule-providers"
// section: per entry the download proxy, the behaviour and format, the
// paths (kept inside the provider directory), the payload (inline entries,
// a provider file, or a download with its cache) and the record.
//
// Strict builds fail on the first bad entry; lenient ones log it and leave
// the provider out. A payload that cannot be had (missing file, failed
// download without cache) never drops a provider: it starts empty, in both
// modes, until a refresh installs a set. Everything here blocks: run it on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"
#include "config/raw_sections.hpp"
#include "config/rule_provider.hpp"
#include "config/rule_provider_fetch.hpp"
#include "rules/geo_index.hpp"

namespace vesk::config {

// OutboundLookup: a proxy or group of the outbound registry by exact name,
// or null.
using OutboundLookup = std::function<common::OutboundProxyPtr(std::string_view name)>;

using RulePayloadMap = std::unordered_map<std::string, RulePayload, rules::TextHash, std::equal_to<>>;
using RuleProviderMap = std::unordered_map<std::string, RuleProviderPtr, rules::TextHash, std::equal_to<>>;

// RuleProviderBuildContext: what the caller hands every entry's build.
struct RuleProviderBuildContext {
  // All provider paths stay inside it; without it file providers cannot be
  // used and http providers are fetched without a cache.
  std::optional<std::filesystem::path> provider_dir;
  rules::GeodataIndexes indexes;
  common::OutboundProxyPtr default_download_proxy;
  OutboundLookup lookup;  // empty: no name is known
  common::DialerRegistryCellPtr dialer_registry;
  bool strict = false;
  RuleFetchEnv fetch;
};

// read_provider_file: the whole provider file, or the reader's error with
// the context "reading provider file {}" (the path). Blocking.
std::expected<RulePayload, common::ContextError> read_provider_file(const std::filesystem::path& path);

// resolve_named_download_proxy: `name` absent or empty gives `if_absent`;
// blanks only fail with "download proxy name is blank — expected a
// proxy/group name or DIRECT"; "DIRECT" in any case (trimmed) gives none;
// any other trimmed name is looked up, or fails with "download proxy '{}' is
// not a known proxy or group".
std::expected<common::OutboundProxyPtr, std::string> resolve_named_download_proxy(
    const std::optional<std::string>& name, const common::OutboundProxyPtr& if_absent, const OutboundLookup& lookup);

// resolve_rule_provider_download_proxy: "proxy" absent or empty gives the
// default; blanks only fail with "download proxy name is blank — expected a
// proxy/group name or DIRECT"; "DIRECT" in any case (trimmed) gives none;
// any other trimmed name is looked up, or fails with "download proxy '{}' is
// not a known proxy or group".
std::expected<common::OutboundProxyPtr, std::string> resolve_rule_provider_download_proxy(
    const RawRuleProvider& raw, const common::OutboundProxyPtr& default_proxy, const OutboundLookup& lookup);

// resolve_rule_provider_path: the checked path of a file provider or of an
// http provider's cache (default "rule-providers/{name}.yaml" in the
// provider directory), none for other types and for http without a
// directory. With `warn`, the "ignoring 'path'" warnings are logged.
// Errors: "rule-provider '{}': {}" around the containment check's text;
// "rule-provider '{}': 'path' cannot be used without a provider cache
// directory" for a file provider.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_rule_provider_path(
    const RawRuleProvider& raw, const std::optional<std::filesystem::path>& provider_dir, std::string_view name,
    bool warn);

// flatten_provider_headers: one (name, value) pair per value, sorted by name
// (byte order, stable: the values of one name keep their order).
std::vector<HttpHeader> flatten_provider_headers(const std::optional<RawMap<StringOrList>>& header);

// build_rule_provider builds every configured entry. `prefetched` holds
// payloads the caller already downloaded (by provider name). The error is
// that of the first failing entry in strict mode; lenient builds never fail.
std::expected<RuleProviderMap, std::string> build_rule_provider(const RawMap<RawRuleProvider>& configured,
                                                                const RuleProviderBuildContext& ctx,
                                                                const RulePayloadMap* prefetched = nullptr);

// prefetch_rule_provider_payloads reads the file and http payloads ahead of
// the build (the geodata loading needs them before the outbounds exist).
// An http entry whose download proxy cannot be resolved yet is skipped
// (debug); every other failure is logged as a warning and left out.
RulePayloadMap prefetch_rule_provider_payloads(const RawMap<RawRuleProvider>& configured,
                                               const RuleProviderBuildContext& ctx);

}  // namespace vesk::config
