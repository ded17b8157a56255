/*
 * Fills the table of build steps that build_runtime_config calls, so that a caller can swap single
 * steps for its own. The entries forward to free functions, except the rule-provider one, which
 * first translates the load inputs into a build context.
 */
#include <utility>

#include "config/ech_dns.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/runtime_config.hpp"

namespace vesk::config {
namespace {

std::expected<RuleProviderMap, std::string> build_rule_providers(const RuleProviderLoadInputs& in) {
  RuleProviderBuildContext ctx;
  ctx.provider_dir = in.home_dir;
  ctx.indexes = in.indexes;
  ctx.default_download_proxy = in.first_proxy;
  // The lookup holds its own share of the registry, so it stays usable as long as the context or a
  // copy of it does. An unknown name gives null; without a registry the lookup stays empty.
  if (in.registry)
    ctx.lookup = [registry = in.registry](std::string_view name) -> common::OutboundProxyPtr {
      auto it = registry->find(name);
      return it == registry->end() ? nullptr : it->second;
    };
  ctx.dialer_registry = in.slot;
  ctx.strict = in.strict;
  ctx.fetch = in.fetch;
  // The payload map is passed as a plain pointer, kept alive by `in` for the length of the call.
  return build_rule_provider(in.definitions, ctx, in.payloads.get());
}

}  // namespace

// test_mode is not set here, which leaves the choice to the process-wide flag that
// build_runtime_config falls back to.
RuntimeBuildServices default_runtime_build_services() {
  RuntimeBuildServices s;
  // The list goes through by reference and the result is awaited afterwards, so the caller must
  // keep the list alive until that await ends.
  s.preresolve_ech = [](std::vector<yaml::Value>& proxies, bool strict) { return preresolve_ech(proxies, strict); };
  s.build_proxy_provider = [](std::string_view name, const RawProxyProvider& raw,
                              const std::optional<std::filesystem::path>& home_dir, bool ipv6, bool strict,
                              common::DialerRegistryCellPtr slot) {
    return build_proxy_provider(name, raw, home_dir, ipv6, strict, std::move(slot));
  };
  s.load_proxy_provider = [](ProxyProviderPtr provider, bool strict) {
    return startup_proxy_provider_load(std::move(provider), strict);
  };
  s.open_selector_store = [](std::filesystem::path path) { return proxy::open_selector_store(std::move(path)); };
  s.build_context_outbounds = [](const RawConfig& raw, const ParserContextInputs& inputs) {
    return build_context_outbounds(raw, inputs);
  };
  s.prefetch_payloads = [](const RawMap<RawRuleProvider>& definitions, const RuleProviderBuildContext& ctx) {
    return prefetch_rule_provider_payloads(definitions, ctx);
  };
  s.download_geodata_file = [](std::string url, std::filesystem::path target, common::OutboundProxyPtr proxy) {
    return download_geodata_file(std::move(url), std::move(target), std::move(proxy));
  };
  s.build_geodata_indexes = [](const RawConfig& raw, const GeoDataConfig& geodata,
                               const RuleProviderPayloads& payloads, bool test_mode) {
    return build_geodata_indexes(raw, geodata, payloads, test_mode);
  };
  s.build_parser_context = [](const RawConfig& raw, ParserContextInputs inputs) {
    return build_parser_context(raw, std::move(inputs));
  };
  s.build_rule_providers = build_rule_providers;
  s.build_dns_config = [](const DnsBuildInput& in) { return build_dns_config(in); };
  return s;
}

}  // namespace vesk::config
