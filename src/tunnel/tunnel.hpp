// Tunnel: the routing core every inbound connection passes through. It
// normalises a connection's metadata, picks its outbound by mode and rules,
// registers it in the connection table, and holds the current routing
// snapshot, resolver, mode, TUN listener and UDP session table.
//
// Locking: resolver, mode, routing, tcp_generation and tun_listener have one
// reader-writer lock each, held only to copy or store one value and never
// across a suspension. The only nesting is the cold reload's: tcp_generation,
// then routing (then the dialer-registry cell's own lock), then mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/async/watch.hpp"
#include "common/metadata.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"
#include "common/short_text.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "rules/rule.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/neighbours.hpp"
#include "tunnel/routing_state.hpp"
#include "tunnel/statistics.hpp"
#include "tunnel/tun_listener_handle.hpp"
#include "tunnel/udp_nat.hpp"

namespace vesk::tunnel {

// RuleMatch: the routing decision for one connection. Holds its snapshot so
// the outbound (and its registry) outlives a swap for as long as the
// connection runs.
struct RuleMatch {
  // The matched rule's type name, or "Final", "Global", "Direct".
  common::ShortText rule;
  // The matched rule's payload; empty for the labels.
  common::ShortText payload;
  common::OutboundProxyPtr outbound;
  RoutingStatePtr routing;
};

// RuleTarget: what rule evaluation found: the rule's type, the target name
// it names and its payload text (borrowed for the call).
struct RuleTarget {
  rules::RuleType rule_type;
  std::string_view target;
  std::string_view payload;
};

struct TunnelOptions {
  // Shared with whoever replaces the resolver; a fresh empty slot when null.
  ResolverSlotPtr resolver;
  // A fresh Statistics when null.
  StatisticsPtr statistics;
  // The initial snapshot; an empty one (no rules, empty registry) when null.
  RoutingStatePtr routing;
  // common::lookup_process_for_metadata when empty.
  ProcessLookup process_lookup;
  // Settings of the tunnel's own DIRECT outbound.
  proxy::DirectOptions direct;
};

struct ColdReloadResult {
  // Connections closed by the reload.
  std::size_t closed = 0;
  // The snapshot the reload replaced; release it outside any lock.
  RoutingStatePtr previous;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // create: mode Rule, generation 0, no TUN listener, dialer-registry slot
  // unset, rules_need_ip false, and the tunnel's own DIRECT and REJECT.
  static std::shared_ptr<Tunnel> create(TunnelOptions options = {});

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // --- Accessors -------------------------------------------------------
  TunnelResolverPtr current_resolver() const { return resolver_->load(); }
  const ResolverSlotPtr& resolver_slot() const noexcept { return resolver_; }
  common::Mode current_mode() const;
  // set_mode stores the mode, then (unlocked) logs "Tunnel mode set to {}".
  void set_mode(common::Mode mode);
  RoutingStatePtr current_routing() const;
  const StatisticsPtr& statistics() const noexcept { return statistics_; }
  const UdpNatTablePtr& udp_nat() const noexcept { return udp_nat_; }
  const common::OutboundProxyPtr& direct() const noexcept { return direct_; }
  const common::OutboundProxyPtr& reject() const noexcept { return reject_; }
  bool rules_need_ip() const noexcept { return rules_need_ip_.load(std::memory_order_acquire); }

  // subscribe_udp_flush: a receiver that reports one change each time the
  // UDP flows' outbound connections must be dropped and dialled anew (every
  // routing swap, hence every reload and edit).
  common::watch::Receiver<std::uint64_t> subscribe_udp_flush() const { return udp_flush_.subscribe(); }
  // flush_udp_sessions signals such a change and returns how many
  // receivers were watching.
  std::size_t flush_udp_sessions() {
    udp_flush_.send_modify([](std::uint64_t& n) { ++n; });
    return udp_flush_.receiver_count();
  }

  // set_dialer_registry fills the dialer-registry slot (once; false, and
  // nothing changes, when it was filled before). Later swaps store their
  // registry into the cell.
  bool set_dialer_registry(common::DialerRegistryCellPtr cell);
  common::DialerRegistryCellPtr dialer_registry() const;

  // TUN listener slot.
  bool is_tun_listener_running() const;
  // replace_tun_listener stores `handle` (or empties the slot) and returns
  // what was there; the caller stops a returned handle.
  std::optional<TunListenerHandle> replace_tun_listener(std::optional<TunListenerHandle> handle);

