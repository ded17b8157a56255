/*
 * Flattens a list of relay hops into a chain of concrete outbounds and dials through it.
 * expand_relay_chain resolves groups and nested relays, and relay_hop_metadata gives each hop the
 * server of the next one as its target. relay_dial_tcp then dials hop 0 and layers every later hop
 * over the stream so far, while relay_dial_udp uses a single exit hop. RelayGroup feeds its own
 * hops into these functions; DialerProxyWrapper feeds in a pair of its front proxy and the
 * outbound it wraps.
 */
#include "proxy/group/relay_group.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/parse_int.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::AdapterType;
using common::OutboundProxyPtr;
using common::ProxyError;

constexpr std::string_view kRelayGroupLogTarget = "vesk_proxy::group::relay";

// The downcast handle of a group, null for a plain outbound.
common::OutboundProxy* downcast_handle(const OutboundProxyPtr& p) {
  auto* group = p->as_group();
  return group ? group->as_any() : nullptr;
}
// dynamic_cast of a null pointer gives null, so a plain outbound needs no separate check here or
// in as_wrapper.
RelayGroup* as_relay(const OutboundProxyPtr& p) { return dynamic_cast<RelayGroup*>(downcast_handle(p)); }
DialerProxyWrapper* as_wrapper(const OutboundProxyPtr& p) { return dynamic_cast<DialerProxyWrapper*>(downcast_handle(p)); }

// These two types have no server of their own in a chain: they may lack an address, are passed
// over when a hop's target is chosen, and do not count as proxies in exit_hop.
bool is_builtin_direct(const common::OutboundProxy& p) {
  const AdapterType t = p.adapter_type();
  return t == AdapterType::Direct || t == AdapterType::Compatible;
}

// The member a hop stands for now: unwrap until nothing (or the same
// outbound) comes back.
OutboundProxyPtr resolve_leaf(OutboundProxyPtr hop, const common::Metadata& metadata, bool touch) {
  for (;;) {
    OutboundProxyPtr next = hop->unwrap(metadata, touch);
    if (!next || next == hop) return hop;
    hop = std::move(next);
  }
}

ProxyError no_dialable_address(std::size_t position, const common::OutboundProxy& p) {
  return ProxyError::relay_chain_failed(
      position, ProxyError::proxy(fmt::format("relay: {} has no dialable address", p.name())));
}

// Declared ahead because expand_relay and expand_into call each other.
std::expected<void, ProxyError> expand_into(const RelayChain& hops, const common::Metadata& metadata, bool touch,
                                            std::uint32_t depth, RelayChain& out);

std::expected<void, ProxyError> expand_relay(RelayGroup& relay, const common::Metadata& metadata, bool touch,
                                             std::uint32_t depth, RelayChain& out) {
  // The depth starts at 0 and grows by one per nested relay, so a relay that contains itself ends
  // in this error instead of endless recursion.
  if (depth >= kMaxRelayDepth)
    return std::unexpected(ProxyError::proxy(fmt::format("relay: group expansion exceeds depth {}", kMaxRelayDepth)));
  return expand_into(relay.hops(), metadata, touch, depth + 1, out);
}

std::expected<void, ProxyError> expand_into(const RelayChain& hops, const common::Metadata& metadata, bool touch,
                                            std::uint32_t depth, RelayChain& out) {
  // `out` is shared by all levels of the recursion, so out.empty() means the head of the whole
  // chain, not the head of this relay. After an error it may hold part of a chain, which
  // expand_relay_chain drops.
  for (const OutboundProxyPtr& hop : hops) {
    // A wrapper at the head is kept without unwrapping, so that hop 0 starts with the wrapper's
    // own dial_tcp and so goes through its front proxy.
    if (out.empty() && as_wrapper(hop)) {
      out.push_back(hop);
      continue;
    }
    OutboundProxyPtr leaf = resolve_leaf(hop, metadata, touch);
    if (RelayGroup* relay = as_relay(leaf)) {
      if (auto ok = expand_relay(*relay, metadata, touch, depth, out); !ok) return ok;
      continue;
    }
    if (out.empty()) {
      // Hop 0 may also be a wrapper that was reached through a group; it too is passed without an
      // address check.
      if (!is_builtin_direct(*leaf) && leaf->addr().empty() && !as_wrapper(leaf))
        return std::unexpected(no_dialable_address(0, *leaf));
      out.push_back(std::move(leaf));
      continue;
    }
    // `last` looks through any wrappers to what they finally hold, for the relay test and the
    // address check only. The chain receives `leaf`, so a wrapper stays in place unless it holds a
    // relay, whose hops are then spliced in instead.
    OutboundProxyPtr last = leaf;
    while (DialerProxyWrapper* w = as_wrapper(last)) last = resolve_leaf(w->inner(), metadata, touch);
    if (RelayGroup* relay = as_relay(last)) {
      if (auto ok = expand_relay(*relay, metadata, touch, depth, out); !ok) return ok;
      continue;
    }
    if (!is_builtin_direct(*last) && last->addr().empty())
      return std::unexpected(no_dialable_address(out.size(), *last));
    out.push_back(std::move(leaf));
  }
  return {};
}

