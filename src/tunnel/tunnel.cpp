/*
 * Decides where connections go and keeps the state those decisions rest on. Metadata is normalised
 * by pre_handle_metadata, then match_connection or route_by_mode answers by mode or runs the rules
 * over one routing snapshot, and new_connection_record enters the result in the statistics.
 * Snapshots are replaced whole under routing_mutex_, so a decision in progress finishes on the one
 * it took. For a cold reload to catch a TCP connection being set up, its generation has to be read
 * before routing starts and handed to new_connection_record afterwards.
 */
#include "tunnel/tunnel.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "common/process_lookup.hpp"
#include "proxy/builtin/reject_adapter.hpp"
#include "rules/rule_eval.hpp"
#include "tunnel/target_check.hpp"

namespace vesk::tunnel {

namespace {

constexpr std::string_view kTunnelLogTarget = "vesk_tunnel::tunnel";
// The longest group chain unwrap_chain_has_type follows.
constexpr int kMaxUnwrapHops = 16;

}  // namespace

std::shared_ptr<Tunnel> Tunnel::create(TunnelOptions options) {
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(options)));
}

Tunnel::Tunnel(TunnelOptions options)
    : resolver_(options.resolver ? std::move(options.resolver) : std::make_shared<ResolverSlot>()),
      direct_(std::make_shared<common::PlainProxy>(
          std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, std::move(options.direct)))),
      reject_(std::make_shared<common::PlainProxy>(std::make_unique<proxy::RejectAdapter>(common::AdapterType::Reject))),
      udp_nat_(std::make_shared<UdpNatTable>()),
      statistics_(options.statistics ? std::move(options.statistics) : std::make_shared<Statistics>()),
      process_lookup_(options.process_lookup ? std::move(options.process_lookup) : ProcessLookup(
                                                                                    &common::lookup_process_for_metadata)),
      routing_(options.routing ? std::move(options.routing) : build_routing_state(nullptr, {}, nullptr)),
      udp_flush_(common::watch::channel<std::uint64_t>(0).first) {}

common::Mode Tunnel::current_mode() const {
  std::shared_lock lock(mode_mutex_);
  return mode_;
}

void Tunnel::set_mode(common::Mode mode) {
  {
    std::unique_lock lock(mode_mutex_);
    mode_ = mode;
  }
  VESK_INFO(kTunnelLogTarget, "Tunnel mode set to {}", mode);
}

RoutingStatePtr Tunnel::current_routing() const {
  std::shared_lock lock(routing_mutex_);
  return routing_;
}

bool Tunnel::set_dialer_registry(common::DialerRegistryCellPtr cell) {
  std::lock_guard lock(dialer_registry_mutex_);
  // The slot counts as filled only when it holds a non-null cell, so passing null returns true and
  // leaves it open for a later call.
  if (dialer_registry_) return false;
  dialer_registry_ = std::move(cell);
  return true;
}

common::DialerRegistryCellPtr Tunnel::dialer_registry() const {
  std::lock_guard lock(dialer_registry_mutex_);
  return dialer_registry_;
}

bool Tunnel::is_tun_listener_running() const {
  std::shared_lock lock(tun_listener_mutex_);
  // A task that ended by itself reads as not running although its handle stays in the slot until
  // replace_tun_listener takes it out.
  return tun_listener_ && !tun_listener_->task.is_detached() && !tun_listener_->task.is_finished();
}

std::optional<TunListenerHandle> Tunnel::replace_tun_listener(std::optional<TunListenerHandle> handle) {
  std::unique_lock lock(tun_listener_mutex_);
  // After the swap the parameter holds the old handle, so it leaves through the return value and
  // is not destroyed under the lock.
  tun_listener_.swap(handle);
  return handle;
}

RoutingStatePtr Tunnel::swap_routing_state(RoutingStatePtr routing) {
  // `routing` must not be null. The flag is read now because the swap below leaves the old
  // snapshot in this variable.
  const bool need_ip = routing_needs_ip(*routing);
  auto cell = dialer_registry();
  // Declared before the lock so that the registry the cell gives back is released after the
  // unlock; its destruction may run outbound destructors.
  common::OutboundRegistryPtr released;
  std::unique_lock lock(routing_mutex_);
  // The cell, the flag and the snapshot change under one lock, so two concurrent swaps cannot
  // leave the registry of one beside the rules of the other.
  if (cell) released = cell->store(routing->registry);
  rules_need_ip_.store(need_ip, std::memory_order_release);
  routing_.swap(routing);
  // The flush is signalled after the unlock, so a receiver that wakes and calls current_routing
  // gets the new snapshot and does not wait on this lock.
  lock.unlock();
  (void)flush_udp_sessions();
  return routing;
}

