// The two rebuild steps that the full reload, the runtime edits and the
// geodata and subscription refreshers share: the outbound side (registry,
// groups, providers, rules) and the DNS resolver. Neither changes anything
// running; the caller commits what they return.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/reconcile.hpp"
#include "config/parser_context.hpp"
#include "config/run_records.hpp"
#include "config/runtime_config.hpp"
#include "dns/host_lookup.hpp"
#include "tunnel/routing_state.hpp"

namespace vesk::api {

// RebuildInputs: what a rebuild takes besides the document.
struct RebuildInputs {
  // The home directory: provider paths resolve against it and stay in it.
  std::optional<std::filesystem::path> provider_dir;
  // DIRECT's resolver (null: the operating system's).
  dns::HostLookupPtr resolver;
  // The running proxy providers by name: an unchanged definition keeps its
  // provider object (and its nodes).
  config::ProxyProviders previous_proxy_providers;
};

// spawn_rebuild runs rebuild_from_raw_runtime over `document` on the
// background pool and waits for it. The document is shared with the job, not
// copied: it is read only, and once the await returns the job no longer
// reads it, so the caller may move its content on. The registry is published into a fresh
// cell (the result's `dialer_registry`, which the new rule providers keep),
// never into the running one: a refused change publishes nothing, and the
// commit's routing swap stores the registry where dials find it. Errors: the
// rebuild's own text, or "config rebuild task failed: {}".
inline constexpr std::string_view kRebuildTaskFailedLead = "config rebuild task failed: ";
boost::asio::awaitable<std::expected<config::ParserContext, std::string>> spawn_rebuild(
    std::shared_ptr<const config::RawConfig> document, RebuildInputs in, const config::RuntimeBuildServices& services);

// compile_routing builds the routing snapshot of a committed change on the
// background pool: compiling a large rule list would otherwise hold a worker
// thread that connections are served on. Throws as
// tunnel::build_routing_state does.
boost::asio::awaitable<tunnel::RoutingStatePtr> compile_routing(common::OutboundRegistryPtr registry,
                                                                 tunnel::RuleList rules,
                                                                 common::DialerRegistryCellPtr registry_slot);

// release_routing hands a replaced snapshot to the background pool to be
// dropped there, for the same reason: when it holds the last reference,
// freeing a large program takes a while. It does not wait for that.
boost::asio::awaitable<void> release_routing(tunnel::RoutingStatePtr previous);

// Refusal: why a change was not made: the HTTP status and the message of
// the answer ({"message": message}).
struct Refusal {
  std::uint16_t status = 400;
  std::string message;
};

// DnsRebuild: keep the running resolver (nullopt), a new one, or a refusal.
using DnsRebuild = std::expected<DnsOutcome, Refusal>;

// DnsRebuildInputs: borrowed for the call.
struct DnsRebuildInputs {
  // The stored document, read under its lock for the comparison only.
  const config::EditableRawConfig& running;
  const config::RawConfig& document;
  // The rule providers just rebuilt; null: load the document's own when the
  // nameserver policy needs them.
  const config::RuleProviderMap* rule_providers = nullptr;
  // Where the fake-IP snapshot lives, and provider files for a load.
  std::optional<std::filesystem::path> home_dir;
  // The resolver in force: an unchanged fake-IP pool carries over from it.
  dns::ResolverPtr current;
  // Where "#name" nameservers and rule-provider downloads find outbounds
  // (null: an empty registry).
  common::OutboundRegistryPtr registry;
  // What a rule-provider load downloads through by default (null: direct).
  // The refreshers pass theirs; the reload and the edits the document's
  // first proxy.
  common::OutboundProxyPtr download_proxy;
};

// rebuild_dns_and_rule_providers: "keep" when dns_config_equal holds and
// neither document's DNS references outbounds or rule sets; otherwise the
// geodata indexes, the rule providers the nameserver policy needs and the
// DNS section are built into a new resolver. Any failure is the refusal
// 400 "dns config rebuild failed: {}".
boost::asio::awaitable<DnsRebuild> rebuild_dns_and_rule_providers(DnsRebuildInputs in,
                                                                  const config::RuntimeBuildServices& services);

// rebuild_dns_resolver: the build alone (geodata indexes, rule providers,
// DNS section), without the "keep" test, for callers whose document is the
// running one but whose inputs changed (new geodata files). `in.running` is
// not read. The error is the failing step's text.
boost::asio::awaitable<std::expected<NewResolver, std::string>> rebuild_dns_resolver(
    DnsRebuildInputs in, const config::RuntimeBuildServices& services);

}  // namespace vesk::api

namespace vesk::config {
class LateHostLookup;
}

namespace vesk::api {

// RebuildPlan: the inputs of a rebuild of `document` taken from the running
// state, and DIRECT's resolver, which gets the resolver in force once the
// change is committed (hand_over_resolver).
struct RebuildPlan {
  RebuildInputs inputs;
  std::shared_ptr<config::LateHostLookup> direct_resolver;  // null when DNS is off
};
RebuildPlan plan_rebuild(const ApiState& state, const config::RawConfig& document);
// hand_over_resolver: DIRECT of the committed registry resolves through the
// resolver now in force.
void hand_over_resolver(const RebuildPlan& plan, const ApiState& state);

// restart_provider_tasks: the rule-provider set and its refresh tasks, then
// the proxy-provider table, fetches and refresh tasks, in line with the
// committed build (`strict` and `section` from the document).
void restart_provider_tasks(ApiState& state, const config::ParserContext& built, bool strict,
                            const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                            const boost::asio::any_io_executor& executor);

}  // namespace vesk::api
