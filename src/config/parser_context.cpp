/*
 * Builds the runtime objects of one configuration in dependency order: proxy providers, the
 * outbound registry over them, geodata indexes, rule providers, sub-rule blocks and last the
 * top-level rules that refer to the others. build_parser_context drives the sequence, and it calls
 * build_context_outbounds for the first two unless the caller hands in their result. Other parts
 * the caller has prepared are likewise taken over instead of built again. A failing step ends the
 * build with its text as the error, while a proxy provider or top-level rule that fails is logged
 * and left out unless the strict flag is set.
 */
#include "config/parser_context.hpp"

#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "config/geodata.hpp"
#include "config/safe_path.hpp"
#include "rules/rule_list.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::log::Level;

constexpr std::string_view kLogTarget = "vesk_config";
constexpr std::string_view kRulesRegexOwner = "rules and sub-rules";

// The format string is checked against the argument types at compile time. The result converts to
// any std::expected with a string error, so callers with different value types can return it
// directly.
template <class... Args>
std::unexpected<std::string> parser_context_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

// A rule line worth parsing: trimmed, neither blank nor a "#" comment.
std::optional<std::string_view> rule_line(std::string_view line) {
  // Trimming comes first, so an indented "# note" counts as a comment and a line of spaces as
  // blank. The result is a view into the caller's text, which must outlive it.
  line = common::trim_white_space(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  return line;
}

std::expected<void, std::string> check_subscription_names(const RawConfig& raw) {
  if (!raw.subscriptions) return {};
  // Holds views into `raw`, which outlives the set, so no name is copied. Names compare exactly:
  // "a" and "A" are two subscriptions.
  std::set<std::string_view> seen;
  for (const RawSubscription& s : *raw.subscriptions)
    if (!seen.insert(s.name).second)
      return parser_context_fail("subscription '{}': the duplicate name \xE2\x80\x94 declared more than once", s.name);
  return {};
}

// A provider is kept across rebuilds while its definition and the
// configuration's ipv6 flag are unchanged.
std::expected<ProxyProviders, std::string> build_proxy_providers(const RawConfig& raw,
                                                                 const ParserContextInputs& in) {
  ProxyProviders out;
  if (!raw.proxy_providers) return out;
  const bool ipv6 = raw.ipv6.value_or(false);
  const bool strict = raw.strict.value_or(false);
  for (const auto& [name, entry] : *raw.proxy_providers) {
    if (const auto prev = in.previous_proxy_providers.find(name); prev != in.previous_proxy_providers.end()) {
      const ProxyProviderPtr& p = prev->second;
      // The ipv6 flag is compared separately because it is a build argument and not part of the
      // entry: with equal definitions alone, a provider built under the old flag would be kept.
      // Reuse shares the same object with the previous configuration; a null pointer or any
      // difference falls through to a fresh build.
      if (p && p->ipv6() == ipv6 && p->definition() == entry) {
        out.emplace(name, p);
        continue;
      }
    }
    auto built = build_proxy_provider(name, entry, in.provider_dir, ipv6, strict, in.provider_registry,
                                      in.default_test_url);
    if (built) {
      out.emplace(name, std::move(*built));
    } else if (strict) {
      // In strict mode one failing provider discards the whole map. Otherwise the name is just
      // missing from the result, and the registry is built without it.
      return parser_context_fail("proxy-provider '{}' failed to load (strict mode): {}", name, built.error());
    } else {
      VESK_WARN(kLogTarget, "failed to create proxy-provider '{}': {}", name, built.error());
    }
  }
  return out;
}

// Needs the finished registry, since a front may be a proxy or a group. It only warns, once for
// each unknown name a provider reports.
void warn_unknown_dialer_proxies(const ProxyProviders& providers, const common::OutboundRegistry& registry) {
  for (const auto& [name, provider] : providers)
    for (const std::string& front : provider->dialer_proxy_names())
      if (!registry.contains(front))
        VESK_LOG_FIELDS(Level::Warn, kLogTarget,
                        fmt::format("provider node declares dialer-proxy '{}', which is not a built proxy or group "
                                    "\xE2\x80\x94 chained dials will fail",
                                    front),
                        {"provider", name});
}

std::expected<void, std::string> check_proxy_provider_paths(const RawConfig& raw,
                                                            const std::optional<fs::path>& dir) {
  // Without a provider directory there is nothing to hold the paths against, so no check is made.
  if (!raw.proxy_providers || !dir) return {};
  for (const auto& [name, entry] : *raw.proxy_providers) {
    std::optional<fs::path> path;
    if (entry.type == "file" && entry.path) path = *entry.path;
    // An http provider without a path is checked under its default file name: "abc" gives
    // provider_abc.yaml. The provider's name thus becomes part of the path and goes through the
    // same check as a configured one.
    if (entry.type == "http") path = entry.path ? fs::path(*entry.path) : fs::path(fmt::format("provider_{}.yaml", name));
    if (!path) continue;
    if (auto checked = check_provider_path(*dir, *path); !checked)
      return parser_context_fail("proxy-provider '{}': {}", name, checked.error());
  }
  return {};
}

// geodata_payloads: the payloads in the form the geodata loading reads,
// in configuration order.
RuleProviderPayloads geodata_payloads(const RawConfig& raw, const RulePayloadMap& payloads) {
  // Walking the configured providers drops payloads whose name is not configured, and a provider
  // without a payload is left out rather than given an empty one.
  RuleProviderPayloads out;
  if (!raw.rule_providers || payloads.empty()) return out;
  for (const auto& [name, entry] : *raw.rule_providers)
    if (const auto it = payloads.find(name); it != payloads.end()) out.try_emplace(name, it->second);
  return out;
}

// build_sub_rule_blocks checks the references between blocks and their
// cycles, then compiles each block after every block it refers to.
std::expected<rules::BlockMap, std::string> build_sub_rule_blocks(const RawConfig& raw,
                                                                  const rules::ProviderMap& sets,
                                                                  const rules::RuleContext& ctx) {
  rules::BlockMap blocks;
  if (!raw.sub_rules || raw.sub_rules->empty()) return blocks;
  const auto& configured = *raw.sub_rules;

  rules::SubRuleGraph graph;
  rules::SubRuleStates states;
  for (const auto& [name, lines] : configured) {
    // Indexing creates the node even when the block refers to nothing, so each configured block
    // has an entry in both the graph and the state map.
    std::vector<std::string>& edges = graph[name];
    states.emplace(name, rules::SubRuleVisit::NotVisited);
    for (const std::string& line : lines) {
      const auto target = rules::sub_rule_reference(line);
      if (!target) continue;
      // Failing here, before the cycle check, guarantees that every edge leads to a configured
      // block.
      if (!configured.contains(*target))
        return parser_context_fail("sub-rule block '{}' references undefined block '{}'", name, *target);
      edges.emplace_back(*target);
    }
  }

  // Roots in byte order (the state map's order), so the reported cycle path
  // does not depend on the file's order.
  std::vector<std::string> order;
  // Both vectors are shared by all the calls below. `order` grows across them until it lists the
  // blocks with the referenced ones first: if a refers to b, it reads b, a.
  std::vector<std::string> path;
  for (const auto& [name, state] : states)
    if (auto r = rules::check_sub_rule_cycles(name, graph, states, path, order); !r)
      return std::unexpected(std::move(r.error()));

  for (const std::string& name : order) {
    // The lookup is not tested because the names in `order` come from the keys of `configured`.
    const std::vector<std::string>& lines = configured.find(name)->second;
    if (lines.empty())
      VESK_LOG_FIELDS(Level::Warn, kSubRulesLogTarget,
                      fmt::format("sub-rule block '{}' has no rules; will always fall through", name),
                      {"block", name});
    auto block = std::make_shared<rules::SubRuleBlock>();
    for (const std::string& raw_line : lines) {
      const auto line = rule_line(raw_line);
      if (!line) continue;
      // `blocks` holds just the blocks finished so far. The order of the loop ensures that a block
      // named by this line is already among them.
      auto rule = rules::parse_rule_set_or_sub_rule(*line, sets, blocks, ctx);
      // A bad line inside a block fails the build whether or not strict is set, unlike a top-level
      // line, which can be skipped.
      if (!rule) return parser_context_fail("sub-rule '{}': {}", name, rule.error());
      block->push_back(std::move(*rule));
    }
    blocks.emplace(name, std::move(block));
  }
  return blocks;
}

// Compiles the lines in configuration order, which the result keeps. A line that does not parse
// ends the build in strict mode; otherwise it is logged and the rules around it close up.
std::expected<std::vector<rules::RulePtr>, std::string> build_top_level_rules(const RawConfig& raw,
                                                                              const rules::ProviderMap& sets,
                                                                              const rules::BlockMap& blocks,
                                                                              const rules::RuleContext& ctx) {
  std::vector<rules::RulePtr> out;
  if (!raw.rules) return out;
  out.reserve(raw.rules->size());
  const bool strict = raw.strict.value_or(false);
  for (const std::string_view raw_line : *raw.rules) {
    const auto line = rule_line(raw_line);
    if (!line) continue;
    auto rule = rules::parse_rule_set_or_sub_rule(*line, sets, blocks, ctx);
    if (rule) {
      out.push_back(std::move(*rule));
    } else if (strict) {
      return parser_context_fail("rules: failed to parse '{}' (strict mode): {}", *line, rule.error());
    } else {
      VESK_WARN(kRuleParserLogTarget, "Failed to parse rule '{}': {}", *line, rule.error());
    }
  }
  // Over the raw lines: a SUB-RULE line skipped above still fails here.
  for (const std::string_view raw_line : *raw.rules)
    if (const auto target = rules::sub_rule_reference(raw_line); target && !blocks.contains(*target))
      return parser_context_fail("rules: SUB-RULE,{} references undefined sub-rule block", *target);
  return out;
}

}  // namespace