void Tunnel::update_routing(common::OutboundRegistryPtr registry, RuleList rules,
                            common::DialerRegistryCellPtr registry_slot) {
  auto state = build_routing_state(std::move(registry), std::move(rules), std::move(registry_slot));
  auto previous = install_routing(std::move(state));
  previous.reset();
}

RoutingStatePtr Tunnel::install_routing(RoutingStatePtr routing) {
  auto previous = swap_routing_state(std::move(routing));
  VESK_INFO(kTunnelLogTarget, "Routing configuration updated");
  return previous;
}

void Tunnel::replace_rules(RuleList rules) {
  // Compiled outside the lock; the registry is taken under it, so a routing
  // swap in between is not undone.
  auto compiled = build_routing_state(nullptr, std::move(rules), nullptr);
  const bool need_ip = compiled->compiled_rules->needs_ip_resolution;
  const bool need_process = compiled->compiled_rules->needs_process_lookup;
  // Lives outside the block so that the old snapshot, if this was its last reference, is destroyed
  // after the lock is released.
  RoutingStatePtr previous;
  {
    std::unique_lock lock(routing_mutex_);
    // The compiled snapshot is copied and the copy completed with the current registry and slot
    // before it is published, so readers do not see a half-filled state. No UDP flush follows,
    // unlike in swap_routing_state.
    auto next = std::make_shared<RoutingState>(*compiled);
    next->registry = routing_->registry;
    next->registry_slot = routing_->registry_slot;
    rules_need_ip_.store(need_ip, std::memory_order_release);
    previous = std::exchange(routing_, std::move(next));
  }
  previous.reset();
  VESK_INFO(kTunnelLogTarget, "Rules updated (needs_ip_resolution={}, needs_process_lookup={})", need_ip, need_process);
}

std::uint64_t Tunnel::tcp_generation() const {
  std::shared_lock lock(generation_mutex_);
  return tcp_generation_;
}

std::optional<ConnectionGuard> Tunnel::new_connection_record(std::uint64_t generation, const common::Metadata& metadata,
                                                             const RuleMatch& match) {
  // The read lock is held across the insertion: a cold reload then runs
  // wholly before (refusal) or wholly after it (closes the record).
  std::shared_lock lock(generation_mutex_);
  // A connection that read generation 4 and was still being routed when a cold reload moved it to
  // 5 is refused here, since its match may come from the replaced snapshot.
  if (tcp_generation_ != generation) {
    lock.unlock();
    VESK_DEBUG(kTunnelLogTarget, "TCP routing setup invalidated by cold reload");
    return std::nullopt;
  }
  return Statistics::insert_connection(statistics_, metadata, match.rule, match.payload,
                                       common::ShortText(match.outbound->name()));
}

ColdReloadResult Tunnel::cold_reload(RoutingStatePtr routing, std::optional<common::Mode> mode) {
  ColdReloadResult result;
  {
    std::unique_lock lock(generation_mutex_);
    // Checked before anything is changed. Wrapping round to 0 would let a generation read long ago
    // compare equal again.
    if (tcp_generation_ == std::numeric_limits<std::uint64_t>::max())
      throw std::overflow_error("TCP generation exhausted");
    ++tcp_generation_;
    result.closed = statistics_->close_all_connections();
    // Still under the generation lock: whoever reads the new generation can therefore only find
    // the new routing and mode afterwards. A connection that read the old one is either already
    // closed above or refused at registration.
    result.previous = swap_routing_state(std::move(routing));
    if (mode) {
      // The mode is stored directly and not through set_mode, which would log while the generation
      // lock is held.
      std::unique_lock mode_lock(mode_mutex_);
      mode_ = *mode;
    }
  }
  if (mode) VESK_INFO(kTunnelLogTarget, "Tunnel mode set to {}", *mode);
  return result;
}

