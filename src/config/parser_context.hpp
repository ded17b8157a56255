// build_parser_context turns the provider, outbound and rule sections of a
// configuration into what a routing state is made from: the proxy
// providers, the outbound registry (published into the caller's handle),
// the rule providers and the compiled rules with the sub-rule blocks they
// use. It is where these sections are checked against each other, and it
// keeps a proxy provider whose definition did not change, with its nodes.
//
// Blocking (file reads, downloads): run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "config/outbound/outbound_registry.hpp"
#include "config/proxy_provider.hpp"
#include "config/raw_config.hpp"
#include "config/rule_provider_build.hpp"
#include "dns/host_lookup.hpp"
#include "proxy/group/group_choice.hpp"
#include "rules/geo_index.hpp"
#include "rules/rule.hpp"

namespace vesk::config {

inline constexpr std::string_view kSubRulesLogTarget = "vesk_config::sub_rules_parser";
inline constexpr std::string_view kRuleParserLogTarget = "vesk_config::rule_parser";

using RulePayloadsPtr = std::shared_ptr<const RulePayloadMap>;

// ContextOutbounds: the outbound half of a parser context, which the
// configuration build makes before the rest (its downloads and the DNS
// section need the registry) and hands back in, so that the registry is
// built, and its entries warned about, once per load.
struct ContextOutbounds {
  ProxyProviders proxy_providers;
  common::OutboundRegistry registry;
};

// ParserContext: owned by the caller. The geodata indexes, the rule-set
// view and the block map are not kept: the rules hold what they need.
struct ParserContext {
  std::vector<rules::RulePtr> rules;  // top-level, in configuration order
  common::OutboundRegistry registry;
  // The handle the registry was published into.
  common::DialerRegistryCellPtr dialer_registry;
  RuleProviderMap rule_providers;
  ProxyProviders proxy_providers;
  // The rule-provider payloads the build used.
  RulePayloadsPtr rule_payloads;
};

// ParserContextInputs: everything but the configuration itself.
struct ParserContextInputs {
  // Provider paths resolve against it and must stay inside it.
  std::optional<std::filesystem::path> provider_dir;
  // Handed to build_outbound_registry (DIRECT's resolver; null: the
  // operating system's).
  dns::HostLookupPtr resolver;
  // The providers of the configuration being replaced (empty at start-up).
  ProxyProviders previous_proxy_providers;
  // This configuration's providers, built by the caller: used as they are,
  // so that a provider that failed is not tried (and warned about) again.
  std::optional<ProxyProviders> proxy_providers;
  // Made by build_context_outbounds from this configuration and these
  // inputs: used as they are.
  std::optional<ContextOutbounds> outbounds;
  // Select groups restore their saved choice from it.
  std::optional<proxy::GroupStore> store;
  // Prepared by an earlier blocking task; when absent they are made here.
  std::optional<rules::GeodataIndexes> geodata;
  RulePayloadsPtr rule_payloads;
  std::optional<RuleProviderMap> rule_providers;
  // The registry is published into it; rule providers keep it.
  common::DialerRegistryCellPtr dialer_registry;
  // Every newly built proxy provider keeps it.
  common::DialerRegistryCellPtr provider_registry;
  // The test URL of groups and provider health checks that set none.
  std::string default_test_url{config::default_test_url()};
  // How rule-provider payloads are fetched (production's by default).
  RuleFetchEnv fetch;
  // How "proxies" entries are read (production's by default).
  ProxyParseFn parse_proxy{RegistryBuildOptions{}.parse_proxy};
};

// build_context_outbounds: the subscription-name check, the proxy providers
// and the outbound registry of build_parser_context, with their warnings;
// nothing is published.
std::expected<ContextOutbounds, std::string> build_context_outbounds(const RawConfig& raw,
                                                                     const ParserContextInputs& inputs);

// build_parser_context: the context, or the first error as one text (the
// texts of called parts unchanged). Warnings never stop it. The registry
// stays published in `dialer_registry` even when a later step fails.
std::expected<ParserContext, std::string> build_parser_context(const RawConfig& raw, ParserContextInputs inputs);

}  // namespace vesk::config