std::expected<ContextOutbounds, std::string> build_context_outbounds(const RawConfig& raw,
                                                                     const ParserContextInputs& in) {
  // Runs before any provider is built, so a duplicate name fails without loading anything.
  if (auto r = check_subscription_names(raw); !r) return std::unexpected(std::move(r.error()));

  ContextOutbounds out;
  // Copied, not moved, because the inputs are const here and still belong to the caller.
  if (in.proxy_providers) {
    out.proxy_providers = *in.proxy_providers;
  } else {
    auto built = build_proxy_providers(raw, in);
    if (!built) return std::unexpected(std::move(built.error()));
    out.proxy_providers = std::move(*built);
  }

  RegistryBuildOptions registry_options;
  registry_options.resolver = in.resolver;
  for (const auto& [name, provider] : out.proxy_providers) registry_options.providers.emplace(name, provider);
  registry_options.store = in.store;
  // The handle is only passed along; build_parser_context stores the registry into it later.
  registry_options.cell = in.dialer_registry;
  registry_options.strict = raw.strict.value_or(false);
  registry_options.default_test_url = in.default_test_url;
  registry_options.parse_proxy = in.parse_proxy;
  auto registry = build_outbound_registry(raw, registry_options);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Must come before the move below, which empties the local registry.
  warn_unknown_dialer_proxies(out.proxy_providers, *registry);
  out.registry = std::move(*registry);
  return out;
}

