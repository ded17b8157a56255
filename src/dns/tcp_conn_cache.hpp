// TcpConnCache: the idle TCP connections of one upstream client, kept for
// reuse under a FIFO async mutex, and the connection generations that
// retire them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::dns {

// An idle connection lives at most this long after its last use.
inline constexpr std::chrono::seconds kIdleConnLifetime{30};
// At most this many idle connections per client.
inline constexpr std::size_t kMaxIdleConns = 4;

// The process-wide connection generation, raised when the outbound-interface
// binding changes so that connections made under the old binding retire.
std::uint64_t dns_connection_generation() noexcept;
void raise_dns_connection_generation() noexcept;

// Generations: the process-wide and the client's generation, as read when a
// connection was opened or when the cache is consulted.
struct Generations {
  std::uint64_t global = 0;
  std::uint64_t client = 0;
  friend bool operator==(const Generations&, const Generations&) = default;
};

class TcpConnCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Idle {
    common::BoxedStream stream;
    Generations opened;
    Clock::time_point last_used;
  };

  // mutex guards the idle list: take, give_back and clear require its guard.
  common::AsyncMutex& mutex() noexcept { return mutex_; }

  // current: the generations now (read without the lock).
  Generations current() const noexcept {
    return {dns_connection_generation(), generation_.load(std::memory_order_acquire)};
  }
  // raise_generation retires every connection opened before.
  void raise_generation() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // take drops idle connections of other generations and those idle for
  // kIdleConnLifetime or longer, then hands out the most recently returned
  // one, if any.
  std::optional<Idle> take(Generations now_gen, Clock::time_point now);
  // give_back keeps `conn` when fewer than kMaxIdleConns are idle and its
  // generations are still current; otherwise the stream is dropped (closed).
  // Returns whether it was kept.
  bool give_back(Idle conn, Generations now_gen, Clock::time_point now);
  // clear drops every idle connection and returns how many there were.
  std::size_t clear() noexcept;

  std::size_t idle_count() const noexcept { return idle_.size(); }

 private:
  common::AsyncMutex mutex_;
  std::vector<Idle> idle_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace vesk::dns
