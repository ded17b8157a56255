/*
 * Brings the running process in line with a configuration document that has just been committed.
 * reconcile_dns_and_tun drives it in a fixed order: the stored document is replaced, health checks
 * start, the new DNS resolver goes in, and then the TUN listener is started, restarted, stopped or
 * left alone. The DNS step comes before the TUN step because a moved fake-IP range forces a TUN
 * restart. Failed binds and starts are logged rather than returned, and a failed TUN start
 * switches TUN off in the stored document. Slots shared with other tasks are changed under their
 * mutex, while stopping and joining old tasks happens outside it.
 */
#include "api/reconcile.hpp"

#include "common/asio_frame_warning.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/oneshot.hpp"
#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "common/async/timeout.hpp"
#include "common/host_resolver_hook.hpp"
#include "common/log.hpp"
#include "config/health_check_specs.hpp"
#include "config/proxy_provider_load.hpp"
#include "dns/dns_host_resolver_hook.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream_client.hpp"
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

// Until a hook is set, the default returns an error, which bind_outbound_interface_early turns
// into "no early binding" rather than a refused change.
InstallGlobalRouteFn& install_global_route_slot() {
  static InstallGlobalRouteFn fn = [](std::optional<std::string>)
      -> std::expected<common::OutboundIfaceGuard, std::string> {
    return std::unexpected(std::string("global auto-route is not available in this build"));
  };
  return fn;
}

// The hook is copied under the lock and called after it is released, so a slow hook holds up
// nobody and a hook may itself call set_install_global_route. A call already under way keeps using
// its copy after a replacement.
std::expected<common::OutboundIfaceGuard, std::string> install_global_route(std::optional<std::string> iface) {
  InstallGlobalRouteFn fn;
  {
    std::lock_guard lock(install_global_route_mutex());
    fn = install_global_route_slot();
  }
  return fn(std::move(iface));
}

// auto_route holds a variant: only the string alternative with exactly the text "global" counts.
// Any other alternative or spelling gives false, as does a missing or disabled TUN section.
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

// The swap leaves the replaced hook in the parameter, which is returned so the caller can put it
// back later.
InstallGlobalRouteFn set_install_global_route(InstallGlobalRouteFn fn) {
  std::lock_guard lock(install_global_route_mutex());
  std::swap(install_global_route_slot(), fn);
  return fn;
}

// Returns the guard that keeps the new binding in force, plus whether the interface differs from
// the one bound before. An empty result covers both "not asked for" and "could not bind"; the
// caller goes on in either case.
EarlyBinding bind_outbound_interface_early(const config::RawConfig& document) {
  if (!wants_global_route(document)) return {};
  // Has to be read before the install below, which replaces the binding; read afterwards, it could
  // not show a change.
  const auto before = common::outbound_iface_binding();
  std::optional<std::string> iface = document.tun->outbound_interface;
  // An empty interface name means the same as none given, so the hook sees nullopt in both cases.
  if (iface && iface->empty()) iface.reset();
  auto installed = install_global_route(std::move(iface));
  if (!installed) {
    VESK_DEBUG(kReconcileTarget,
               "early outbound-interface binding failed ({}); the TUN listener retries before installing routes",
               installed.error());
    return {};
  }
  // Having no earlier binding counts as a change. With "eth0" before, installing "eth0" gives
  // false and "wlan0" gives true.
  const bool changed = !before || *before != installed->name();
  return EarlyBinding{.guard = std::move(*installed), .changed = changed};
}

DnsHandles dns_handles(const ApiState& state) {
  return DnsHandles{.tunnel = state.tunnel, .resolver = state.resolver, .dns_server = state.dns_server};
}

DnsHandles dns_handles(const config::RunRecords& records) {
  return DnsHandles{.tunnel = records.tunnel, .resolver = records.dns_resolver, .dns_server = records.dns_server};
}

