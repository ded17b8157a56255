#include "app/run_loop.hpp"

#include "common/asio_frame_warning.hpp"

#include <csignal>
#include <utility>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/allocator_bounds.hpp"
#include "common/async/task_group.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "common/redact_url.hpp"
#include "config/health_check_specs.hpp"
#include "dns/dns_host_resolver_hook.hpp"
#include "tunnel/dns_tunnel_resolver.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using common::ContextError;

constexpr const char* kRunLoopTarget = "vesk";

StartResult abort_with(std::string text) { return std::unexpected(ContextError(std::move(text))); }

// start_task hands a long-running task to the runtime's group, which cancels
// it at shutdown; the run loop keeps no handle.
void start_task(const asio::any_io_executor& ex, std::string label, asio::awaitable<void> body, std::string text) {
  (void)common::runtime_tasks(ex).spawn(std::move(label), std::move(body), kRunLoopTarget, std::move(text));
}

asio::awaitable<void> deferred_provider_fetch(
    std::function<asio::awaitable<std::expected<void, std::string>>(config::ProxyProviderPtr)> fetch,
    config::ProxyProviderPtr provider) {
  auto op = fetch(provider);
  auto fetched = co_await std::move(op);
  if (!fetched)
    VESK_WARN(kRunLoopTarget, "proxy-provider '{}': deferred initial fetch failed: {}", provider->name(), fetched.error());
}

// The matcher of a tproxy listener's deprecated `tproxy-sni` switch: the
// default settings, on, for TLS on port 443 only.
listener::SnifferMatcherPtr tproxy_fallback_sniffer() {
  auto fallback = common::default_sniffer_config();
  fallback.enable = true;
  fallback.tls_ports = {443};
  fallback.http_ports.clear();
  return std::make_shared<const listener::SnifferMatcher>(listener::build_sniffer_matcher(std::move(fallback)));
}

// Step 14: every entry in configuration order, in one pass. `list` is the
// listener list; bound ports are written into it.
asio::awaitable<StartResult> start_listeners(const config::RuntimeConfig& config, const config::RunRecords& rec,
                                             const RunLoopServices& s, const asio::any_io_executor& ex,
                                             std::vector<config::ListenerConfig>& list) {
  // Built once; listeners get it only when sniffing is on.
  auto shared = std::make_shared<const listener::SnifferMatcher>(listener::build_sniffer_matcher(config.sniffer));
  const listener::SnifferMatcherPtr sniffer = shared->settings.enable ? shared : nullptr;
  listener::AuthenticatorPtr auth;
  if (config.inbound_auth.users && !config.inbound_auth.users->empty())
    auth = std::make_shared<const config::InboundAuthSettings>(config.inbound_auth);

  for (auto& entry : list) {
    auto ip = common::parse_ip_addr(entry.listen);
    if (!ip)
      co_return abort_with(
          fmt::format("listener '{}': invalid bind address '{}': {}", entry.name, entry.listen, ip.error()));
    if (std::holds_alternative<config::ShadowsocksListener>(entry.kind)) {
      VESK_WARN(kRunLoopTarget, "listener '{}': shadowsocks requires feature 'listener-shadowsocks'", entry.name);
      continue;
    }
    const common::SocketAddr addr{*ip, entry.port};
    auto bound = s.bind_tcp(ex, addr);
    if (!bound) {
      VESK_ERROR(kRunLoopTarget, "listener '{}': bind {} failed: {}", entry.name, addr, bound.error().message());
      continue;
    }
    boost::system::error_code ec;
    const auto local = bound->local_endpoint(ec);
    if (!ec) entry.port = local.port();
    const common::SocketAddr bound_addr{*ip, entry.port};

    if (const auto* tp = std::get_if<config::TproxyListener>(&entry.kind)) {
      listener::SnifferMatcherPtr chosen;
      if (tp->tproxy_sni) {  // the deprecated per-listener switch
        VESK_WARN(kRunLoopTarget,
                  "`enable_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as "
                  "`sniffer.enable: true, sniff.TLS.ports: [443]` for this release. Will be removed in a future "
                  "version.");
        chosen = tproxy_fallback_sniffer();
      }
      if (sniffer) chosen = sniffer;
      listener::TProxySettings settings{
          .name = entry.name,
          .bind_address = bound_addr,
          .firewall = tp->firewall,
          .udp = tp->udp,
          .tproxy_sni = chosen != nullptr,
          .max_connections = entry.max_connections,
          .routing_mark = std::nullopt,
      };
      auto tproxy = std::make_shared<listener::TProxyListener>(std::move(settings), rec.tunnel, chosen);
      auto prepare = s.prepare_tproxy(tproxy);
      auto prepared = co_await std::move(prepare);
      if (!prepared) {
        VESK_ERROR(kRunLoopTarget, "listener '{}': setup failed: {}", entry.name, prepared.error());
        continue;  // the bound socket closes here
      }
      start_task(ex, "tproxy listener", s.tproxy_listener(std::move(tproxy), listener::make_tcp_acceptor(std::move(*bound))),
                 "transparent proxy listener task failed");
      continue;
    }

    // mixed, http and socks5 are all served by the mixed listener.
    listener::InboundListener l{
        .name = entry.name,
        .listener = listener::make_tcp_acceptor(std::move(*bound)),
        .bind_address = bound_addr,
        .tunnel = rec.tunnel,
        .sniffer = sniffer,
        .authenticator = auth,
        .max_connections = entry.max_connections,
    };
    start_task(ex, "mixed listener", s.mixed_listener(std::move(l)), "mixed listener task failed");
  }
  co_return StartResult{};
}

}  // namespace