// Takes the inputs by value because it moves the prepared parts out of them.
std::expected<ParserContext, std::string> build_parser_context(const RawConfig& raw, ParserContextInputs in) {
  const bool strict = raw.strict.value_or(false);
  // A missing handle is created before the outbounds are built, since the registry options receive
  // it. Created later, it would not be the handle they were given.
  if (!in.dialer_registry) in.dialer_registry = std::make_shared<common::DialerRegistryCell>();
  if (!in.outbounds) {
    auto built = build_context_outbounds(raw, in);
    if (!built) return std::unexpected(std::move(built.error()));
    in.outbounds = std::move(*built);
  }
  // Refers into `in.outbounds` and stays usable until the final return moves from it. The handle
  // therefore receives its own copy of the map.
  common::OutboundRegistry& registry = in.outbounds->registry;
  // Published before the later checks on purpose: the handle keeps this
  // registry even when one of them fails.
  in.dialer_registry->store(std::make_shared<const common::OutboundRegistry>(registry));

  // Null when there is no "proxies" section. It becomes the default download proxy of the rule
  // providers.
  const common::OutboundProxyPtr first_proxy =
      raw.proxies ? lookup_first_node_by_name(*raw.proxies, registry) : nullptr;
  const common::OutboundRegistry& built = registry;
  // Captures the registry by reference, so it is valid only inside this call and before the
  // registry is moved into the result. An unknown name gives null.
  const OutboundLookup lookup = [&built](std::string_view name) -> common::OutboundProxyPtr {
    const auto it = built.find(name);
    return it == built.end() ? nullptr : it->second;
  };

  // Paths are checked before the prefetch below, so a path outside the directory fails before any
  // payload is fetched.
  if (raw.rule_providers)
    for (const auto& [name, entry] : *raw.rule_providers)
      if (auto r = resolve_rule_provider_path(entry, in.provider_dir, name, /*warn=*/true); !r)
        return std::unexpected(std::move(r.error()));
  if (auto r = check_proxy_provider_paths(raw, in.provider_dir); !r) return std::unexpected(std::move(r.error()));

  RuleProviderBuildContext rule_ctx;
  rule_ctx.provider_dir = in.provider_dir;
  rule_ctx.default_download_proxy = first_proxy;
  rule_ctx.lookup = lookup;
  rule_ctx.dialer_registry = in.dialer_registry;
  rule_ctx.strict = strict;
  rule_ctx.fetch = in.fetch;
  const bool has_rule_providers = raw.rule_providers && !raw.rule_providers->empty();

  RulePayloadsPtr payloads = in.rule_payloads;
  if (!payloads) {
    // Prefetching is pointless when finished rule providers were handed in or none are configured.
    // An empty map stands in then, so `payloads` is non-null for the dereferences below.
    payloads = std::make_shared<const RulePayloadMap>(
        !in.rule_providers && has_rule_providers ? prefetch_rule_provider_payloads(*raw.rule_providers, rule_ctx)
                                                 : RulePayloadMap{});
  }

  // The indexes must be set before the rule providers are built and the rules are parsed, because
  // both read them from `rule_ctx`.
  if (in.geodata) {
    rule_ctx.indexes = std::move(*in.geodata);
  } else {
    auto indexes = load_geodata_indexes(raw, geodata_payloads(raw, *payloads));
    if (!indexes) return std::unexpected(std::move(indexes.error().message));
    rule_ctx.indexes = std::move(*indexes);
  }

  RuleProviderMap rule_providers;
  if (in.rule_providers) {
    rule_providers = std::move(*in.rule_providers);
  } else if (has_rule_providers) {
    auto built_providers = build_rule_provider(*raw.rule_providers, rule_ctx, payloads.get());
    if (!built_providers) return std::unexpected(std::move(built_providers.error()));
    rule_providers = std::move(*built_providers);
  }

  // Maps names to rule providers for the rule lines of blocks and top level alike, so it has to be
  // filled before either is compiled.
  rules::ProviderMap sets;
  for (const auto& [name, provider] : rule_providers) sets.emplace(name, provider);

  // The configuration's own rule text is one list: its blocks and its
  // top-level lines share one regex budget.
  rules::RegexBudget regexes{std::string(kRulesRegexOwner)};
  const rules::RuleContext parse_ctx{rule_ctx.indexes, regexes};
  auto blocks = build_sub_rule_blocks(raw, sets, parse_ctx);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  auto rules = build_top_level_rules(raw, sets, *blocks, parse_ctx);
  if (!rules) return std::unexpected(std::move(rules.error()));

  // The moves wait until here because the lookup and the rule context used these objects up to
  // now. Registry and proxy providers are separate members of `in.outbounds`, so moving one leaves
  // the other intact.
  return ParserContext{
      .rules = std::move(*rules),
      .registry = std::move(registry),
      .dialer_registry = std::move(in.dialer_registry),
      .rule_providers = std::move(rule_providers),
      .proxy_providers = std::move(in.outbounds->proxy_providers),
      .rule_payloads = std::move(payloads),
  };
}

}  // namespace vesk::config