// Puts one resolver into each place that resolves names: the tunnel's slot, the shared resolver
// cell, the process-wide host hook and a running DNS server. Null handles are skipped, and a null
// resolver is stored as such, which empties the slots. It locks the DNS server slot itself, so
// call it without holding that mutex.
void install_resolver(const DnsHandles& handles, const NewResolver& settings) {
  if (handles.tunnel)
    (void)handles.tunnel->resolver_slot()->store(
        settings.resolver ? tunnel::make_dns_tunnel_resolver(settings.resolver) : nullptr);
  if (handles.resolver) (void)handles.resolver->store(settings.resolver);
  // With DNS off the hook is cleared, not left as it was; otherwise host lookups would go on
  // through the previous configuration's resolver.
  if (settings.dns_enabled && settings.resolver)
    common::set_host_resolver(
        std::make_shared<dns::DnsHostResolverHook>(settings.resolver, settings.proxy_server_resolver));
  else
    common::clear_host_resolver();
  // The lock keeps the record from being taken out by a concurrent rebind or stop. Storing into
  // the server's own resolver cell changes its answers without touching its socket.
  if (handles.dns_server) {
    std::lock_guard lock(handles.dns_server->mutex);
    if (auto& running = handles.dns_server->server) (void)running->server.resolver->store(settings.resolver);
  }
}

void install_resolver(ApiState& state, const NewResolver& settings) { install_resolver(dns_handles(state), settings); }

