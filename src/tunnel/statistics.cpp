/*
 * Keeps connection records in a table split into shards, each a map behind its own shared mutex,
 * and counts traffic and rule hits. insert_connection files a record and returns a guard; bytes
 * counted through the guard reach both the record and the totals, and dropping the guard takes the
 * record out. A record's close signal is set after its shard lock is released, so waiters are not
 * woken under it. Walks lock one shard at a time, so lists and counts are not the picture of a
 * single instant.
 */
#include "tunnel/statistics.hpp"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "common/crypto/random.hpp"

namespace vesk::tunnel {

ConnectionId new_connection_id() {
  ConnectionId id;
  try {
    // The system source batches getrandom(2) calls per thread: a system call
    // per connection would cost more than the rest of the registration.
    common::crypto::system_random().fill(id.data);
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("could not retrieve random bytes for uuid: {}", e.code().message()));
  }
  // The mask keeps the random low four bits and the OR writes the version nibble: 0xff becomes
  // 0x4f. Byte 8 keeps six random bits the same way: 0xff becomes 0xbf.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string fmt_connection_id(const ConnectionId& id) { return boost::uuids::to_string(id); }

common::Metadata reduced_metadata(const common::Metadata& m) {
  common::Metadata r;
  r.network = m.network;
  r.type = m.type;
  r.sourceIP = m.sourceIP;
  r.destinationIP = m.destinationIP;
  r.sourcePort = m.sourcePort;
  r.destinationPort = m.destinationPort;
  r.host = m.host;
  r.dnsMode = m.dnsMode;
  return r;
}

common::ShortText format_start_time(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Flooring to days splits the date from the time of day: 86461 seconds gives day 1 and a rest of
  // 61, hence 1970-01-02T00:01:01Z.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss hms{t - days};
  const int y = static_cast<int>(ymd.year());
  if (y > 9999) return common::ShortText("1970-01-01T00:00:00Z");
  char buf[32];
  auto end = fmt::format_to_n(buf, sizeof buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return common::ShortText(std::string_view(buf, end.out));
}

std::string_view fmt_rule_hit_class(RuleHitClass c) noexcept {
  switch (c) {
    case RuleHitClass::Direct:
      return "DIRECT";
    case RuleHitClass::Reject:
      return "REJECT";
    case RuleHitClass::Proxy:
      return "PROXY";
  }
  return "PROXY";
}

ConnectionGuard& ConnectionGuard::operator=(ConnectionGuard&& other) noexcept {
  if (this != &other) {
    // Remove the record held so far while statistics_ and id_ still name it; the check above keeps
    // a self-move from dropping its own record.
    release();
    statistics_ = std::move(other.statistics_);
    counters_ = std::move(other.counters_);
    id_ = other.id_;
  }
  return *this;
}

void ConnectionGuard::add_upload(std::uint64_t n) noexcept {
  // Relaxed order loses no addition but promises no order between record and totals. A moved-from
  // guard holds null pointers and must not count.
  counters_->upload.fetch_add(n, std::memory_order_relaxed);
  statistics_->add_upload(n);
}

void ConnectionGuard::add_download(std::uint64_t n) noexcept {
  counters_->download.fetch_add(n, std::memory_order_relaxed);
  statistics_->add_download(n);
}

void ConnectionGuard::release() noexcept {
  if (!statistics_) return;
  // Moving the pointer out leaves statistics_ null, so a later release does nothing, and the local
  // keeps the Statistics alive through the removal.
  auto statistics = std::move(statistics_);
  statistics->remove_connection(id_);
}

std::size_t Statistics::IdHash::operator()(const ConnectionId& id) const noexcept {
  // The id is random: its first bytes are a good hash already.
  std::uint64_t h;
  std::memcpy(&h, id.data, sizeof h);
  return static_cast<std::size_t>(h);
}

std::size_t Statistics::RuleHitKeyHash::operator()(const RuleHitKey& k) const noexcept {
  // Multiplying before adding the action keeps one rule's three classes apart: a text hash of 10
  // gives 310, 311 and 312.
  return std::hash<std::string_view>{}(k.rule.view()) * 31 + static_cast<std::size_t>(k.action);
}

Statistics::Statistics() = default;

Statistics::ConnectionShard& Statistics::shard_for(const ConnectionId& id) const noexcept {
  // The last byte is random and independent of the bytes IdHash uses, so the
  // shard does not correlate with the bucket inside it.
  return shards_[id.data[15] % kShardCount];
}

ConnectionGuard Statistics::insert_connection(const StatisticsPtr& self, const common::Metadata& metadata,
                                              common::ShortText rule, common::ShortText payload,
                                              common::ShortText outbound_name) {
  auto record = std::make_shared<ConnectionRecord>();
  record->id = new_connection_id();
  record->metadata = std::make_shared<const common::Metadata>(reduced_metadata(metadata));
  record->counters = std::make_shared<ConnectionCounters>();
  record->start = format_start_time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  record->chains.push_back(std::move(outbound_name));
  record->rule = std::move(rule);
  record->rulePayload = std::move(payload);
  // Built while record is still set, as it is moved away below. Declared outside the locked block,
  // the guard is destroyed after the lock is released if the insertion throws; its release takes
  // the same mutex.
  ConnectionGuard guard(self, record->counters, record->id);
  ConnectionRecordPtr replaced;
  {
    auto& shard = self->shard_for(record->id);
    std::unique_lock lock(shard.mutex);
    auto& slot = shard.map[record->id];
    replaced = std::move(slot);
    slot = std::move(record);
  }
  // A replaced record (a repeated random id) is closed outside the lock.
  if (replaced) replaced->counters->close_signal.set();
  return guard;
}

void Statistics::remove_connection(const ConnectionId& id) {
  ConnectionRecordPtr removed;
  {
    auto& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(id);
    // An id already removed, say by close_all_connections before the guard goes, is no error.
    if (it == shard.map.end()) return;
    removed = std::move(it->second);
    shard.map.erase(it);
  }
  removed->counters->close_signal.set();
}

std::size_t Statistics::close_all_connections() {
  std::size_t count = 0;
  std::vector<ConnectionRecordPtr> drained;
  for (auto& shard : shards_) {
    drained.clear();
    {
      std::unique_lock lock(shard.mutex);
      // Reserving first means no allocation can fail halfway through the moves, which would leave
      // null records in the map.
      drained.reserve(shard.map.size());
      for (auto& [id, record] : shard.map) drained.push_back(std::move(record));
      shard.map.clear();
    }
    for (auto& record : drained) record->counters->close_signal.set();
    count += drained.size();
  }
  return count;
}

std::vector<ConnectionRecordPtr> Statistics::connections() const {
  std::vector<ConnectionRecordPtr> out;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    // The copy shares ownership, so a listed record outlives its removal from the table.
    for (auto& [id, record] : shard.map) out.push_back(record);
  }
  return out;
}

ConnectionRecordPtr Statistics::find_connection(const ConnectionId& id) const {
  auto& shard = shard_for(id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  return it == shard.map.end() ? nullptr : it->second;
}

void Statistics::enter_headless_mode() {
  // Checked before the exchange, so a refusal for a non-empty table leaves the flag unset.
  if (connection_count() != 0) throw std::logic_error("headless mode needs an empty connection table");
  if (headless_.exchange(true)) throw std::logic_error("headless mode entered twice");
}

std::size_t Statistics::connection_count() const {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    n += shard.map.size();
  }
  return n;
}

void Statistics::count_rule_hit(const common::ShortText& rule, RuleHitClass action) {
  RuleHitKey key{rule, action};
  // Hash before the move below empties key. rule_hit_count picks its shard from the same hash, so
  // both reach the same map.
  const std::size_t h = RuleHitKeyHash{}(key);
  auto& shard = rule_hit_shards_[h % kRuleHitShardCount];
  std::unique_lock lock(shard.mutex);
  ++shard.map[std::move(key)];
}

std::vector<RuleHit> Statistics::rule_hits() const {
  std::vector<RuleHit> out;
  for (auto& shard : rule_hit_shards_) {
    std::shared_lock lock(shard.mutex);
    for (auto& [key, count] : shard.map) out.push_back(RuleHit{key.rule, key.action, count});
  }
  return out;
}

std::uint64_t Statistics::rule_hit_count(std::string_view rule, RuleHitClass action) const {
  RuleHitKey key{common::ShortText(rule), action};
  auto& shard = rule_hit_shards_[RuleHitKeyHash{}(key) % kRuleHitShardCount];
  std::shared_lock lock(shard.mutex);
  // find adds no entry for a pair never counted; inserting would need the exclusive lock.
  auto it = shard.map.find(key);
  return it == shard.map.end() ? 0 : it->second;
}

TrafficSample Statistics::traffic_sample() {
  std::lock_guard lock(traffic_mutex_);
  // Read under the mutex: a concurrent sample cannot then move last_* past
  // the totals read here.
  const std::uint64_t up = upload_total();
  const std::uint64_t down = download_total();
  // The interval is shared by all callers: with totals of 100, 250 and 250, three samples give
  // deltas of 100, 150 and 0, whoever asks.
  up_delta_ = up - last_up_;
  down_delta_ = down - last_down_;
  last_up_ = up;
  last_down_ = down;
  return TrafficSample{up_delta_, down_delta_, up, down};
}

}  // namespace vesk::tunnel
