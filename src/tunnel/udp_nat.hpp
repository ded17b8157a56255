// UdpNatTable: the tunnel's table of UDP sessions, the sweeper that evicts
// idle ones, and the clear-out on an outbound-interface binding change.
// Apart from the SOCKS5 UDP relay's per-association sessions, which keep a
// table of their own (listener/socks5/udp_sessions.hpp).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/async/event.hpp"
#include "common/async/task_group.hpp"
#include "common/outbound/packet_conn.hpp"

namespace vesk::tunnel {

// udp_now_ms: milliseconds since a process-wide start instant, taken the
// first time it is needed.
std::uint64_t udp_now_ms() noexcept;

// UdpSession: one session. Dropping it releases the packet connection and
// aborts the relay task (a child of the table's relay group).
struct UdpSession {
  ~UdpSession() { relay.abort(); }

  common::ProxyPacketConnPtr conn;
  common::TaskGroup::Child relay;
  // Signalled by the binding-change clear before the session is removed;
  // set by the path that created the session, if it wants to hear of it.
  std::shared_ptr<common::Event> close_handle;
  // udp_now_ms() at the last activity; updated by the UDP path without a lock.
  std::atomic<std::uint64_t> last_active_ms{0};

  void touch() noexcept { last_active_ms.store(udp_now_ms(), std::memory_order_relaxed); }
};
using UdpSessionPtr = std::shared_ptr<UdpSession>;

// The key is the UDP path's own choice (for example source and destination
// written out); the table only compares it.
class UdpNatTable {
 public:
  static constexpr std::size_t kShardCount = 16;

  UdpSessionPtr get(std::string_view key) const;
  // insert stores `session` under `key`, replacing (and dropping) an earlier one.
  void insert(std::string key, UdpSessionPtr session);
  // remove drops the session under `key`; false when there was none.
  bool remove(std::string_view key);
  std::size_t size() const;

  // sweep_idle removes every session idle for at least `idle` at `now_ms`,
  // one shard at a time; returns the number removed.
  std::size_t sweep_idle(std::uint64_t now_ms, std::chrono::milliseconds idle);

  // clear_on_binding_change removes every session, signals its close handle
  // (if any), and returns how many it removed. The caller logs the count.
  std::size_t clear_on_binding_change();

  // spawn_relay starts a session's relay task as a child of the table's
  // group (made on the first call's executor): dropping the table cancels
  // every relay still running.
  common::TaskGroup::Child spawn_relay(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, UdpSessionPtr, KeyHash, std::equal_to<>>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  Shard& shard_for(std::string_view key) const noexcept;

  std::mutex relays_mutex_;
  std::optional<common::TaskGroup> relays_;
  mutable std::array<Shard, kShardCount> shards_;
};
using UdpNatTablePtr = std::shared_ptr<UdpNatTable>;

// The run loop's sweeper settings.
inline constexpr std::chrono::seconds kUdpNatSweepInterval{15};
inline constexpr std::chrono::seconds kUdpNatIdleTimeout{60};

// udp_nat_sweeper: every `interval` (the first tick is at once and consumed)
// evicts the sessions idle for at least `idle`, logging at debug only when
// something was evicted. Holds the table only during a sweep; ends, logging
// "UDP NAT sweeper: table dropped, exiting", at the first tick that finds
// the table gone.
boost::asio::awaitable<void> udp_nat_sweeper(std::weak_ptr<UdpNatTable> table,
                                             std::chrono::steady_clock::duration interval,
                                             std::chrono::steady_clock::duration idle);

}  // namespace vesk::tunnel