asio::awaitable<StartResult> run_loop(config::RuntimeConfig config, RunLoopInputs in, RunLoopServices s) {
  const auto ex = co_await asio::this_coro::executor;

  // 1. Configuration records.
  config::RunRecords rec;
  rec.config_path = in.config_path;
  // The editable copy is the one the control API and the write-back read;
  // the run loop's own needs no rule list, the bulk of a large
  // configuration, so the list moves over instead of being copied.
  auto rule_lines = std::exchange(config.raw.rules, std::nullopt);
  rec.editable = std::make_shared<config::EditableRawConfig>(config.raw);
  rec.editable->raw.rules = std::move(rule_lines);
  rec.proxy_providers =
      std::make_shared<config::ProxyProviderTable>(config.proxy_providers ? *config.proxy_providers
                                                                          : config::ProxyProviders{});
  rec.rule_providers = std::make_shared<config::RuleProviderRefreshState>();
  rec.rule_providers->providers = config.rule_providers;

  // 2. Host-resolver hook.
  if (config.dns.enabled && config.dns.resolver)
    s.set_host_resolver(
        std::make_shared<dns::DnsHostResolverHook>(config.dns.resolver, config.dns.proxy_server_resolver));
  else
    s.clear_host_resolver();

  // 3. Tunnel, around a resolver slot that reloads swap; beside it the
  // DNS resolver itself, for the control API and the refreshers.
  rec.dns_resolver = std::make_shared<dns::DnsResolverSlot>(config.dns.resolver);
  tunnel::TunnelOptions options;
  options.resolver = std::make_shared<tunnel::ResolverSlot>();
  if (config.dns.resolver) options.resolver->store(tunnel::make_dns_tunnel_resolver(config.dns.resolver));
  rec.tunnel = s.create_tunnel(std::move(options));
  // Before any connection is recorded.
  if (!config.controller.external_controller) rec.tunnel->statistics()->enter_headless_mode();

  // 4. Dialer registry.
  rec.dialer_registry = config.proxy_provider_slot;
  if (!rec.tunnel->set_dialer_registry(rec.dialer_registry))
    VESK_WARN(kRunLoopTarget,
              "dialer registry already installed — the new handle will never be published; provider-sourced "
              "`dialer-proxy` nodes built on it will fail every dial");

  // 5. Mode and routing; the swap publishes the registry into the cell.
  rec.tunnel->set_mode(config.mode);
  rec.tunnel->update_routing(
      std::make_shared<const common::OutboundRegistry>(std::move(config.parser_context.registry)),
      std::move(config.parser_context.rules), config.rule_provider_slot);

  // 6. UDP NAT sweeper, on a weak reference.
  start_task(ex, "udp nat sweeper",
             s.udp_nat_sweeper(std::weak_ptr<tunnel::UdpNatTable>(rec.tunnel->udp_nat()), tunnel::kUdpNatSweepInterval,
                               tunnel::kUdpNatIdleTimeout),
             "UDP NAT sweeper failed");

  // 7. Group health checks.
  const auto specs = config.raw.proxy_groups ? config::group_health_check_specs(*config.raw.proxy_groups)
                                             : std::vector<tunnel::GroupHealthCheckSpec>{};
  s.start_health_checks(rec.tunnel, specs, ex);

  // 8. DNS server.
  rec.dns_server = std::make_shared<config::DnsServerSlot>();
  if (config.dns.listen) {
    const common::SocketAddr listen = *config.dns.listen;
    auto bound = s.bind_dns_server(dns::new_dns_server(listen, config.dns.resolver), ex);
    if (!bound) co_return abort_with(fmt::format("dns.listen {}: {}", listen, bound.error().message()));
    auto serve = common::runtime_tasks(ex).spawn("dns server", s.serve_udp(*bound), kRunLoopTarget, "DNS server task failed");
    std::lock_guard lock(rec.dns_server->mutex);
    rec.dns_server->server.emplace(listen, std::move(serve), std::move(*bound));
  }

  // 9. Provider refresh tasks.
  rec.rule_refresh = std::make_shared<config::ProviderRefreshTasks>();
  s.spawn_rule_provider_refresh_tasks(*rec.rule_refresh, rec.rule_providers, ex);
  rec.proxy_refresh = std::make_shared<config::ProviderRefreshTasks>();
  s.spawn_proxy_provider_refresh_tasks(*rec.proxy_refresh, rec.proxy_providers, config.raw.proxy_providers, ex);

  // 10. Deferred first fetches: one exchange per provider, so a flag that
  // is already clear starts nothing.
  for (auto& [name, provider] : rec.proxy_providers->load())
    if (provider->download_proxy_unresolved().exchange(false))
      start_task(ex, "provider fetch", deferred_provider_fetch(s.initial_proxy_provider_fetch, provider),
                 "deferred provider fetch failed");

  // 11. Subscription refresher.
  start_task(ex, "subscriptions", s.subscription_refresher(rec), "subscription refresher failed");

  // 12, 13. Geodata, in the home directory the configuration was built with.
  start_task(ex, "geodata fetch", s.geodata_startup_fetch(rec, config.geodata, in.home_dir),
             "geodata start-up fetch failed");
  if (config.geodata.auto_update)
    start_task(ex, "geodata updater", s.geodata_auto_updater(rec, config.geodata, in.home_dir),
               "geodata auto-updater failed");

  // 14. Listeners.
  std::vector<config::ListenerConfig> listener_list = config.listeners;
  auto started = start_listeners(config, rec, s, ex, listener_list);
  if (auto ok = co_await std::move(started); !ok) co_return ok;

  // 15. Control API.
  if (const auto& address = config.controller.external_controller) {
    const auto& ui = config.controller.external_ui;
    if (const auto& url = config.controller.external_ui_url; url && ui) {
      std::error_code ec;
      if (!fs::exists(*ui, ec))
        VESK_WARN(kRunLoopTarget,
                  "external-ui-url ({}) is set but auto-download is unavailable in this build; download and "
                  "extract the UI into {} manually",
                  common::redact_url(*url), ui->string());
    }
    ControlApiInputs api{
        .records = rec,
        .secret = config.controller.secret,
        .log_sender = in.log_sender,
        .listeners = listener_list,
        .external_ui = ui,
        .external_controller = *address,
        .home_dir = in.home_dir,
    };
    auto bound = s.bind_tcp(ex, *address);
    if (!bound) co_return abort_with(fmt::format("external-controller {}: {}", *address, bound.error().message()));
    start_task(ex, "control api", s.serve_api(std::move(*bound), std::move(api)), "control API task failed");
  }

  // 16. TUN: the binding guard goes to the listener; what is left stays
  // here until the run loop ends.
  if (config.tun.enable) {
    auto tun = s.start_tun(TunStartInputs{rec, config.tun, in.binding});
    co_await std::move(tun);
  }

  // 17.
  if (in.startup_hook)
    if (auto ok = (*in.startup_hook)(); !ok) co_return ok;

  // 18. Building the configuration freed far more than it keeps (a large
  // rule list most of all); the allocator keeps such pages unless told.
  settle_allocator_after_start_up();
  VESK_INFO(kRunLoopTarget, "vesk is running");

  // 19.
  auto wait = s.wait_for_stop(std::move(in.stop_receiver));
  if (auto stopped = co_await std::move(wait); !stopped) co_return stopped;

  // 20. The records go with this frame; nothing is awaited.
  VESK_INFO(kRunLoopTarget, "Shutting down...");
  co_return StartResult{};
}

asio::awaitable<StartResult> wait_for_stop(std::optional<ServiceStopReceiver> stop) {
  if (stop) {
    auto recv = stop->recv();
    auto message = co_await std::move(recv);
    if (!message) co_return abort_with("service shutdown channel closed");
    co_return StartResult{};
  }
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return abort_with(fmt::format("registering signal handler failed: {}", ec.message()));
  auto signalled = signals.async_wait(asio::use_awaitable);
  co_await std::move(signalled);
  co_return StartResult{};
}

asio::awaitable<StartResult> run_loop(config::RuntimeConfig config, RunLoopInputs in) {
  return run_loop(std::move(config), std::move(in), default_run_loop_services());
}

}  // namespace vesk::app
