// The sessions of one SOCKS5 UDP association: one per destination, each fed
// through a bounded queue by the association and drained by its own task.
// Apart from the tunnel's UDP session table (tunnel/udp_nat.hpp): the
// tunnel's sweeper and binding clean-up never see these.
// The table is owned by the association alone; a session is shared with its
// task, which updates the activity time and the closed flag. Times are
// milliseconds of one monotonic clock, passed in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/async/mpsc.hpp"

#include "protocol/socks5/address.hpp"
#include "protocol/socks5/udp.hpp"

namespace vesk::listener::socks5 {

// Payloads a session's forwarder has not taken yet; more are dropped.
inline constexpr std::size_t kSessionQueueDepth = 64;
// Sessions one association keeps at most.
inline constexpr std::size_t kMaxSessions = 1024;
// A session without traffic for this long is swept.
inline constexpr std::uint64_t kSessionIdleMs = 60'000;

// A payload with room for a common MTU before it touches the heap.
using UdpPayload = protocol::socks5::Socks5Datagram;

struct UdpSession {
  explicit UdpSession(std::uint64_t now_ms)
      : UdpSession(now_ms, common::mpsc::channel<UdpPayload>(kSessionQueueDepth)) {}

  // The association's end of the queue; the table resets it when it drops
  // the session, which the task sees as the queue's end.
  std::optional<common::mpsc::Sender<UdpPayload>> sender;
  // The session task's end.
  common::mpsc::Receiver<UdpPayload> receiver;
  std::atomic<std::uint64_t> last_activity_ms;
  // Set by the session's task when it ends.
  std::atomic<bool> closed{false};

  void touch(std::uint64_t now_ms) noexcept { last_activity_ms.store(now_ms, std::memory_order_relaxed); }
  bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }
  // stop_receiving: the task takes nothing more; pushes fail from now on and
  // what is queued is dropped.
  void stop_receiving() {
    receiver.close();
    while (receiver.try_recv()) {
    }
  }

 private:
  UdpSession(std::uint64_t now_ms, std::pair<common::mpsc::Sender<UdpPayload>, common::mpsc::Receiver<UdpPayload>> q)
      : sender(std::move(q.first)), receiver(std::move(q.second)), last_activity_ms(now_ms) {}
};
using UdpSessionPtr = std::shared_ptr<UdpSession>;

// UdpSessionKey: an IP socket address, or a lower-cased domain and port.
using UdpSessionKey = protocol::socks5::Socks5Addr;

// session_key: the key of a datagram's destination. A name that reads as an
// IP address (brackets allowed) is that address; other names are
// lower-cased. An empty name fails with "UDP request with neither IP nor
// domain".
std::expected<UdpSessionKey, std::string> session_key(const protocol::socks5::Socks5Addr& destination);

enum class PushResult : std::uint8_t {
  Delivered,  // queued for the live session
  QueueFull,  // the live session's queue had no room: dropped
  Missing,    // no live session: the caller creates one
};

class UdpSessionTable {
 public:
  UdpSessionTable() = default;
  UdpSessionTable(const UdpSessionTable&) = delete;
  UdpSessionTable& operator=(const UdpSessionTable&) = delete;
  // Closes every queue: the sessions' tasks see the end.
  ~UdpSessionTable() { clear(); }

  // push_to_session hands a copy of `payload` to the session under `key`.
  // A closed session, or one whose queue is closed, is removed and reported
  // Missing; room is checked before the payload is copied.
  PushResult push_to_session(const UdpSessionKey& key, std::span<const std::uint8_t> payload, std::uint64_t now_ms);

  // make_room: at kMaxSessions or more, removes the closed sessions, then,
  // if still needed, the one with the oldest activity.
  void make_room();
  void insert(UdpSessionKey key, UdpSessionPtr session);

  // sweep removes the closed sessions and those idle for kSessionIdleMs or
  // more at `now_ms`; returns how many it removed.
  std::size_t sweep(std::uint64_t now_ms);

  std::size_t size() const noexcept { return map_.size(); }
  bool contains(const UdpSessionKey& key) const { return map_.contains(key); }
  // clear removes every session.
  void clear();

 private:
  struct KeyHash {
    std::size_t operator()(const UdpSessionKey& key) const noexcept;
  };
  using Map = std::unordered_map<UdpSessionKey, UdpSessionPtr, KeyHash>;
  // erase drops the table's sending end of the session's queue.
  Map::iterator erase(Map::iterator it);

  Map map_;
};

}  // namespace vesk::listener::socks5
