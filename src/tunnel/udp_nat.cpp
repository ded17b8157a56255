/*
 * Keeps the UDP sessions in a map split into shards, each with its own lock, and evicts those that
 * have gone idle. Lookups take a shard's lock shared and changes take it exclusively, with one
 * shard locked at a time. Methods that take sessions out move them to a local first, so that their
 * destructors run after the unlock. The sweeper coroutine drives sweep_idle on the udp_now_ms
 * clock, so last_active_ms has to be stamped from that same clock.
 */
#include "tunnel/udp_nat.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::tunnel {

namespace {
constexpr std::string_view kUdpNatLogTarget = "vesk_tunnel::udp_nat";
}

std::uint64_t udp_now_ms() noexcept {
  // The origin is fixed by the first call, which returns about 0, so values are only meaningful
  // relative to each other within this process.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

UdpNatTable::Shard& UdpNatTable::shard_for(std::string_view key) const noexcept {
  // The bits above those the map's buckets use pick the shard.
  return shards_[(KeyHash{}(key) >> 20) % kShardCount];
}

UdpSessionPtr UdpNatTable::get(std::string_view key) const {
  auto& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(key);
  // Returns a shared reference, so the session stays alive for the caller even if it is removed
  // meanwhile.
  return it == shard.map.end() ? nullptr : it->second;
}

void UdpNatTable::insert(std::string key, UdpSessionPtr session) {
  UdpSessionPtr replaced;
  auto& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  // A new key creates a null slot, which leaves `replaced` null. The shard was picked before the
  // key is moved from.
  auto& slot = shard.map[std::move(key)];
  replaced = std::move(slot);
  slot = std::move(session);
  lock.unlock();
}

bool UdpNatTable::remove(std::string_view key) {
  UdpSessionPtr removed;
  auto& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return false;
  removed = std::move(it->second);
  shard.map.erase(it);
  lock.unlock();
  return true;
}

std::size_t UdpNatTable::size() const {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    // Shards are counted one after another, so under concurrent changes the total is approximate.
    n += shard.map.size();
  }
  return n;
}

std::size_t UdpNatTable::sweep_idle(std::uint64_t now_ms, std::chrono::milliseconds idle) {
  const auto idle_ms = static_cast<std::uint64_t>(idle.count());
  std::size_t removed = 0;
  std::vector<UdpSessionPtr> dropped;
  for (auto& shard : shards_) {
    {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.map, [&](auto& entry) {
        // With now_ms 100000 and idle 60000, a session last active at 40000 is evicted and one at
        // 40001 is kept. Testing `last > now_ms` first also keeps the unsigned subtraction from
        // wrapping. Stored sessions must not be null.
        const std::uint64_t last = entry.second->last_active_ms.load(std::memory_order_relaxed);
        // A session touched after `now_ms` was read is not idle.
        if (last > now_ms || now_ms - last < idle_ms) return false;
        dropped.push_back(std::move(entry.second));
        return true;
      });
    }
    // Sessions are dropped (task aborted, connection released) outside the lock.
    removed += dropped.size();
    dropped.clear();
  }
  return removed;
}

std::size_t UdpNatTable::clear_on_binding_change() {
  std::size_t removed = 0;
  std::vector<UdpSessionPtr> dropped;
  for (auto& shard : shards_) {
    {
      std::unique_lock lock(shard.mutex);
      for (auto& [key, session] : shard.map) dropped.push_back(std::move(session));
      shard.map.clear();
    }
    for (auto& session : dropped)
      if (session->close_handle) session->close_handle->set();
    removed += dropped.size();
    dropped.clear();
  }
  return removed;
}

common::TaskGroup::Child UdpNatTable::spawn_relay(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  std::lock_guard lock(relays_mutex_);
  // The group is created on first use and bound to that caller's executor; `ex` is ignored in
  // later calls.
  if (!relays_) relays_.emplace(ex, kUdpNatLogTarget, "UDP relay task failed");
  return relays_->spawn("udp relay", std::move(body));
}

asio::awaitable<void> udp_nat_sweeper(std::weak_ptr<UdpNatTable> table, std::chrono::steady_clock::duration interval,
                                      std::chrono::steady_clock::duration idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick completes at once and is consumed here.
  auto next_tick = std::chrono::steady_clock::now() + interval;
  const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle);
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    // Advancing from the schedule and not from the present time avoids drift; after a delay,
    // overdue ticks fire at once until it has caught up.
    next_tick += interval;
    // The strong reference lasts for one pass only and is gone before the next wait, so the
    // sweeper does not keep the table alive.
    auto strong = table.lock();
    if (!strong) {
      VESK_DEBUG(kUdpNatLogTarget, "UDP NAT sweeper: table dropped, exiting");
      co_return;
    }
    const std::size_t before = strong->size();
    if (before == 0) continue;
    strong->sweep_idle(udp_now_ms(), idle_ms);
    const std::size_t after = strong->size();
    // Sessions inserted during the sweep can make `after` the larger one; the test keeps the
    // unsigned difference from wrapping.
    if (after < before)
      VESK_DEBUG(kUdpNatLogTarget, "UDP NAT sweeper: evicted {} idle sessions (remaining {})", before - after, after);
  }
}

}  // namespace vesk::tunnel