namespace {

// stop_dns_server aborts a taken serve task and waits for its end.
asio::awaitable<void> stop_dns_server(common::TaskGroup::Child serve) {
  if (serve.is_empty()) co_return;
  serve.abort();
  auto joining = serve.join();
  (void)co_await std::move(joining);
}

// take_serve_task empties the slot and hands back the serve task (the
// record's destructor would only abort it; the caller also waits for it).
common::TaskGroup::Child take_serve_task(config::DnsServerSlot& slot) {
  // Call with the slot's mutex held, and join the returned task after releasing it. An empty slot
  // gives an empty child, which stop_dns_server accepts.
  common::TaskGroup::Child serve;
  if (slot.server) {
    serve = std::move(slot.server->serve);
    slot.server.reset();
  }
  return serve;
}

// The DNS server after install_resolver: hot swap, rebind, keep or stop.
asio::awaitable<void> reconcile_dns_server(config::DnsServerSlotPtr slot, NewResolver settings) {
  if (!slot) co_return;
  const auto ex = co_await asio::this_coro::executor;
  // A listen address alone is not enough: with DNS disabled or no resolver, a running server is
  // stopped at the end of this function.
  const bool wants_server = settings.dns_enabled && settings.listen && settings.resolver;
  std::optional<common::SocketAddr> running;
  {
    std::lock_guard lock(slot->mutex);
    // A record whose serve task has finished does not count as running. The same address is then
    // bound afresh instead of being reported as hot-swapped.
    if (slot->server && !slot->server->serve.is_finished()) {
      running = slot->server->listen;
      // Nothing is stored here because install_resolver has already given this server the new
      // resolver; that is why it must run first.
      if (wants_server && *running == *settings.listen) {
        VESK_INFO(kReconcileTarget, "DNS resolver hot-swapped on unchanged listen socket");
        co_return;
      }
    }
  }

  bool bind_failed = false;
  if (wants_server) {
    const common::SocketAddr listen = *settings.listen;
    // Binding comes before the old server is stopped, so a failed bind leaves a listener that can
    // be kept.
    auto bound = dns::bind_dns_server_beside(dns::new_dns_server(listen, settings.resolver), ex, running);
    if (bound) {
      auto serve =
          common::runtime_tasks(ex).spawn("dns server", dns::serve_udp(*bound), kReconcileTarget, "DNS server task failed");
      common::TaskGroup::Child previous;
      {
        // Taking out the old record and putting in the new one under a single lock means no other
        // holder of the mutex sees an empty slot in between. The old task is stopped after the
        // lock is released, since that wait suspends.
        std::lock_guard lock(slot->mutex);
        previous = take_serve_task(*slot);
        slot->server.emplace(listen, std::move(serve), std::move(*bound));
      }
      auto stopping = stop_dns_server(std::move(previous));
      co_await std::move(stopping);
      co_return;
    }
    VESK_WARN(kReconcileTarget, "dns.listen {} bind failed after config reload: {}", listen, bound.error().message());
    bind_failed = true;
  }

  common::TaskGroup::Child previous;
  {
    std::lock_guard lock(slot->mutex);
    // The state is checked again because the mutex was free during the bind. If port 53 is being
    // served and the new port 5353 cannot be bound, the server stays on 53 but answers with the
    // new resolver. A finished server falls through and is removed.
    if (bind_failed && slot->server && !slot->server->serve.is_finished()) {
      VESK_WARN(kReconcileTarget, "dns.listen rebind failed; keeping existing listener on {}", slot->server->listen);
      (void)slot->server->server.resolver->store(settings.resolver);
      co_return;
    }
    previous = take_serve_task(*slot);
  }
  auto stopping = stop_dns_server(std::move(previous));
  co_await std::move(stopping);
}

// nullopt stands for both "no resolver" and "no IPv4 pool", so going from one to the other does
// not count as a moved range.
std::optional<common::IpNet> ipv4_fake_ip_range(const dns::ResolverPtr& resolver) {
  if (!resolver || !resolver->ipv4_pool()) return std::nullopt;
  return resolver->ipv4_pool()->range();
}

bool tun_enabled(const config::RawConfig& document) { return document.tun && document.tun->enable; }

// tun_changed: whether the built TUN settings of the two documents differ.
// Equal sections (unsupported keys included) need no build; a build that
// fails counts as a change.
bool tun_changed(const config::RawConfig& old_document, const config::RawConfig& new_document) {
  // max_connections is compared as well because build_tun_config takes it: a changed limit can
  // alter the listener while the tun section stays equal.
  if (old_document.tun == new_document.tun && old_document.max_connections == new_document.max_connections)
    return false;
  auto old_built = config::build_tun_config(old_document.tun, old_document.max_connections);
  auto new_built = config::build_tun_config(new_document.tun, new_document.max_connections);
  if (!old_built || !new_built) return true;
  return *old_built != *new_built;
}

// roll_back_tun leaves the stored document consistent with a TUN that is
// not running, so a later reload that asks for it tries again.
void roll_back_tun(config::EditableRawConfig& stored) {
  // The next reload then reads TUN as off in the document it replaces, so it takes the off-to-on
  // path even if its tun section equals the one that failed.
  std::unique_lock lock(stored.mutex);
  if (stored.raw.tun) stored.raw.tun->enable = false;
}

std::mutex& run_tun_listener_mutex() {
  static std::mutex m;
  return m;
}

// Answers through the notifier instead of dropping it, so start_tun_listener reports this text and
// not a lost readiness signal.
asio::awaitable<void> report_tun_unavailable(listener::ReadyNotifier<TunReady> ready) {
  ready.fail("the TUN device is not available in this build");
  co_return;
}

RunTunListenerFn& run_tun_listener_slot() {
  static RunTunListenerFn fn = [](TunListenerStart start, const asio::any_io_executor& ex) {
    auto body = report_tun_unavailable(std::move(start.ready_notifier));
    return tunnel::TunListenerHandle{.task = common::spawn(ex, std::move(body), "tun listener"), .core_gone = nullptr};
  };
  return fn;
}

// Copies the hook under the lock and calls it outside, as install_global_route does.
tunnel::TunListenerHandle run_tun_listener(TunListenerStart start, const asio::any_io_executor& ex) {
  RunTunListenerFn fn;
  {
    std::lock_guard lock(run_tun_listener_mutex());
    fn = run_tun_listener_slot();
  }
  return fn(std::move(start), ex);
}

// abort_tun_start ends a listener that did not get ready; its binding guard
// goes with its task.
asio::awaitable<void> abort_tun_start(tunnel::TunListenerHandle handle) {
  // abort only asks the task to end; the join makes sure it has ended before start_tun_listener
  // returns its error.
  handle.task.abort();
  auto joining = handle.task.join();
  (void)co_await std::move(joining);
}

// TunStartTexts: the log lines of one kind of TUN start in reconcile.
struct TunStartTexts {
  // A runtime format string: it must hold exactly the one placeholder for the error, as the
  // compiler does not check it.
  std::string_view failed;     // with the error text
  std::string_view no_handle;
  std::string_view started;
};
constexpr TunStartTexts kTunRestartTexts{
    .failed = "TUN listener failed to restart: {} (config rolled back)",
    .no_handle = "TUN listener restart returned no handle (config rolled back)",
    .started = "TUN listener restarted via config reload",
};
constexpr TunStartTexts kTunOnTexts{
    .failed = "TUN listener failed to start: {} (config rolled back)",
    .no_handle = "TUN listener spawn returned no handle on off\u2192on (config rolled back)",
    .started = "TUN listener started via config reload",
};

// start_and_store: clear the slot, start a listener for `document` and store
// it; a failed start rolls the stored document back. True when a listener
// was stored (it then holds the binding guard).
asio::awaitable<bool> start_and_store(ApiState& state, config::RawConfig document,
                                      std::optional<common::OutboundIfaceGuard> guard, const TunLimits& limits,
                                      const TunStartTexts& texts) {
  // The old listener is stopped before the new one starts, so the two do not overlap. The price is
  // that a failed start leaves no TUN running, which is why the stored document is rolled back.
  auto clearing = clear_tun_listener(state.tunnel, limits.teardown_timeout);
  co_await std::move(clearing);
  auto starting = start_tun_listener(std::move(document), state.tunnel, std::move(guard), limits.ready_timeout);
  TunStartResult started = co_await std::move(starting);
  // Two ways to have no listener: an error, or an empty optional when the built settings turn out
  // to be disabled. Both roll back and return false.
  if (!started || !*started) {
    if (!started)
      VESK_WARN(kReconcileTarget, "{}", fmt::format(fmt::runtime(texts.failed), started.error()));
    else
      VESK_WARN(kReconcileTarget, "{}", texts.no_handle);
    roll_back_tun(*state.raw_config);
    co_return false;
  }
  auto storing = store_tun_listener(state.tunnel, std::move(**started), limits.teardown_timeout);
  co_await std::move(storing);
  VESK_INFO(kReconcileTarget, "{}", texts.started);
  co_return true;
}

}  // namespace

