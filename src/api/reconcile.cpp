#include "api/reconcile.hpp"

#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/task_group.hpp"
#include "common/host_resolver_hook.hpp"
#include "common/log.hpp"
#include "config/health_check_specs.hpp"
#include "config/proxy_provider_load.hpp"
#include "dns/dns_host_resolver_hook.hpp"
#include "tunnel/dns_tunnel_resolver.hpp"
#include "tunnel/health_check.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReconcileTarget = "vesk_api";

std::mutex& install_global_route_mutex() {
  static std::mutex m;
  return m;
}

InstallGlobalRouteFn& install_global_route_slot() {
  static InstallGlobalRouteFn fn = [](std::optional<std::string>)
      -> std::expected<common::OutboundIfaceGuard, std::string> {
    return std::unexpected(std::string("global auto-route is not available in this build"));
  };
  return fn;
}

std::expected<common::OutboundIfaceGuard, std::string> install_global_route(std::optional<std::string> iface) {
  InstallGlobalRouteFn fn;
  {
    std::lock_guard lock(install_global_route_mutex());
    fn = install_global_route_slot();
  }
  return fn(std::move(iface));
}

bool wants_global_route(const config::RawConfig& document) {
  if (!document.tun || !document.tun->enable || !document.tun->auto_route) return false;
  const auto* mode = std::get_if<std::string>(&document.tun->auto_route->value);
  return mode && *mode == "global";
}

}  // namespace

NewResolver new_resolver_of(const config::DnsConfig& dns) {
  return NewResolver{
      .resolver = dns.resolver,
      .dns_enabled = dns.enabled,
      .listen = dns.listen,
      .proxy_server_resolver = dns.proxy_server_resolver,
  };
}

InstallGlobalRouteFn set_install_global_route(InstallGlobalRouteFn fn) {
  std::lock_guard lock(install_global_route_mutex());
  std::swap(install_global_route_slot(), fn);
  return fn;
}

EarlyBinding bind_outbound_interface_early(const config::RawConfig& document) {
  if (!wants_global_route(document)) return {};
  const auto before = common::outbound_iface_binding();
  std::optional<std::string> iface = document.tun->outbound_interface;
  if (iface && iface->empty()) iface.reset();
  auto installed = install_global_route(std::move(iface));
  if (!installed) {
    VESK_DEBUG(kReconcileTarget,
               "early outbound-interface binding failed ({}); the TUN listener retries before installing routes",
               installed.error());
    return {};
  }
  const bool changed = !before || *before != installed->name();
  return EarlyBinding{.guard = std::move(*installed), .changed = changed};
}

DnsHandles dns_handles(const ApiState& state) {
  return DnsHandles{.tunnel = state.tunnel, .resolver = state.resolver, .dns_server = state.dns_server};
}

DnsHandles dns_handles(const config::RunRecords& records) {
  return DnsHandles{.tunnel = records.tunnel, .resolver = records.dns_resolver, .dns_server = records.dns_server};
}

void install_resolver(const DnsHandles& handles, const NewResolver& settings) {
  if (handles.tunnel)
    (void)handles.tunnel->resolver_slot()->store(
        settings.resolver ? tunnel::make_dns_tunnel_resolver(settings.resolver) : nullptr);
  if (handles.resolver) (void)handles.resolver->store(settings.resolver);
  if (settings.dns_enabled && settings.resolver)
    common::set_host_resolver(
        std::make_shared<dns::DnsHostResolverHook>(settings.resolver, settings.proxy_server_resolver));
  else
    common::clear_host_resolver();
  if (handles.dns_server) {
    std::lock_guard lock(handles.dns_server->mutex);
    if (auto& running = handles.dns_server->server) (void)running->server.resolver->store(settings.resolver);
  }
}

void install_resolver(ApiState& state, const NewResolver& settings) { install_resolver(dns_handles(state), settings); }

asio::awaitable<void> reconcile_dns_listener(DnsHandles handles, NewResolver settings) {
  install_resolver(handles, settings);
  co_return;
}

asio::awaitable<void> reconcile_dns_and_tun(ApiState& state, config::RawConfig new_document, DnsOutcome dns,
                                            EarlyBinding binding, dns::ResolverPtr old_resolver,
                                            bool connections_closed) {
  (void)old_resolver;
  (void)connections_closed;
  const auto ex = co_await asio::this_coro::executor;
  const auto specs = new_document.proxy_groups ? config::group_health_check_specs(*new_document.proxy_groups)
                                               : std::vector<tunnel::GroupHealthCheckSpec>{};
  {
    std::unique_lock lock(state.raw_config->mutex);
    std::swap(state.raw_config->raw, new_document);
  }
  if (state.tunnel) tunnel::start_health_checks(state.tunnel, specs, ex);
  if (dns) {
    auto op = reconcile_dns_listener(dns_handles(state), std::move(*dns));
    co_await std::move(op);
  }
  binding.guard.reset();
}

void reconcile_provider_refresh_tasks(ApiState& state, const config::ProxyProviders& rebuilt, bool strict,
                                      const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                                      const asio::any_io_executor& executor) {
  const auto previous = state.proxy_providers->store(rebuilt);
  for (const auto& [name, provider] : rebuilt) {
    provider->set_strict(strict);
    provider->retain_member_views([](const config::ProviderMemberView& view) { return !view.members.expired(); });
    const auto old = previous.find(name);
    if (old != previous.end() && old->second == provider) {
      // One exchange: a flag that is already clear starts nothing.
      if (provider->download_proxy_unresolved().exchange(false))
        (void)common::runtime_tasks(executor).spawn("provider fetch", deferred_proxy_provider_fetch(provider), kReconcileTarget,
                                                    "deferred provider fetch failed");
      continue;
    }
    (void)common::runtime_tasks(executor).spawn("provider fetch", config::reload_initial_fetch_task(provider), kReconcileTarget,
                                                "initial provider fetch failed");
  }
  config::spawn_proxy_provider_refresh_tasks(*state.proxy_provider_tasks, state.proxy_providers, section, executor);
}

asio::awaitable<void> deferred_proxy_provider_fetch(config::ProxyProviderPtr provider) {
  auto op = config::refresh_proxy_provider(provider);
  auto fetched = co_await std::move(op);
  if (!fetched)
    VESK_WARN(kReconcileTarget, "proxy-provider '{}': deferred fetch failed: {}", provider->name(), fetched.error());
}

}  // namespace vesk::api
