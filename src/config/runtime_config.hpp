// RuntimeConfig and its build: a RawConfig turned, in one fixed order of
// steps, into what start-up hands to the run loop. Slow and CPU-heavy steps
// run on the blocking pool while the build waits; the first failing step
// ends the build with its error and nothing built so far survives.
//
// The outbound registry is built once per load, by the proxy-layer
// prefetch when that runs, else just before the rule providers, and the
// later steps share it: each of its warnings is logged once.
//
// Cancelling the build at any of its suspension points (ECH, provider loads,
// selector store, the registry, payload prefetch, each geodata download,
// index build, rule providers, DNS, parser context) drops everything:
// blocking tasks already started finish on the pool and their results are
// thrown away.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/inbound_auth.hpp"
#include "common/ip_addr.hpp"
#include "common/metadata.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "common/sniffer_config.hpp"
#include "config/config_error.hpp"
#include "config/controller_settings.hpp"
#include "config/dns_build.hpp"
#include "config/geodata.hpp"
#include "config/geodata_download.hpp"
#include "config/inbound_auth_settings.hpp"
#include "config/listener_config.hpp"
#include "config/outbound/outbound_registry.hpp"
#include "config/parser_context.hpp"
#include "config/proxy_provider.hpp"
#include "config/raw_config.hpp"
#include "config/rule_provider_build.hpp"
#include "config/tun_config.hpp"
#include "proxy/group/group_choice.hpp"
#include "proxy/group/selector_store.hpp"
#include "rules/geo_index.hpp"

namespace vesk::config {

inline constexpr std::string_view kRuntimeLogTarget = "vesk_config";

struct RuntimeConfig {
  // The input, kept whole: the run loop and the control API read further
  // keys from it, and the control API edits and writes it back.
  RawConfig raw;
  std::string log_level;
  std::string bind_address;
  bool ipv6 = false;
  bool allow_lan = false;
  common::Mode mode = common::Mode::Rule;
  // Proxy providers by name, and the slot every one of them was given.
  std::shared_ptr<const ProxyProviders> proxy_providers;
  common::DialerRegistryCellPtr proxy_provider_slot;
  // Rule providers by name, and the slot the rule-provider build and the
  // parser contexts were given.
  std::shared_ptr<const RuleProviderMap> rule_providers;
  common::DialerRegistryCellPtr rule_provider_slot;
  // The final parser context: compiled rules, sub-rule blocks, registry.
  ParserContext parser_context;
  // Null when no home directory was given.
  proxy::SelectorStorePtr selector_store;
  GeoDataConfig geodata;
  DnsConfig dns;
  DefaultBind default_bind;
  std::vector<ListenerConfig> listeners;
  TunConfig tun;
  ControllerSettings controller;
  common::SnifferConfig sniffer;
  InboundAuthSettings inbound_auth;
};

// The inputs of the rule-provider build (step 12).
struct RuleProviderLoadInputs {
  RawMap<RawRuleProvider> definitions;
  std::optional<std::filesystem::path> home_dir;
  rules::GeodataIndexes indexes;
  std::shared_ptr<const common::OutboundRegistry> registry;
  common::OutboundProxyPtr first_proxy;  // the default download proxy
  std::shared_ptr<const RulePayloadMap> payloads;
  common::DialerRegistryCellPtr slot;
  bool strict = false;
  RuleFetchEnv fetch;
};

// What the build calls beyond this module's own section builders. The
// defaults are the real services; tests stand in fakes for the network and
// the outbound side. Blocking members run on the blocking pool.
struct RuntimeBuildServices {
  // ECH pre-resolution over the "proxies" mappings (may fill them in); the
  // error of its settings check.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::vector<yaml::Value>& proxies,
                                                                          bool strict)>
      preresolve_ech;
  std::function<std::expected<ProxyProviderPtr, std::string>(
      std::string_view name, const RawProxyProvider& raw, const std::optional<std::filesystem::path>& home_dir,
      bool ipv6, bool strict, common::DialerRegistryCellPtr slot)>
      build_proxy_provider;
  // The first load of a provider's nodes. Lenient loads never fail (a
  // failure starts the provider empty); a strict load fails when the
  // fetched document cannot be parsed or installed.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(ProxyProviderPtr provider, bool strict)>
      load_proxy_provider;
  std::function<proxy::SelectorStorePtr(std::filesystem::path path)> open_selector_store;  // blocking
  // The providers and registry of the parser context (step 7 or 11).
  std::function<std::expected<ContextOutbounds, std::string>(const RawConfig& raw, const ParserContextInputs& inputs)>
      build_context_outbounds;  // blocking
  std::function<RulePayloadMap(const RawMap<RawRuleProvider>& definitions, const RuleProviderBuildContext& ctx)>
      prefetch_payloads;  // blocking
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string url, std::filesystem::path target,
                                                                          common::OutboundProxyPtr proxy)>
      download_geodata_file;
  std::function<ConfigResult<rules::GeodataIndexes>(const RawConfig& raw, const GeoDataConfig& geodata,
                                                    const RuleProviderPayloads& payloads, bool test_mode)>
      build_geodata_indexes;  // blocking
  std::function<std::expected<ParserContext, std::string>(const RawConfig& raw, ParserContextInputs inputs)>
      build_parser_context;  // blocking
  std::function<std::expected<RuleProviderMap, std::string>(const RuleProviderLoadInputs& in)>
      build_rule_providers;  // blocking
  std::function<boost::asio::awaitable<ConfigResult<DnsConfig>>(const DnsBuildInput& in)> build_dns_config;
  // Nothing is fetched: the process's configuration-test flag by default.
  std::optional<bool> test_mode;
};

// default_runtime_build_services: the real services.
RuntimeBuildServices default_runtime_build_services();

// build_runtime_config: the 20 steps; see runtime_config.cpp. `home_dir` is
// the folder of the selector store (none: selections are not persisted) and
// of provider files and caches.
boost::asio::awaitable<ConfigResult<RuntimeConfig>> build_runtime_config(RawConfig raw,
                                                                         std::optional<std::filesystem::path> home_dir);
boost::asio::awaitable<ConfigResult<RuntimeConfig>> build_runtime_config(RawConfig raw,
                                                                         std::optional<std::filesystem::path> home_dir,
                                                                         RuntimeBuildServices services);

// run_blocking_build runs `build` on the blocking pool, or with `background`
// on the background pool (a rebuild beside running traffic), and waits for
// it. A failure of the task itself (an exception, or the wait cancelled)
// gives "config rebuild task failed: {}".
boost::asio::awaitable<std::expected<ParserContext, std::string>> run_blocking_build(
    std::function<std::expected<ParserContext, std::string>()> build, bool background = false);

// load_rule_providers runs the rule-provider build on the blocking pool. A
// failure of the task itself gives "rule-provider load task failed: {}".
boost::asio::awaitable<std::expected<RuleProviderMap, std::string>> load_rule_providers(RuleProviderLoadInputs in);
boost::asio::awaitable<std::expected<RuleProviderMap, std::string>> load_rule_providers(
    RuleProviderLoadInputs in,
    std::function<std::expected<RuleProviderMap, std::string>(const RuleProviderLoadInputs&)> build);

}  // namespace vesk::config
