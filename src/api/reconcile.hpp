// Bringing the parts of the running system that a reload or an edit does not
// rebuild in line with the new document: the stored document, the group
// health checks, the resolver seen by dials and the host-resolver hook, the
// local DNS server (resolver and socket), the TUN listener and the proxy
// providers' fetches and refresh tasks. Nothing here fails to its caller:
// problems are logged, and a TUN listener that cannot start is rolled back by
// setting "enable" to false in the stored document's "tun" section.
//
// Callers hold config::config_update_lock() throughout. The locks taken
// here (the stored document's, the resolver slots', the DNS server slot's,
// the tunnel's TUN slot) are held only briefly and never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound_iface.hpp"
#include "config/dns_build.hpp"
#include "config/proxy_provider.hpp"
#include "config/raw_config.hpp"
#include "config/run_records.hpp"
#include "config/tun_config.hpp"
#include "listener/ready_notifier.hpp"
#include "dns/resolver.hpp"
#include "tunnel/tun_listener_handle.hpp"

namespace vesk::api {

// NewResolver: a rebuilt resolver with the DNS settings it serves under.
// `listen` is a common::SocketAddr (the type config::DnsConfig carries).
// `proxy_server_resolver` backs the host-resolver hook when set.
struct NewResolver {
  dns::ResolverPtr resolver{};
  bool dns_enabled = false;
  std::optional<common::SocketAddr> listen{};
  dns::ResolverPtr proxy_server_resolver{};
};
// The DNS settings of a configuration build, as install_resolver takes them.
NewResolver new_resolver_of(const config::DnsConfig& dns);

// DnsOutcome: nullopt keeps the running resolver, DNS server and socket.
using DnsOutcome = std::optional<NewResolver>;

// EarlyBinding: the outbound-interface binding made before a TUN listener
// with global auto-route (re)starts. `changed`: the bound interface differs
// from the one in force before (or none was).
struct EarlyBinding {
  std::optional<common::OutboundIfaceGuard> guard;
  bool changed = false;
};

// InstallGlobalRouteFn: the TUN stack's install_global_route, given the
// configured outbound interface (none: detect the physical one); returns the
// binding guard of the interface it bound.
using InstallGlobalRouteFn =
    std::function<std::expected<common::OutboundIfaceGuard, std::string>(std::optional<std::string> iface)>;
// The function bind_outbound_interface_early calls; until the TUN stack
// provides one it fails with "global auto-route is not available in this
// build". Tests put a fake in; returns the previous one.
InstallGlobalRouteFn set_install_global_route(InstallGlobalRouteFn fn);

// bind_outbound_interface_early: only for a document whose "tun" has
// "enable" true and "auto-route" "global"; otherwise no guard, unchanged.
// A failure of the route install logs at debug and returns no guard. One
// function for start-up and reload.
EarlyBinding bind_outbound_interface_early(const config::RawConfig& document);

// DnsHandles: what the DNS part works on; from the control API's state or
// from the run loop's records (the refreshers).
struct DnsHandles {
  tunnel::TunnelPtr tunnel;
  std::shared_ptr<dns::DnsResolverSlot> resolver;
  config::DnsServerSlotPtr dns_server;
};
DnsHandles dns_handles(const ApiState& state);
DnsHandles dns_handles(const config::RunRecords& records);

// install_resolver stores the resolver in the tunnel's slot and the DNS
// resolver slot, installs (DNS enabled) or removes the host-resolver hook,
// and hands it to a running DNS server. No wait; repeating it is harmless.
void install_resolver(const DnsHandles& handles, const NewResolver& settings);
void install_resolver(ApiState& state, const NewResolver& settings);

// reconcile_dns_listener: install_resolver, then keep the DNS server's
// socket (hot swap), bind a new one before stopping the old, keep the old
// one with the new resolver when the bind fails, or stop the server.
boost::asio::awaitable<void> reconcile_dns_listener(DnsHandles handles, NewResolver settings);

// ---- TUN listener ---------------------------------------------------------

inline constexpr std::string_view kTunAdapterName = "vesk-tun";
// How long a started TUN listener has to report readiness.
inline constexpr std::chrono::seconds kTunReadyTimeout{300};

// TunLimits: the time limits of a TUN start and stop; tests shorten them.
struct TunLimits {
  std::chrono::steady_clock::duration ready_timeout = kTunReadyTimeout;
  std::chrono::steady_clock::duration teardown_timeout = tunnel::kTunTeardownTimeout;
};

// TunReady: what a TUN listener reports once its device is up.
struct TunReady {};

// TunListenerStart: what a TUN listener starts with. It sends exactly one
// message through `ready_notifier` (ready, or the failure text) and keeps
// `guard`, the outbound-interface binding, in force while it runs.
struct TunListenerStart {
  config::TunConfig config;
  std::string adapter_name;
  tunnel::TunnelPtr tunnel;
  std::optional<common::OutboundIfaceGuard> guard;
  listener::ReadyNotifier<TunReady> ready_notifier;
};

// RunTunListenerFn: starts the TUN stack's listener task on `executor` and
// returns its handle (the task, through which it is aborted and awaited, and
// its core's teardown event). Until the TUN stack provides one, the listener
// reports the failure "the TUN device is not available in this build".
using RunTunListenerFn =
    std::function<tunnel::TunListenerHandle(TunListenerStart start, const boost::asio::any_io_executor& executor)>;
// Replaces the function start_tun_listener calls; returns the previous one.
RunTunListenerFn set_run_tun_listener(RunTunListenerFn fn);

// TunStartResult: the handle of a listener that reported ready, no handle
// (the document's TUN is off), or the error text.
using TunStartResult = std::expected<std::optional<tunnel::TunListenerHandle>, std::string>;

// start_tun_listener builds the TUN settings from the document's "tun" and
// "max-connections" ("tun config parse error: {}"), starts the listener with
// `guard` and waits for its one message at most `ready_timeout`. A failure,
// a notifier dropped unsent or the time-out is logged at error, the task is
// aborted (its guard goes with it) and the text returned.
boost::asio::awaitable<TunStartResult> start_tun_listener(config::RawConfig document, tunnel::TunnelPtr tunnel,
                                                          std::optional<common::OutboundIfaceGuard> guard,
                                                          std::chrono::steady_clock::duration ready_timeout =
                                                              kTunReadyTimeout);

// clear_tun_listener empties the tunnel's TUN slot and stops what it held
// (info "TUN listener stopped").
boost::asio::awaitable<void> clear_tun_listener(tunnel::TunnelPtr tunnel,
                                                std::chrono::steady_clock::duration teardown_timeout =
                                                    tunnel::kTunTeardownTimeout);

// store_tun_listener puts `handle` in the slot; an older handle found there
// is stopped (info "abandoned previous TUN listener").
boost::asio::awaitable<void> store_tun_listener(tunnel::TunnelPtr tunnel, tunnel::TunListenerHandle handle,
                                                std::chrono::steady_clock::duration teardown_timeout =
                                                    tunnel::kTunTeardownTimeout);

// BindingChangeCounts: what close_sessions_on_binding_change closed.
struct BindingChangeCounts {
  std::size_t tcp = 0;
  std::size_t udp = 0;
  std::size_t dns = 0;
  std::size_t adapters = 0;
};

// close_sessions_on_binding_change: when the outbound-interface binding
// changed, resets every outbound (providers' nodes, the registry, group
// members; each once), closes the current resolver's pooled upstream
// connections, every TCP connection unless `connections_closed`, and every
// UDP session, and logs the counts; nothing when `changed` is false.
std::optional<BindingChangeCounts> close_sessions_on_binding_change(ApiState& state, bool changed,
                                                                    bool connections_closed);

// ---- Reconciliation ----------------------------------------------------------

// reconcile_dns_and_tun, in order: the stored document replaced (the TUN
// states and whether the TUN settings changed read from both documents),
// the health checks, and with a new resolver install_resolver and the DNS
// server's hot swap, rebind, keep or stop; then the TUN listener started,
// stopped or restarted (also when the IPv4 fake-IP range changed while it
// runs), a failed start rolled back; last the early binding dropped unless a
// started listener took it. `old_resolver` is the resolver in force before
// the commit; `connections_closed` is true when the caller closed every
// tracked TCP connection (a cold reload).
boost::asio::awaitable<void> reconcile_dns_and_tun(ApiState& state, config::RawConfig new_document, DnsOutcome dns,
                                                   EarlyBinding binding, dns::ResolverPtr old_resolver,
                                                   bool connections_closed, TunLimits limits = {});

// reconcile_provider_refresh_tasks brings the proxy-provider table, first
// fetches and periodic refresh tasks in line with `rebuilt` (the rebuild's
// proxy providers by name). Starts tasks on `executor`; never waits.
void reconcile_provider_refresh_tasks(ApiState& state, const config::ProxyProviders& rebuilt, bool strict,
                                      const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                                      const boost::asio::any_io_executor& executor);

// deferred_proxy_provider_fetch: one refresh of a kept provider whose first
// fetch was pending; a failure warns "proxy-provider '{}': deferred fetch
// failed: {}" and leaves its node list as it was.
boost::asio::awaitable<void> deferred_proxy_provider_fetch(config::ProxyProviderPtr provider);

}  // namespace vesk::api
