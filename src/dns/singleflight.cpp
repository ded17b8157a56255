#include "dns/singleflight.hpp"

namespace vesk::dns {

// The result is shared by every waiter; one slot is enough as exactly one
// value is ever sent.
constexpr std::size_t kResultChannelCapacity = 1;

std::variant<SingleflightTable::Receiver, SingleflightTable::Lead> SingleflightTable::join(std::string_view name) {
  Shard& s = shard_of(name);
  std::lock_guard lock(s.mu);
  if (auto it = s.map.find(name); it != s.map.end()) return it->second.subscribe();
  // The channel's own first receiver goes at once: a send with no subscriber
  // is skipped.
  auto [tx, rx] = common::broadcast::channel<Value>(kResultChannelCapacity);
  s.map.emplace(std::string(name), std::move(tx));
  return Lead(*this, std::string(name));
}

void SingleflightTable::remove(const std::string& name, Value result) {
  Shard& s = shard_of(name);
  std::optional<Sender> gone;
  std::lock_guard lock(s.mu);
  auto it = s.map.find(name);
  if (it == s.map.end()) return;
  if (result && it->second.receiver_count() > 0) (void)it->second.send(std::move(result));
  gone.emplace(std::move(it->second));
  s.map.erase(it);
}

std::size_t SingleflightTable::in_flight() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace vesk::dns