// install_resolver must come first: the hot-swap path of reconcile_dns_server relies on the
// resolver being in place already. Without a server slot, the install is all that happens.
asio::awaitable<void> reconcile_dns_listener(DnsHandles handles, NewResolver settings) {
  install_resolver(handles, settings);
  auto reconciling = reconcile_dns_server(handles.dns_server, std::move(settings));
  co_await std::move(reconciling);
}

RunTunListenerFn set_run_tun_listener(RunTunListenerFn fn) {
  std::lock_guard lock(run_tun_listener_mutex());
  std::swap(run_tun_listener_slot(), fn);
  return fn;
}

// Has three results: an error, an empty optional when the built settings have TUN disabled, or the
// handle of a listener that has reported ready. The guard moves into the listener's start data, so
// on the disabled and parse-error paths it is released on return.
asio::awaitable<TunStartResult> start_tun_listener(config::RawConfig document, tunnel::TunnelPtr tunnel,
                                                   std::optional<common::OutboundIfaceGuard> guard,
                                                   std::chrono::steady_clock::duration ready_timeout) {
  auto built = config::build_tun_config(document.tun, document.max_connections);
  if (!built) co_return std::unexpected(fmt::format("tun config parse error: {}", built.error().message));
  if (!built->enable) co_return std::optional<tunnel::TunListenerHandle>{};

  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = common::oneshot::channel<listener::ReadyResult<TunReady>>();
  TunListenerStart start{
      .config = std::move(*built),
      .adapter_name = std::string(kTunAdapterName),
      .tunnel = std::move(tunnel),
      .guard = std::move(guard),
      .ready_notifier = {},
  };
  // The sending end has to be in place before the start data is moved into the listener; it is the
  // one way readiness gets back here.
  start = listener::with_ready_notifier(std::move(start), std::move(tx));
  tunnel::TunListenerHandle handle = run_tun_listener(std::move(start), ex);

  // The outcome is nested three deep, checked from the outside in: no value is a timeout, an empty
  // one means the sender went away without a word, and an inner error is the listener's own
  // failure text.
  auto waiting = common::with_timeout(ready_timeout, rx.recv());
  auto outcome = co_await std::move(waiting);
  std::string failure;
  if (!outcome) {
    // The cast drops fractions: a limit of 1500 ms is reported as 1 s, and one below a second as 0
    // s.
    failure = fmt::format("TUN listener startup timed out after {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(ready_timeout).count());
    VESK_ERROR(kReconcileTarget, "{}", failure);
  } else if (!*outcome) {
    failure = "TUN listener readiness signal dropped unexpectedly";
    VESK_ERROR(kReconcileTarget, "{}", failure);
  } else if (!**outcome) {
    failure = std::move((**outcome).error());
    VESK_ERROR(kReconcileTarget, "TUN listener failed to start: {} (check permissions / admin / CAP_NET_ADMIN)", failure);
  } else {
    co_return std::optional<tunnel::TunListenerHandle>(std::move(handle));
  }
  // All three failures end here. After a timeout the listener may still be starting, so it is
  // aborted and awaited rather than left to come up unowned.
  auto aborting = abort_tun_start(std::move(handle));
  co_await std::move(aborting);
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<void> clear_tun_listener(tunnel::TunnelPtr tunnel, std::chrono::steady_clock::duration teardown_timeout) {
  // The handle leaves the tunnel before the wait, so a second call meanwhile finds the slot empty
  // and returns at once.
  auto previous = tunnel->replace_tun_listener(std::nullopt);
  if (!previous) co_return;
  auto stopping = tunnel::stop_tun_listener(std::move(*previous), teardown_timeout);
  co_await std::move(stopping);
  VESK_INFO(kReconcileTarget, "TUN listener stopped");
}

asio::awaitable<void> store_tun_listener(tunnel::TunnelPtr tunnel, tunnel::TunListenerHandle handle,
                                         std::chrono::steady_clock::duration teardown_timeout) {
  // start_and_store has already cleared the slot, so a previous handle here is one stored during
  // its waits. It is stopped, not just dropped.
  auto previous = tunnel->replace_tun_listener(std::move(handle));
  if (previous) {
    auto stopping = tunnel::stop_tun_listener(std::move(*previous), teardown_timeout);
    co_await std::move(stopping);
    VESK_INFO(kReconcileTarget, "abandoned previous TUN listener");
  }
  VESK_INFO(kReconcileTarget, "TUN listener handle stored");
}

// Returns nullopt when the binding did not change, which differs from counts of zero.
// connections_closed says the caller has closed the TCP connections already; the tcp count then
// stays 0.
std::optional<BindingChangeCounts> close_sessions_on_binding_change(ApiState& state, bool changed,
                                                                    bool connections_closed) {
  if (!changed) return std::nullopt;
  BindingChangeCounts counts;

  // Every outbound once, by identity, groups' members included.
  std::unordered_set<const common::OutboundProxy*> seen;
  // A work list of owning pointers, copied while each provider's node lock is held, so the resets
  // below run without those locks.
  std::vector<common::OutboundProxyPtr> pending;
  if (state.proxy_providers)
    for (const auto& [name, provider] : state.proxy_providers->load()) {
      const auto& nodes = provider->nodes();
      if (!nodes) continue;
      std::shared_lock lock(nodes->mutex);
      pending.insert(pending.end(), nodes->proxies.begin(), nodes->proxies.end());
    }
  if (state.tunnel)
    if (const auto routing = state.tunnel->current_routing(); routing && routing->registry)
      for (const auto& [name, outbound] : *routing->registry) pending.push_back(outbound);
  while (!pending.empty()) {
    auto outbound = std::move(pending.back());
    pending.pop_back();
    // Skips nulls and anything already handled, which also ends the walk if groups contain each
    // other. A node listed by a provider and by two groups is queued three times but reset and
    // counted once.
    if (!outbound || !seen.insert(outbound.get()).second) continue;
    outbound->reset();
    ++counts.adapters;
    if (auto* group = outbound->as_group())
      if (auto members = group->members()) pending.insert(pending.end(), members->begin(), members->end());
  }

  if (const dns::ResolverPtr resolver = state.current_resolver()) {
    // One upstream client may serve the main, fallback and policy lists; tracking by address
    // closes and counts its pool once.
    std::unordered_set<const dns::UpstreamClient*> clients;
    auto close = [&](const dns::UpstreamClientPtr& client) {
      if (client && clients.insert(client.get()).second) counts.dns += dns::close_pooled_connections(*client);
    };
    for (const auto& client : resolver->main_upstreams()) close(client);
    if (const auto* fallback = resolver->fallback_upstreams())
      for (const auto& client : *fallback) close(client);
    if (const auto* policy = resolver->nameserver_policy())
      for (const auto& client : policy->all_clients) close(client);
  }

  if (state.tunnel) {
    if (!connections_closed) counts.tcp = state.tunnel->statistics()->close_all_connections();
    counts.udp = state.tunnel->udp_nat()->clear_on_binding_change();
    counts.udp += state.tunnel->flush_udp_sessions();
  }
  VESK_INFO(kReconcileTarget,
            "Outbound interface binding changed: closed {} TCP connections, {} UDP sessions, {} pooled DNS "
            "connections; reset sessions of {} adapters",
            counts.tcp, counts.udp, counts.dns, counts.adapters);
  return counts;
}

// old_resolver must be the one in force before this change, as the DNS step replaces the current
// one. Nothing is returned: a failed TUN start shows in the log and in the stored document's
// enable flag.
asio::awaitable<void> reconcile_dns_and_tun(ApiState& state, config::RawConfig new_document, DnsOutcome dns,
                                            EarlyBinding binding, dns::ResolverPtr old_resolver,
                                            bool connections_closed, TunLimits limits) {
  const auto ex = co_await asio::this_coro::executor;

  // 1. The stored document is replaced before anything can fail.
  const auto specs = new_document.proxy_groups ? config::group_health_check_specs(*new_document.proxy_groups)
                                               : std::vector<tunnel::GroupHealthCheckSpec>{};
  // Moved in, not copied: the TUN start below copies the stored document
  // back in the one case that needs it.
  const bool new_tun = tun_enabled(new_document);
  config::RawConfig old_document;
  {
    // The specs and new_tun were taken from new_document above because this moves its content
    // away.
    std::unique_lock lock(state.raw_config->mutex);
    old_document = std::exchange(state.raw_config->raw, std::move(new_document));
  }
  const bool old_tun = tun_enabled(old_document);
  bool changed_tun = false;
  // The new document now lives in the shared store, hence the lock for the comparison. It is
  // needed just for on-to-on; the other cases are decided by the two flags.
  if (old_tun && new_tun) {
    std::shared_lock lock(state.raw_config->mutex);
    changed_tun = tun_changed(old_document, state.raw_config->raw);
  }
  tunnel::start_health_checks(state.tunnel, specs, ex);

  // 2, 3. DNS, and whether the IPv4 fake-IP range moved.
  bool fake_ip_changed = false;
  if (dns) {
    const auto old_range = ipv4_fake_ip_range(old_resolver);
    auto reconciling = reconcile_dns_listener(dns_handles(state), *dns);
    co_await std::move(reconciling);
    fake_ip_changed = ipv4_fake_ip_range(dns->resolver) != old_range;
  }

  // 4. TUN.
  const bool had_guard = binding.guard.has_value();
  bool started = false;
  // Off to on starts a listener; on to on restarts it if its settings or the fake-IP range
  // changed, and otherwise leaves it running. On to off is the branch below, and off to off does
  // nothing.
  if (new_tun && (!old_tun || changed_tun || fake_ip_changed)) {
    config::RawConfig copy;
    {
      // The start gets its own copy because it suspends, and because a failure takes this same
      // mutex exclusively in roll_back_tun.
      std::shared_lock lock(state.raw_config->mutex);
      copy = state.raw_config->raw;
    }
    const TunStartTexts& texts = old_tun ? kTunRestartTexts : kTunOnTexts;
    auto starting = start_and_store(state, std::move(copy), std::move(binding.guard), limits, texts);
    started = co_await std::move(starting);
  } else if (old_tun && !new_tun) {
    auto clearing = clear_tun_listener(state.tunnel, limits.teardown_timeout);
    co_await std::move(clearing);
    VESK_INFO(kReconcileTarget, "TUN listener stopped via config reload");
  }
  // Runs after the start because only a stored listener keeps the new binding. After a failed
  // start the guard is gone, so existing sessions are left alone.
  if (started && had_guard) (void)close_sessions_on_binding_change(state, binding.changed, connections_closed);

  // 5. A guard no listener took restores the binding in force before.
  binding.guard.reset();
}

// Publishes the rebuilt table, starts the fetches it calls for and then respawns the periodic
// refresh tasks. Kept and new providers are told apart by object identity, not by name.
void reconcile_provider_refresh_tasks(ApiState& state, const config::ProxyProviders& rebuilt, bool strict,
                                      const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                                      const asio::any_io_executor& executor) {
  // store hands back the replaced table, which the loop needs to recognise providers that were
  // kept.
  const auto previous = state.proxy_providers->store(rebuilt);
  for (const auto& [name, provider] : rebuilt) {
    provider->set_strict(strict);
    // A kept provider outlives the groups that registered views on it; dropping expired views
    // stops them from piling up with each reload.
    provider->retain_member_views([](const config::ProviderMemberView& view) { return !view.members.expired(); });
    const auto old = previous.find(name);
    // With {a: P1} before and {a: P1, b: P2} now, a keeps its nodes and b gets an initial fetch.
    // Had a been rebuilt as P3, it would be fetched as well, despite the same name.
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

// Takes the provider by value so the spawned task keeps it alive even if a later reload drops it
// from the table. A failed fetch is logged and goes no further.
asio::awaitable<void> deferred_proxy_provider_fetch(config::ProxyProviderPtr provider) {
  auto op = config::refresh_proxy_provider(provider);
  auto fetched = co_await std::move(op);
  if (!fetched)
    VESK_WARN(kReconcileTarget, "proxy-provider '{}': deferred fetch failed: {}", provider->name(), fetched.error());
}

}  // namespace vesk::api