bool Tunnel::pre_handle_metadata(common::Metadata& metadata) const {
  // 1. An IP-literal host is an address.
  if (!metadata.host.empty()) {
    if (auto ip = common::parse_ip_host(metadata.host.view())) {
      // An address that is already known wins over the literal, but the host is cleared in both
      // cases, so later steps treat the connection as having no name.
      if (!metadata.destinationIP) metadata.destinationIP = *ip;
      metadata.host = common::ShortText();
    }
  }
  // 2. Known by name only.
  if (!metadata.destinationIP) return false;
  // 3. ::ffff:a.b.c.d is a.b.c.d.
  if (auto v4 = metadata.destinationIP->to_ipv4_mapped()) metadata.destinationIP = *v4;
  const common::IpAddr ip = *metadata.destinationIP;

  auto resolver = current_resolver();
  if (!resolver) return false;
  // 4. A fake IP goes back to its name, or is dropped.
  if (resolver->is_fake_ip(ip)) {
    if (auto domain = resolver->reverse_lookup(ip)) {
      VESK_DEBUG(kTunnelLogTarget, "pre_handle_metadata: fake-ip {} → {}", ip, common::log::escape_for_log(domain->view()));
      // The mapped name replaces a host that was already set. The address is cleared because a
      // fake IP only stands for a name and is no destination to dial.
      metadata.host = std::move(*domain);
      metadata.destinationIP.reset();
      return false;
    }
    // The sniffed name is a fallback for an empty host, and an IP literal does not count as a
    // name. With sniffHost empty too, host stays empty and the connection is dropped below.
    if (metadata.host.empty() && !common::parse_ip_host(metadata.sniffHost.view())) metadata.host = metadata.sniffHost;
    if (!metadata.host.empty()) {
      metadata.destinationIP.reset();
      return false;
    }
    VESK_DEBUG(kTunnelLogTarget, "pre_handle_metadata: drop unmapped fake-ip {}", ip);
    return true;
  }
  // 5. A real address may still have a known name.
  if (metadata.host.empty()) {
    // Unlike in the fake-IP case the address is kept, so rules can test both the name and the
    // address.
    if (auto domain = resolver->reverse_lookup(ip)) metadata.host = std::move(*domain);
  }
  return false;
}

namespace {

std::optional<RuleTarget> rule_target_of(const std::optional<rules::IrMatch>& match) {
  // RuleTarget only borrows its texts, so the match and the routing behind it must outlive the use
  // of the result.
  if (!match) return std::nullopt;
  return RuleTarget{match->rule_type, match->target, match->payload};
}

}  // namespace

RuleMatch Tunnel::match_by_rules(const RoutingStatePtr& routing, const common::Metadata& metadata) const {
  // This step does not suspend: process and address lookups have to be done by the caller and be
  // present in `metadata` already.
  const RoutingTargetCheck check(*routing, metadata);
  const auto found = rules::match_rules(*routing->compiled_rules, *routing->rules, metadata, check);
  return resolve_rule_target(routing, rule_target_of(found));
}

boost::asio::awaitable<RuleMatch> Tunnel::route_by_mode(const common::Metadata& metadata) const {
  const common::Mode mode = current_mode();
  // One snapshot serves the whole decision and travels in the RuleMatch, so a swap during the
  // process lookup does not mix two rule sets.
  auto routing = current_routing();
  switch (mode) {
    case common::Mode::Global:
      if (auto global = registry_find(*routing, "GLOBAL"))
        co_return RuleMatch{common::ShortText("Global"), {}, std::move(global), std::move(routing)};
      co_return RuleMatch{common::ShortText("Direct"), {}, direct_, std::move(routing)};
    case common::Mode::Direct:
      co_return RuleMatch{common::ShortText("Direct"), {}, direct_, std::move(routing)};
    case common::Mode::Rule:
      break;
  }
  if (routing->compiled_rules->needs_process_lookup) {
    // A lookup that finds no process does not fail the connection; the rules then run on the
    // unchanged metadata.
    if (auto enriched = co_await process_lookup_(metadata)) co_return match_by_rules(routing, *enriched);
  }
  co_return match_by_rules(routing, metadata);
}

