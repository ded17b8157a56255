/*
 * Holds the steps by which a changed configuration document becomes running state: parsing it,
 * building its DNS resolver, compiling the routing, freeing the old routing and restarting the
 * provider refresh. The heavy work is handed to background threads while the calling coroutine
 * waits, except in release_routing, which does not wait. plan_rebuild gathers the inputs from the
 * live state, spawn_rebuild consumes them, and hand_over_resolver later completes the placeholder
 * resolver that the plan may contain. Failures of the DNS steps travel as texts until
 * rebuild_dns_and_rule_providers turns them into a Refusal.
 */
#include "api/rebuild_steps.hpp"

#include "common/asio_frame_warning.hpp"

#include <exception>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/exception_info.hpp"
#include "config/dns_reuse.hpp"
#include "config/geodata.hpp"
#include "config/late_host_lookup.hpp"
#include "config/nameserver_policy_build.hpp"
#include "config/rebuild.hpp"
#include "config/test_mode.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// Geodata, rule provider and DNS section failures all pass through here, so each is reported as a
// 400 with this prefix.
Refusal dns_refusal(std::string_view text) {
  return Refusal{400, fmt::format("dns config rebuild failed: {}", text)};
}

// Steps 2 and 3: the indexes the DNS section reads, and the rule providers
// its policy names.
struct DnsInputs {
  rules::GeodataIndexes indexes;
  config::RuleProviderMap loaded_providers;
};

// Builds the indexes on a background thread. An error returned by the builder keeps its own
// message, while an exception is given the "geodata index task failed" prefix.
asio::awaitable<std::expected<rules::GeodataIndexes, std::string>> geodata_indexes(
    const config::RawConfig& document, const config::RuntimeBuildServices& services) {
  auto geodata = config::build_geodata_config(document.geodata);
  if (!geodata) co_return std::unexpected(std::move(geodata.error().message));
  // The job owns copies of the document and the geodata settings, so it does not read the caller's
  // objects from another thread. The payloads are empty because rule providers are loaded later
  // and need these indexes themselves. A test mode set in `services` wins over the global one.
  auto job = [build = services.build_geodata_indexes, raw = document, geodata = *geodata,
              test_mode = services.test_mode.value_or(config::config_test_mode())] {
    return build(raw, geodata, config::RuleProviderPayloads{}, test_mode);
  };
  std::exception_ptr failure;
  try {
    auto op = common::spawn_background(std::move(job));
    auto built = co_await std::move(op);
    if (!built) co_return std::unexpected(std::move(built.error().message));
    co_return std::move(*built);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation stays an exception and unwinds the callers; turned into text, it would be
  // answered as a fault of the document.
  if (common::is_operation_aborted(failure)) std::rethrow_exception(failure);
  co_return std::unexpected(fmt::format("geodata index task failed: {}", common::exception_text(failure)));
}

// The document's own rule providers, for a nameserver policy that names
// rule sets when the caller has none built.
asio::awaitable<std::expected<config::RuleProviderMap, std::string>> policy_rule_providers(
    const DnsRebuildInputs& in, const rules::GeodataIndexes& indexes, const common::OutboundRegistryPtr& registry,
    const config::RuntimeBuildServices& services) {
  // An absent or empty section is no error: the policy is then built against an empty map.
  if (!in.document.rule_providers || in.document.rule_providers->empty()) co_return config::RuleProviderMap{};
  // A cell of its own, filled with the registry of this rebuild, so the load does not go through
  // the cell of the running configuration.
  auto slot = std::make_shared<common::DialerRegistryCell>();
  slot->store(registry);
  // Initialized by position, so the order here must follow the members of RuleProviderLoadInputs.
  config::RuleProviderLoadInputs load{*in.document.rule_providers,
                                      in.home_dir,
                                      indexes,
                                      registry,
                                      in.download_proxy,
                                      nullptr,
                                      std::move(slot),
                                      in.document.strict.value_or(false),
                                      {}};
  // In test mode the load is marked offline, as spawn_rebuild does for its own fetches.
  load.fetch.offline = services.test_mode.value_or(config::config_test_mode());
  auto load_op = config::load_rule_providers(std::move(load), services.build_rule_providers);
  co_return co_await std::move(load_op);
}

}  // namespace

