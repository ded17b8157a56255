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

asio::awaitable<std::expected<void, Refusal>> apply_runtime_edit(config::RawConfig edited, ApiState& state,
                                                                 config::RuntimeBuildServices services) {
  const auto executor = co_await asio::this_coro::executor;
  const bool strict = edited.strict.value_or(false);

  // 1. Dropped with any refusal below, which restores the binding before.
  EarlyBinding binding = bind_outbound_interface_early(edited);

  // 2.
  std::vector<std::string> group_names;
  if (edited.proxy_groups)
    for (const config::RawProxyGroup& group : *edited.proxy_groups) group_names.push_back(group.name);

  // 3. A check only: an edit looks nothing up.
  if (edited.proxies)
    if (auto ech = config::check_ech_opts(*edited.proxies, strict); !ech)
      co_return refuse(fmt::format("{} (strict mode)", ech.error()));

  // 4.
  RebuildPlan plan = plan_rebuild(state, edited);
  auto rebuild_op = spawn_rebuild(edited, plan.inputs, services);
  auto built = co_await std::move(rebuild_op);
  if (!built) co_return refuse(std::move(built.error()));

  // 5.
  for (const std::string& name : group_names)
    if (!built->registry.contains(name)) co_return refuse(fmt::format("proxy group '{}' failed validation", name));

  // 6.
  const auto registry = std::make_shared<const common::OutboundRegistry>(std::move(built->registry));
  DnsRebuildInputs dns_in{*state.raw_config, edited, &built->rule_providers, state.home_dir,
                          state.current_resolver(), registry, nullptr};
  auto dns_op = rebuild_dns_and_rule_providers(dns_in, services);
  DnsRebuild dns = co_await std::move(dns_op);
  if (!dns) co_return std::unexpected(std::move(dns.error()));

  // 7.
  dns::ResolverPtr old_resolver = state.current_resolver();
  if (*dns) install_resolver(state, **dns);
  hand_over_resolver(plan, state);

  // 8. Warm: open connections keep the routing they were set up with.
  auto compile_op = compile_routing(registry, std::move(built->rules), built->dialer_registry);
  tunnel::RoutingStatePtr routing = co_await std::move(compile_op);
  auto release_op = release_routing(state.tunnel->install_routing(std::move(routing)));
  co_await std::move(release_op);

  // 9.
  restart_provider_tasks(state, *built, strict, edited.proxy_providers, executor);

  // 10.
  auto reconcile_op = reconcile_dns_and_tun(state, std::move(edited), std::move(*dns), std::move(binding),
                                            std::move(old_resolver), /*connections_closed=*/false);
  co_await std::move(reconcile_op);

  // 11.
  co_return std::expected<void, Refusal>{};
}

}  // namespace vesk::api
