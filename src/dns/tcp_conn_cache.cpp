/*
 * Keeps idle connections as a stack: give_back pushes on the end and take pops from it. Expiry is
 * checked only in take.
 */
#include "dns/tcp_conn_cache.hpp"

#include <algorithm>

namespace vesk::dns {
namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

std::uint64_t dns_connection_generation() noexcept { return g_generation.load(std::memory_order_acquire); }
void raise_dns_connection_generation() noexcept { g_generation.fetch_add(1, std::memory_order_acq_rel); }

std::optional<TcpConnCache::Idle> TcpConnCache::take(Generations now_gen, Clock::time_point now) {
  // Both purges come before the pick, so a retired or expired stream is not handed out; exactly 30
  // s idle already counts as expired.
  std::erase_if(idle_, [&](const Idle& c) { return c.opened != now_gen; });
  std::erase_if(idle_, [&](const Idle& c) { return now - c.last_used >= kIdleConnLifetime; });
  if (idle_.empty()) return std::nullopt;
  Idle out = std::move(idle_.back());
  idle_.pop_back();
  return out;
}

bool TcpConnCache::give_back(Idle conn, Generations now_gen, Clock::time_point now) {
  if (idle_.size() >= kMaxIdleConns || conn.opened != now_gen) return false;
  // Stamped on return, so time spent in use does not count as idle.
  conn.last_used = now;
  idle_.push_back(std::move(conn));
  return true;
}

std::size_t TcpConnCache::clear() noexcept {
  const std::size_t n = idle_.size();
  idle_.clear();
  return n;
}

}  // namespace vesk::dns