// The arguments are moved into the job, whose lambda is mutable so that they can be moved on
// without copying the rule list. Unlike in geodata_indexes, an exception is not caught here and
// reaches the caller.
asio::awaitable<tunnel::RoutingStatePtr> compile_routing(common::OutboundRegistryPtr registry, tunnel::RuleList rules,
                                                        common::DialerRegistryCellPtr registry_slot) {
  auto job = [registry = std::move(registry), rules = std::move(rules),
              registry_slot = std::move(registry_slot)]() mutable {
    return tunnel::build_routing_state(std::move(registry), std::move(rules), std::move(registry_slot));
  };
  auto op = common::spawn_background(std::move(job));
  co_return co_await std::move(op);
}

// Gives up the caller's reference to the old routing on a background thread, because freeing a
// large registry and rule list could hold up the coroutine's own thread. The caller must move its
// pointer in: a copy left behind could make the last release happen there instead.
asio::awaitable<void> release_routing(tunnel::RoutingStatePtr previous) {
  if (!previous) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto& pool =
      asio::use_service<common::detail::BackgroundPool>(asio::query(executor, asio::execution::context));
  // Not awaited: the change is committed, and its answer need not wait for
  // the memory. A pool that has stopped drops the job, freeing it here.
  pool.submit([previous = std::move(previous)]() mutable { previous.reset(); });
}

asio::awaitable<std::expected<config::ParserContext, std::string>> spawn_rebuild(
    std::shared_ptr<const config::RawConfig> document, RebuildInputs in,
    const config::RuntimeBuildServices& services) {
  // Fetched here because the job runs on a pool thread, where this coroutine's executor cannot be
  // asked for.
  auto executor = co_await asio::this_coro::executor;
  config::ParserContextInputs inputs;
  inputs.provider_dir = std::move(in.provider_dir);
  inputs.resolver = std::move(in.resolver);
  inputs.previous_proxy_providers = std::move(in.previous_proxy_providers);
  // A fresh cell, so what the new build stores in it does not reach the cell of the running
  // configuration.
  inputs.dialer_registry = std::make_shared<common::DialerRegistryCell>();
  const bool test_mode = services.test_mode.value_or(config::config_test_mode());
  inputs.fetch.offline = test_mode;
  // The job shares ownership of the document and takes the build function by copy, so neither
  // depends on the caller's frame.
  auto job = [raw = std::move(document), inputs = std::move(inputs), executor = std::move(executor),
              build = services.build_parser_context]() mutable {
    return config::rebuild_from_raw_runtime(*raw, std::move(inputs), std::move(executor), build);
  };
  auto op = config::run_blocking_build(std::move(job), /*background=*/true);
  co_return co_await std::move(op);
}

asio::awaitable<DnsRebuild> rebuild_dns_and_rule_providers(DnsRebuildInputs in,
                                                           const config::RuntimeBuildServices& services) {
  // 1. Keep when nothing the resolver is built from changed.
  {
    // Held only for the comparison. The block ends before the first co_await, since a lock kept
    // across a suspension could be released on another thread and would block writers for the
    // whole build.
    std::shared_lock lock(in.running.mutex);
    // Equal DNS settings are not enough when either document's DNS part refers to proxies: the
    // proxies may have changed behind the same names, so the resolver is rebuilt. An empty
    // DnsOutcome tells the caller to keep the running one.
    if (config::dns_config_equal(in.running.raw, in.document) && !config::dns_references_proxies(in.running.raw) &&
        !config::dns_references_proxies(in.document))
      co_return DnsOutcome{};
  }

  auto build_op = rebuild_dns_resolver(std::move(in), services);
  auto built = co_await std::move(build_op);
  if (!built) co_return std::unexpected(dns_refusal(built.error()));
  co_return DnsOutcome{std::move(*built)};
}