boost::asio::awaitable<RuleMatch> Tunnel::match_connection(common::Metadata& metadata) const {
  if (current_mode() != common::Mode::Rule) co_return co_await route_by_mode(metadata);
  auto routing = current_routing();
  rules::PreEvaluation pre;
  {
    const RoutingTargetCheck check(*routing, metadata);
    // The check is confined to this block, ending before the first suspension; match_by_rules
    // builds a new one once the metadata may have gained an address.
    pre = rules::pre_evaluate_rules(*routing->compiled_rules, *routing->rules, metadata, check);
  }
  // Decided without a match is a valid outcome as well: rule_target_of passes on nullopt and the
  // result is "Final" to DIRECT.
  if (pre.decided) co_return resolve_rule_target(routing, rule_target_of(pre.match));

  // The enriched copy serves only this decision; the caller keeps its own
  // metadata, gaining at most the resolved address.
  std::optional<common::Metadata> enriched;
  // Runs before name resolution, so the copy lacks the resolved address and has to be given it
  // separately below.
  if (pre.need_process) enriched = co_await process_lookup_(metadata);
  if (pre.need_ip && !metadata.host.empty()) {
    if (auto resolver = current_resolver()) {
      std::string host(metadata.host.view());
      // A failed lookup is not an error: destinationIP stays as it was and the rules are still
      // evaluated.
      if (auto address = co_await resolver->lookup(host)) {
        VESK_DEBUG(kTunnelLogTarget, "lazy resolve: {} -> {}", common::log::escape_for_log(host), *address);
        metadata.destinationIP = *address;
        if (enriched) enriched->destinationIP = *address;
      }
    }
  }
  // Evaluates the rules afresh, on the same snapshot the pre-evaluation used, even if the routing
  // was replaced during the lookups.
  co_return match_by_rules(routing, enriched ? *enriched : metadata);
}

RuleMatch Tunnel::resolve_rule_target(const RoutingStatePtr& routing, std::optional<RuleTarget> found) const {
  if (!found) return RuleMatch{common::ShortText("Final"), {}, direct_, routing};
  const bool is_direct_name = found->target == "DIRECT";
  // A registry entry named "DIRECT" takes precedence over the tunnel's own direct_, yet the hit is
  // classed as Direct by name, whatever kind that entry has.
  common::OutboundProxyPtr outbound = registry_find(*routing, found->target);
  RuleHitClass action = RuleHitClass::Proxy;
  if (is_direct_name) {
    action = RuleHitClass::Direct;
  } else if (outbound) {
    // Only the kind of the named outbound itself counts, as nothing is unwrapped here; kinds not
    // listed keep the class Proxy.
    switch (outbound->adapter_type()) {
      case common::AdapterType::Reject:
      case common::AdapterType::RejectDrop:
      case common::AdapterType::PassRule:
        action = RuleHitClass::Reject;
        break;
      case common::AdapterType::Direct:
      case common::AdapterType::Compatible:
        action = RuleHitClass::Direct;
        break;
      default:
        break;
    }
  }
  const std::string_view rule_name = rules::fmt_rule_type(found->rule_type);
  if (!outbound) {
    if (is_direct_name) {
      outbound = direct_;
    } else {
      VESK_WARN(kTunnelLogTarget, "rule {} matched target '{}' which is not in the registry; rejecting", rule_name,
                found->target);
      // A missing target fails closed: a rule naming an absent "Foo" gives reject_ and counts as
      // Reject, whereas an absent "DIRECT" gives direct_ and counts as Direct.
      outbound = reject_;
      action = RuleHitClass::Reject;
    }
  }
  common::ShortText rule(rule_name);
  // Counted before `rule` is moved into the result on the next line.
  statistics_->count_rule_hit(rule, action);
  return RuleMatch{std::move(rule), common::ShortText(found->payload), std::move(outbound), routing};
}

std::string routed_connection_line(const common::Metadata& metadata, const RuleMatch& match) {
  const common::Destination source{{}, metadata.sourcePort, metadata.sourceIP};
  return fmt::format("{} --> {} match {}({}) using {}", source,
                     common::log::escape_for_log(common::fmt_destination(common::metadata_destination(metadata))),
                     match.rule, match.payload, match.outbound->name());
}

bool unwrap_chain_has_type(const common::Metadata& metadata, const common::OutboundProxyPtr& outbound,
                           common::AdapterType wanted) {
  common::OutboundProxyPtr current = outbound;
  for (int tested = 0; current; ++tested) {
    // Outbounds 1 to 16 are tested with `tested` at 0 to 15; a seventeenth stops the walk. A chain
    // of exactly 16 ends normally without the log line. The bound also ends a chain that loops
    // back on itself.
    if (tested == kMaxUnwrapHops) {
      VESK_DEBUG(kTunnelLogTarget, "{}: unwrap chain exceeded {} hops probing for {}", current->name(), kMaxUnwrapHops,
                 wanted);
      return false;
    }
    if (current->adapter_type() == wanted) return true;
    current = current->unwrap(metadata, /*touch=*/false);
  }
  return false;
}

}  // namespace vesk::tunnel