// split_server_addr: host and port of "host:port" split at the last ':',
// brackets of an IPv6 host removed; a port that does not parse is 0.
std::pair<std::string, std::uint16_t> split_server_addr(std::string_view addr) {
  // The last colon is the separator because an IPv6 host contains others: "[2001:db8::1]:443"
  // gives "2001:db8::1" and 443. Without a colon the whole text is the host and the port is 0.
  const std::size_t colon = addr.rfind(':');
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), common::parse_u16(port).value_or(0)};
}

}  // namespace

std::expected<RelayChain, ProxyError> expand_relay_chain(const RelayChain& hops, const common::Metadata& metadata,
                                                         bool touch) {
  RelayChain out;
  if (auto ok = expand_into(hops, metadata, touch, 0, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Finds what hop i - 1 must connect to: the first server address at or after position i, else the
// connection's own destination. For the chain A, DIRECT, B, i = 1 gives B's server and i = 3 gives
// `connection`.
common::Metadata relay_hop_metadata(const RelayChain& chain, std::size_t i, const common::Metadata& connection) {
  for (std::size_t j = i; j < chain.size(); ++j) {
    if (is_builtin_direct(*chain[j])) continue;
    const std::string addr = chain[j]->addr();
    if (addr.empty()) continue;
    auto [host, port] = split_server_addr(addr);
    common::Metadata md;
    md.network = common::Network::Tcp;
    md.type = common::InboundType::Inner;
    md.destinationPort = port;
    if (auto ip = common::parse_ip_host(host)) {
      md.destinationIP = *ip;
    } else {
      md.host = common::ShortText(host);
    }
    // The type was set to Inner above, which hides a Tunnel origin from later hops, so that fact
    // is carried on in this flag.
    md.probe_origin = connection.type == common::InboundType::Tunnel || connection.probe_origin;
    return md;
  }
  return connection;
}

// g++ 12 flags the coroutine frame's own operator new/delete pair as
// mismatched in this function (a false positive of its inliner); the frame is
// allocated and freed by Asio's frame allocator alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> relay_dial_tcp(RelayChain hops,
                                                                                    const common::Metadata& metadata,
                                                                                    common::DialContext& ctx) {
  // `hops` is a by-value parameter and lives in the coroutine frame, while `metadata` and `ctx`
  // are references that the caller must keep alive until the dial completes.
  auto expanded = expand_relay_chain(hops, metadata, /*touch=*/true);
  if (!expanded) co_return std::unexpected(std::move(expanded.error()));
  const RelayChain& chain = *expanded;
  // Counted after expansion, since nested relays change the length. The check also guarantees that
  // hop 0 has a successor to be layered over it.
  if (chain.size() < 2)
    co_return std::unexpected(
        ProxyError::proxy(fmt::format("relay: chain resolved to fewer than 2 hops ({})", chain.size())));

  const common::Metadata first_target = relay_hop_metadata(chain, 1, metadata);
  VESK_LOG_FIELDS(common::log::Level::Debug, kRelayGroupLogTarget, "relay: dial_tcp hop 0",
                  {"hop", std::string(chain[0]->name())},
                  {"target", common::fmt_destination(common::metadata_destination(first_target))});
  auto first = co_await chain[0]->dial_tcp(first_target, ctx);
  if (!first) co_return std::unexpected(ProxyError::relay_chain_failed(0, std::move(first.error())));
  common::BoxedStream stream = std::move(*first);

  // For A, B, C: A has already dialled B's server, B now connects over that stream to C's server,
  // and C connects over the result to the real destination. Each round gives the stream away and
  // takes back the wrapped one, so the order of hops is the order of nesting.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    const common::Metadata target = last ? metadata : relay_hop_metadata(chain, i + 1, metadata);
    if (last) {
      VESK_DEBUG(kRelayGroupLogTarget, "relay: connect_over final hop {}", i);
    } else {
      VESK_DEBUG(kRelayGroupLogTarget, "relay: connect_over hop {}", i);
    }
    auto next = co_await chain[i]->connect_over(std::move(stream), target, ctx);
    if (!next) co_return std::unexpected(ProxyError::relay_chain_failed(i, std::move(next.error())));
    stream = std::move(*next);
  }
  co_return common::into_tunnel_stream(std::move(stream));
}
#pragma GCC diagnostic pop

namespace {

// exit_hop: the chain's only element that is not DIRECT or COMPATIBLE; the
// first element when all are; nullptr when two or more are proxies.
OutboundProxyPtr exit_hop(const RelayChain& chain) {
  OutboundProxyPtr exit;
  for (const auto& hop : chain) {
    if (is_builtin_direct(*hop)) continue;
    if (exit) return nullptr;
    exit = hop;
  }
  // DIRECT, A gives A; DIRECT, DIRECT gives the first; A, B has already returned null. An empty
  // chain gives null as well.
  if (!exit && !chain.empty()) return chain.front();
  return exit;
}

}  // namespace

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> relay_dial_udp(
    RelayChain hops, const common::Metadata& metadata, common::DialContext& ctx) {
  auto expanded = expand_relay_chain(hops, metadata, /*touch=*/true);
  if (!expanded) co_return std::unexpected(std::move(expanded.error()));
  // Unlike TCP there is no minimum of two hops. As at most one element is a proxy, no hop has to
  // be aimed at another's server, and the exit gets the connection's metadata unchanged.
  OutboundProxyPtr exit = exit_hop(*expanded);
  if (!exit) {
    VESK_LOG_FIELDS(common::log::Level::Debug, kRelayGroupLogTarget, "relay: UDP across more than one proxy hop is not supported",
                    {"chain_len", std::to_string(expanded->size())});
    co_return std::unexpected(ProxyError::udp_not_supported());
  }
  if (!exit->support_udp(ctx)) co_return std::unexpected(ProxyError::udp_not_supported());
  VESK_LOG_FIELDS(common::log::Level::Debug, kRelayGroupLogTarget, "relay: dial_udp on the exit hop",
                  {"hop", std::string(exit->name())},
                  {"target", common::fmt_destination(common::metadata_destination(metadata))});
  co_return co_await exit->dial_udp(metadata, ctx);
}

bool RelayGroup::support_udp(const common::DialContext& ctx) const {
  // Only the network is filled in, so groups are resolved without a destination, and a member
  // chosen by destination may differ from the one a real dial gets. A chain that cannot be
  // expanded counts as having no UDP.
  common::Metadata udp;
  udp.network = common::Network::Udp;
  auto expanded = expand_relay_chain(hops_, udp, /*touch=*/false);
  if (!expanded) return false;
  OutboundProxyPtr exit = exit_hop(*expanded);
  return exit && exit->support_udp(ctx);
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> RelayGroup::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  co_return co_await relay_dial_tcp(hops_, metadata, ctx);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> RelayGroup::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  co_return co_await relay_dial_udp(hops_, metadata, ctx);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> RelayGroup::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  // Lets go of the carrier stream before the error is returned. Chains built by expand_into do not
  // lead here, since nested relays are replaced by their hops.
  stream.reset();
  co_return std::unexpected(ProxyError::not_supported(fmt::format("{}: connect_over not supported", name_)));
}

// Answers for the wrapped outbound, so a wrapped group still shows its members; a plain outbound
// gives nothing. members() and now() follow the same pattern.
std::optional<std::vector<std::string>> DialerProxyWrapper::member_names() const {
  auto* group = inner_->as_group();
  return group ? group->member_names() : std::nullopt;
}

std::optional<std::vector<OutboundProxyPtr>> DialerProxyWrapper::members() const {
  auto* group = inner_->as_group();
  return group ? group->members() : std::nullopt;
}

std::optional<std::string> DialerProxyWrapper::now() const {
  auto* group = inner_->as_group();
  return group ? group->now() : std::nullopt;
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> DialerProxyWrapper::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  // `ctx` is handed on to the nested dial, so a front proxy that leads back to a wrapper meets
  // this test again with the same context.
  if (ctx.front_proxy_hops() >= kMaxFrontProxyHops)
    co_return std::unexpected(ProxyError::proxy(hop_limit_text(front_.front)));
  // Kept in a named local so that it lives until the nested relay dial has finished, not just for
  // this statement.
  auto hop = ctx.enter_front_proxy_hop();
  // Looked up on each dial instead of being stored, so a name that cannot be found fails that dial
  // only.
  OutboundProxyPtr front = lookup_front(front_);
  if (!front) co_return std::unexpected(ProxyError::proxy(lookup_error(front_)));
  // The front comes first: it dials the server of inner_, which then connects over that stream to
  // the destination. Both still pass through expansion, so either may be a group.
  RelayChain pair;
  pair.push_back(std::move(front));
  pair.push_back(inner_);
  co_return co_await relay_dial_tcp(std::move(pair), metadata, ctx);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> DialerProxyWrapper::dial_udp(
    const common::Metadata&, common::DialContext&) {
  // Refused whatever inner_ supports, without looking up the front proxy.
  co_return std::unexpected(ProxyError::udp_not_supported());
}

}  // namespace vesk::proxy
