/*
 * Applies an edited document to the running system in two phases. apply_runtime_edit checks the
 * ECH options, prepare_warm_change builds the new parts beside the running ones and may refuse,
 * and commit_warm_change installs them and has no way to refuse. WarmChange carries the built
 * parts from one phase to the other. A new check that can fail therefore belongs before the
 * commit, while nothing has been swapped.
 */
#include "api/runtime_edit.hpp"

#include "common/asio_frame_warning.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/reconcile.hpp"
#include "config/ech_dns.hpp"
#include "config/proxy_provider.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

std::unexpected<Refusal> refuse(std::string message) { return std::unexpected(Refusal{400, std::move(message)}); }

}  // namespace

ApiResponse refusal_response(const Refusal& refusal) { return api_error_response(refusal.status, refusal.message); }

asio::awaitable<std::expected<void, Refusal>> apply_runtime_edit(config::RawConfig edited, ApiState& state) {
  auto op = apply_runtime_edit(std::move(edited), state, config::default_runtime_build_services());
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<WarmChange, WarmRefusal>> prepare_warm_change(
    std::shared_ptr<const config::RawConfig> shared_edited, ApiState& state,
    const config::RuntimeBuildServices& services, WarmChangeOptions options) {
  // The shared pointer is taken by value and keeps the document alive across the waits below, so
  // this reference stays valid.
  const config::RawConfig& edited = *shared_edited;
  // Dropped with any refusal below, which restores the binding before.
  EarlyBinding binding = bind_outbound_interface_early(edited);

  RebuildPlan plan = plan_rebuild(state, edited);
  auto rebuild_op = spawn_rebuild(shared_edited, plan.inputs, services);
  auto built = co_await std::move(rebuild_op);
  if (!built) {
    // The step is read from the start of the error text, so it must be worked out before that text
    // is moved into the refusal.
    const WarmStep step =
        built.error().starts_with(kRebuildTaskFailedLead) ? WarmStep::rebuild_task : WarmStep::rebuild;
    co_return std::unexpected(WarmRefusal{step, std::move(built.error()), {}});
  }

  // The build can succeed and still leave a group out; without this check the group would be
  // missing from the routing after the swap.
  if (edited.proxy_groups)
    for (const config::RawProxyGroup& group : *edited.proxy_groups)
      if (!built->registry.contains(group.name))
        co_return std::unexpected(
            WarmRefusal{WarmStep::group, fmt::format("proxy group '{}' failed validation", group.name), group.name});

  const auto registry = std::make_shared<const common::OutboundRegistry>(std::move(built->registry));
  // Stays null unless the option is set and the document has proxies; apply_runtime_edit leaves
  // the option off.
  common::OutboundProxyPtr download_proxy;
  if (options.dns_downloads_through_first_node && edited.proxies)
    download_proxy = config::lookup_first_node_by_name(*edited.proxies, *registry);
  DnsRebuildInputs dns_in{*state.raw_config, edited, &built->rule_providers, state.home_dir,
                          state.current_resolver(), registry, std::move(download_proxy)};
  auto dns_op = rebuild_dns_and_rule_providers(dns_in, services);
  DnsRebuild dns = co_await std::move(dns_op);
  // An error refuses here, while a success may still hold an empty outcome, for which
  // commit_warm_change installs no resolver.
  if (!dns) co_return std::unexpected(WarmRefusal{WarmStep::dns, std::move(dns.error().message), {}});

  // The registry inside `built` was moved out above, so users of the change must read `registry`
  // instead.
  co_return WarmChange{std::move(binding), std::move(plan), std::move(*built), registry, std::move(*dns)};
}

asio::awaitable<void> commit_warm_change(ApiState& state, WarmChange change, config::RawConfig edited) {
  const auto executor = co_await asio::this_coro::executor;
  const bool strict = edited.strict.value_or(false);

  // Taken before the install can replace it, because the reconcile step at the end needs the
  // resolver that was running.
  dns::ResolverPtr old_resolver = state.current_resolver();
  if (change.dns) install_resolver(state, *change.dns);
  hand_over_resolver(change.plan, state);

  // Warm: open connections keep the routing they were set up with.
  auto compile_op = compile_routing(change.registry, std::move(change.built.rules), change.built.dialer_registry);
  tunnel::RoutingStatePtr routing = co_await std::move(compile_op);
  auto release_op = release_routing(state.tunnel->install_routing(std::move(routing)));
  co_await std::move(release_op);

  // Uses what is left of `built` after its rules went into the routing, and must come before
  // `edited` is moved away below.
  restart_provider_tasks(state, change.built, strict, edited.proxy_providers, executor);

  auto reconcile_op = reconcile_dns_and_tun(state, std::move(edited), std::move(change.dns),
                                            std::move(change.binding), std::move(old_resolver),
                                            /*connections_closed=*/false);
  co_await std::move(reconcile_op);
}

asio::awaitable<std::expected<void, Refusal>> apply_runtime_edit(config::RawConfig edited, ApiState& state,
                                                                 config::RuntimeBuildServices services) {
  // A check only: an edit looks nothing up.
  if (edited.proxies)
    if (auto ech = config::check_ech_opts(*edited.proxies, edited.strict.value_or(false)); !ech)
      co_return refuse(fmt::format("{} (strict mode)", ech.error()));

  // Shared with the rebuild as const but held here as non-const, so that its content can be moved
  // into the commit once the preparation is over.
  const auto shared_edited = std::make_shared<config::RawConfig>(std::move(edited));
  auto prepare_op = prepare_warm_change(shared_edited, state, services);
  auto change = co_await std::move(prepare_op);
  // Only the text goes on; the step and the group name are there for direct callers of
  // prepare_warm_change.
  if (!change) co_return refuse(std::move(change.error().message));

  auto commit_op = commit_warm_change(state, std::move(*change), std::move(*shared_edited));
  co_await std::move(commit_op);
  co_return std::expected<void, Refusal>{};
}

}  // namespace vesk::api
