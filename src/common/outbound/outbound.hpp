// The interfaces every way out of the system is dialled through: an outbound
// as a protocol client sees itself (OutboundAdapter), an entry of the
// outbound registry (OutboundProxy, which plain proxies and groups share),
// and the user-choice view of the choosing groups (SelectableGroup).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/health_state.hpp"
#include "common/metadata.hpp"
#include "common/outbound/dial_context.hpp"
#include "common/outbound/packet_conn.hpp"
#include "common/outbound/tunnel_stream.hpp"
#include "common/proxy_error.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

class OutboundProxy;
using OutboundProxyPtr = std::shared_ptr<OutboundProxy>;

// Implementations are shared (std::shared_ptr) and used from many tasks at
// once: they keep mutable state behind their own locks or atomics and never
// hold a lock across the await of a dial.
//
// The asynchronous operations borrow `metadata` and `ctx` until the returned
// awaitable completes; await it directly, or hand a spawned task copies
// (DialContext::fork). A dial must end within ctx.current_dial_deadline().
class OutboundAdapter {
 public:
  virtual ~OutboundAdapter() = default;

  // name: the entry's name; the fixed names for the built-in outbounds.
  virtual std::string_view name() const = 0;
  virtual AdapterType adapter_type() const = 0;
  // addr: "host:port" of the server (an IPv6 host in brackets); empty for
  // outbounds without a server of their own (built-ins, groups).
  virtual std::string addr() const = 0;
  // support_udp: whether dial_udp can succeed, asked inside the dial `ctx`
  // (a fresh context outside any dial): its front-proxy hop count bounds a
  // question that leads back to this outbound.
  virtual bool support_udp(const DialContext& ctx) const = 0;

  // dial_tcp opens a stream to the metadata's destination through this outbound.
  virtual boost::asio::awaitable<std::expected<BoxedTunnelStream, ProxyError>> dial_tcp(
      const Metadata& metadata, DialContext& ctx) = 0;
  // dial_udp opens a packet connection for the metadata's flow.
  virtual boost::asio::awaitable<std::expected<ProxyPacketConnPtr, ProxyError>> dial_udp(
      const Metadata& metadata, DialContext& ctx) = 0;
  // connect_over runs this outbound's protocol over a stream the caller
  // already holds (one hop of a relay chain). `stream` is consumed whatever
  // the outcome.
  virtual boost::asio::awaitable<std::expected<BoxedStream, ProxyError>> connect_over(
      BoxedStream stream, const Metadata& metadata, DialContext& ctx) = 0;

  // unwrap: for a group, the member that would serve `metadata` now; nullptr
  // for everything that is not a group. With `touch` the group counts the
  // look-up as a use; without it nothing is recorded.
  virtual OutboundProxyPtr unwrap(const Metadata& metadata, bool touch) = 0;
  // reset drops pooled connections so the next dial starts afresh.
  virtual void reset() = 0;
  // health: the outbound's own alive flag and delay history.
  virtual HealthState& health() = 0;
};

// The user-choice view of the select, fallback and url-test groups.
class SelectableGroup {
 public:
  virtual ~SelectableGroup() = default;

  // select makes `name` the user's choice and persists it; fails with
  // ProxyError::proxy("proxy not exist") when no member has that name.
  virtual boost::asio::awaitable<std::expected<void, ProxyError>> select(std::string name) = 0;
  // set_fixed sets (or, with none, clears) the user's choice without looking
  // at the members, and persists it.
  virtual void set_fixed(std::optional<std::string> name) = 0;
  // fixed: the current pinned choice, if any (always none for select groups).
  virtual std::optional<std::string> fixed() const = 0;
  // is_auto_select: true for fallback and url-test, false for select.
  virtual bool is_auto_select() const = 0;
};

class GroupView;

// An entry of the outbound registry: the adapter operations, the five health
// reads, and the group view, which only groups have.
class OutboundProxy : public OutboundAdapter {
 public:
  virtual bool alive() const = 0;
  virtual bool alive_for_url(std::string_view url) const = 0;
  // last_delay: milliseconds, 0 when there is no measurement.
  virtual std::uint16_t last_delay() const = 0;
  virtual std::uint16_t last_delay_for_url(std::string_view url) const = 0;
  // delay_history: oldest first.
  virtual std::vector<delay_sample> delay_history() const = 0;
  // as_group: the group view, borrowed from this object; nullptr for an
  // outbound without members, which stands for the answers none (not empty)
  // to every view operation and 0 to use_count.
  virtual GroupView* as_group() { return nullptr; }
};

// What only groups answer: their members, their pick, their test settings
// and their use. The defaults are those of a group that has nothing to say.
class GroupView {
 public:
  virtual ~GroupView() = default;

  // as_any: the downcast handle, the object itself for the outbounds that
  // relay chains must recognise (select, relay and dialer-proxy wrapper
  // groups; they are then told apart by dynamic_cast), nullptr otherwise.
  virtual OutboundProxy* as_any() { return nullptr; }
  virtual std::optional<std::vector<OutboundProxyPtr>> members() const = 0;
  // member_names: the names of members(), in order.
  virtual std::optional<std::vector<std::string>> member_names() const;
  // now: the name of the member the group uses now, if any.
  virtual std::optional<std::string> now() const { return std::nullopt; }
  // as_selectable: the user-choice view, or nullptr. Borrowed from this object.
  virtual SelectableGroup* as_selectable() { return nullptr; }
  virtual std::optional<std::string> test_url() const { return std::nullopt; }
  virtual std::optional<std::string> expected_status() const { return std::nullopt; }
  // use_count: the uses of a fallback, url-test or load-balance group; 0 otherwise.
  virtual std::uint64_t use_count() const { return 0; }
};

using OutboundAdapterPtr = std::unique_ptr<OutboundAdapter>;

}  // namespace vesk::common