// `in` is owned by this coroutine, but `services` is a reference and must outlive the awaits.
asio::awaitable<std::expected<NewResolver, std::string>> rebuild_dns_resolver(
    DnsRebuildInputs in, const config::RuntimeBuildServices& services) {
  // 2. Geodata indexes.
  auto indexes_op = geodata_indexes(in.document, services);
  auto indexes = co_await std::move(indexes_op);
  if (!indexes) co_return std::unexpected(std::string(indexes.error()));

  // A missing registry becomes an empty one, so it can be dereferenced below, and this pointer
  // keeps it alive until the build ends.
  const auto registry = in.registry ? in.registry : std::make_shared<const common::OutboundRegistry>();

  // 3. Rule providers, only for a policy that names rule sets.
  config::RuleProviderMap loaded;
  // Points at the local map, empty or filled below, or at the caller's, so it is not null by
  // default. `loaded` stands outside the branch because the pointer is used after it, and a map
  // given in `in.rule_providers` must stay alive until this coroutine ends.
  const config::RuleProviderMap* providers = &loaded;
  if (config::nameserver_policy_uses_rule_sets(in.document)) {
    if (in.rule_providers) {
      providers = in.rule_providers;
    } else {
      auto load_op = policy_rule_providers(in, *indexes, registry, services);
      auto built = co_await std::move(load_op);
      if (!built) co_return std::unexpected(std::string(built.error()));
      loaded = std::move(*built);
    }
  }

  // 4. The DNS section over the running resolver, whose unchanged fake-IP
  // pool carries over.
  config::DnsBuildInput dns_in{in.document, *registry};
  dns_in.geoip_path = in.document.geodata ? in.document.geodata->mmdb_path : std::nullopt;
  dns_in.config_dir = in.home_dir;
  dns_in.geosite = indexes->geosite;
  dns_in.rule_providers = providers;
  dns_in.previous = in.current;
  // Set only when `services` decides it; otherwise the default of DnsBuildInput stands.
  if (services.test_mode) dns_in.config_test_mode = *services.test_mode;
  auto dns_op = services.build_dns_config(dns_in);
  auto dns = co_await std::move(dns_op);
  if (!dns) co_return std::unexpected(std::string(dns.error().message));
  co_return new_resolver_of(*dns);
}

// Reads the live state when called, so the proxy providers are those loaded at this moment. An
// absent `enable` counts as off and leaves the plan without a resolver.
RebuildPlan plan_rebuild(const ApiState& state, const config::RawConfig& document) {
  RebuildPlan plan;
  plan.inputs.provider_dir = state.home_dir;
  if (state.proxy_providers) plan.inputs.previous_proxy_providers = state.proxy_providers->load();
  // As at start-up: DIRECT asks the DNS section's resolver when the section
  // is on, the operating system's otherwise.
  if (document.dns && document.dns->enable.value_or(false)) {
    // The resolver does not exist yet, so the build gets a placeholder. The plan keeps a second
    // pointer to the same object, which lets hand_over_resolver fill it after `inputs` has been
    // moved into spawn_rebuild.
    plan.direct_resolver = std::make_shared<config::LateHostLookup>();
    plan.inputs.resolver = plan.direct_resolver;
  }
  return plan;
}

// Must run once the state holds the resolver meant for the new configuration, because it passes on
// whatever is current at the call. Without a placeholder it does nothing.
void hand_over_resolver(const RebuildPlan& plan, const ApiState& state) {
  if (plan.direct_resolver) plan.direct_resolver->hand_over(state.current_resolver());
}

// The two halves are independent, and each is skipped when the state lacks its task set or
// provider cell. The rule provider map is copied into a shared constant one, so the refresh tasks
// do not depend on `built`. `strict` and `section` concern the proxy providers only.
void restart_provider_tasks(ApiState& state, const config::ParserContext& built, bool strict,
                            const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                            const asio::any_io_executor& executor) {
  if (state.rule_provider_tasks && state.rule_providers)
    config::respawn_rule_provider_refresh(*state.rule_provider_tasks, state.rule_providers,
                                          std::make_shared<const config::RuleProviderMap>(built.rule_providers),
                                          executor);
  if (state.proxy_providers && state.proxy_provider_tasks)
    reconcile_provider_refresh_tasks(state, built.proxy_providers, strict, section, executor);
}

}  // namespace vesk::api