  // --- Routing state ---------------------------------------------------
  // swap_routing_state installs `routing` (storing its registry into the
  // dialer-registry cell when that is set, and its needs-IP flag into
  // rules_need_ip), signals the UDP flush and returns the previous snapshot.
  RoutingStatePtr swap_routing_state(RoutingStatePtr routing);
  // install_routing swaps in a snapshot built beforehand, logs "Routing
  // configuration updated" and returns the old one for the caller to drop.
  // Open connections are kept.
  RoutingStatePtr install_routing(RoutingStatePtr routing);
  // update_routing builds a snapshot, installs it and drops the old one.
  void update_routing(common::OutboundRegistryPtr registry, RuleList rules,
                      common::DialerRegistryCellPtr registry_slot);
  // replace_rules compiles `rules` and swaps in a snapshot that keeps the
  // current one's registry and slot, so outbounds and group selections stay;
  // logs "Rules updated (needs_ip_resolution={}, needs_process_lookup={})".
  // Open connections and UDP flows keep their routes. Throws as
  // build_routing_state does, changing nothing.
  void replace_rules(RuleList rules);

  // --- Generation and registration ------------------------------------
  std::uint64_t tcp_generation() const;
  // new_connection_record registers a routed TCP connection, or refuses it
  // (debug "TCP routing setup invalidated by cold reload") when a cold
  // reload moved the generation since `generation` was read.
  std::optional<ConnectionGuard> new_connection_record(std::uint64_t generation, const common::Metadata& metadata,
                                                       const RuleMatch& match);
  // cold_reload: under the generation's write lock, as one unit for
  // connection set-up, increments the generation (at its maximum it throws
  // std::overflow_error "TCP generation exhausted" and changes nothing),
  // closes every connection, swaps in `routing` and, when given, stores
  // `mode`; "Tunnel mode set to {}" is logged once the lock is released.
  ColdReloadResult cold_reload(RoutingStatePtr routing, std::optional<common::Mode> mode);

  // --- Dispatch ------------------------------------------------------------
  // The coroutines borrow the tunnel: callers hold it through a shared_ptr
  // until they complete.

  // pre_handle_metadata normalises `metadata` (IP-literal hosts,
  // IPv4-mapped addresses, fake-IP reversal); true means: drop the
  // connection (an unmapped fake IP with no name to go by).
  bool pre_handle_metadata(common::Metadata& metadata) const;

  // route_by_mode decides by mode alone: Global to the registry's "GLOBAL"
  // (else DIRECT, labelled "Direct"), Direct to DIRECT, Rule by the rules,
  // on a copy enriched with the owning process when some rule needs it.
  // `metadata` is not changed.
  boost::asio::awaitable<RuleMatch> route_by_mode(const common::Metadata& metadata) const;

  // match_connection: in mode Rule, pre-evaluates the rules and looks up the
  // owning process and resolves the host only when a rule reached in order
  // needs them; a resolved address is stored into `metadata` (the process
  // fields are not). Other modes are route_by_mode's.
  boost::asio::awaitable<RuleMatch> match_connection(common::Metadata& metadata) const;

  // resolve_rule_target turns what rule evaluation found into the outbound
  // and counts the rule hit; no match is "Final" to DIRECT, uncounted.
  RuleMatch resolve_rule_target(const RoutingStatePtr& routing, std::optional<RuleTarget> found) const;

  // health_tasks: the table of group health-check loops (start_health_checks).
  HealthCheckTasks& health_tasks() noexcept { return health_tasks_; }

 private:
  explicit Tunnel(TunnelOptions options);

  // match_by_rules: match_rules over `routing`, then resolve_rule_target.
  RuleMatch match_by_rules(const RoutingStatePtr& routing, const common::Metadata& metadata) const;

  ResolverSlotPtr resolver_;
  common::OutboundProxyPtr direct_;
  common::OutboundProxyPtr reject_;
  UdpNatTablePtr udp_nat_;
  StatisticsPtr statistics_;
  ProcessLookup process_lookup_;

  mutable std::shared_mutex mode_mutex_;
  common::Mode mode_ = common::Mode::Rule;

  mutable std::shared_mutex routing_mutex_;
  RoutingStatePtr routing_;

  mutable std::shared_mutex generation_mutex_;
  std::uint64_t tcp_generation_ = 0;

  mutable std::shared_mutex tun_listener_mutex_;
  std::optional<TunListenerHandle> tun_listener_;

  // The running group health-check loops; only start_health_checks
  // touches it (under the table's own mutex).
  HealthCheckTasks health_tasks_;

  mutable std::mutex dialer_registry_mutex_;
  common::DialerRegistryCellPtr dialer_registry_;

  std::atomic<bool> rules_need_ip_{false};

  common::watch::Sender<std::uint64_t> udp_flush_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// routed_connection_line: "{} --> {} match {}({}) using {}" (source as an
// address and port, or ":" and the port; destination; rule; payload;
// outbound name), the destination escaped for the log. Logged at info by
// every TCP path once the RuleMatch is known.
std::string routed_connection_line(const common::Metadata& metadata, const RuleMatch& match);

// unwrap_chain_has_type: whether `outbound`, or an inner outbound reached by
// unwrap (without touch), has kind `wanted`; gives up with false after 16
// outbounds, logging at debug.
bool unwrap_chain_has_type(const common::Metadata& metadata, const common::OutboundProxyPtr& outbound,
                           common::AdapterType wanted);

}  // namespace vesk::tunnel
