// Statistics: the live TCP connection table the control API lists and
// closes, the traffic totals and per-interval deltas, and the rule hit
// counters. Shared by the tunnel, every relay and the control API.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "common/async/event.hpp"
#include "common/metadata.hpp"
#include "common/short_text.hpp"

namespace vesk::tunnel {

using ConnectionId = boost::uuids::uuid;

// new_connection_id: a random (version 4, RFC 4122 variant) UUID drawn from
// the operating system's random source. Throws std::runtime_error "could not
// retrieve random bytes for uuid: {}" when that source fails: the connection
// task ends there, as any task whose invariant broke.
ConnectionId new_connection_id();
// fmt_connection_id: the hyphenated lower-case text form.
std::string fmt_connection_id(const ConnectionId& id);

// ConnectionCounters: shared by a table entry and the relay that counts into
// it. close_signal is set once by whoever removes the entry.
struct ConnectionCounters {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  common::Event close_signal;
};
using ConnectionCountersPtr = std::shared_ptr<ConnectionCounters>;

// ConnectionRecord: one tracked TCP connection; the control API serialises
// the fields in this order ("id", "metadata", "upload", "download", "start",
// "chains", "rule", "rulePayload").
struct ConnectionRecord {
  ConnectionId id;
  // reduced_metadata of the connection's metadata.
  std::shared_ptr<const common::Metadata> metadata;
  ConnectionCountersPtr counters;
  common::ShortText start;
  std::vector<common::ShortText> chains;
  common::ShortText rule;
  common::ShortText rulePayload;
};
using ConnectionRecordPtr = std::shared_ptr<const ConnectionRecord>;

// reduced_metadata: network, type, source and destination addresses and
// ports, host and DNS mode of `m`; every other field at its default. The
// table shows no process, user or sniffed data.
common::Metadata reduced_metadata(const common::Metadata& m);

// format_start_time: "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; a time
// past the year 9999 gives "1970-01-01T00:00:00Z".
common::ShortText format_start_time(std::chrono::sys_seconds t);

// RuleHitClass: how a matched rule's outbound is counted.
enum class RuleHitClass : std::uint8_t { Direct = 0, Reject = 1, Proxy = 2 };
// "DIRECT", "REJECT", "PROXY".
std::string_view fmt_rule_hit_class(RuleHitClass c) noexcept;

struct RuleHit {
  common::ShortText rule;
  RuleHitClass action = RuleHitClass::Direct;
  std::uint64_t count = 0;
};

struct TrafficSample {
  std::uint64_t up_delta = 0;
  std::uint64_t down_delta = 0;
  // The totals the deltas were taken against.
  std::uint64_t up_total = 0;
  std::uint64_t down_total = 0;
};

class Statistics;
using StatisticsPtr = std::shared_ptr<Statistics>;

// ConnectionGuard: the registering caller's hold on its record. Destroying
// it removes the record (when still present). Move-only; it keeps the
// Statistics alive.
class ConnectionGuard {
 public:
  ConnectionGuard(StatisticsPtr statistics, ConnectionCountersPtr counters, ConnectionId id) noexcept
      : statistics_(std::move(statistics)), counters_(std::move(counters)), id_(id) {}
  ConnectionGuard(ConnectionGuard&& other) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard() { release(); }

  const ConnectionId& id() const noexcept { return id_; }
  ConnectionCounters& counters() const noexcept { return *counters_; }
  // add_upload / add_download count n relayed bytes into the record and the
  // totals, without a lock.
  void add_upload(std::uint64_t n) noexcept;
  void add_download(std::uint64_t n) noexcept;
  // closed: resolves once the record was removed (API close, close-all, or
  // the guard's own drop).
  boost::asio::awaitable<void> closed() const { return counters_->close_signal.wait(); }

 private:
  void release() noexcept;

  StatisticsPtr statistics_;
  ConnectionCountersPtr counters_;
  ConnectionId id_;
};

class Statistics {
 public:
  static constexpr std::size_t kShardCount = 64;

  Statistics();
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // insert_connection enters a new record (id drawn here, counters zero,
  // start now) and returns its guard. Callers go through the tunnel's
  // new_connection_record, which checks the routing generation first.
  static ConnectionGuard insert_connection(const StatisticsPtr& self, const common::Metadata& metadata,
                                           common::ShortText rule, common::ShortText payload,
                                           common::ShortText outbound_name);

  // remove_connection removes the record `id`, if present, and sets its
  // close signal.
  void remove_connection(const ConnectionId& id);
  // close_all_connections removes every record shard by shard, sets each
  // close signal, and returns how many it removed. Records entered into an
  // already visited shard during the walk stay.
  std::size_t close_all_connections();

  // connections: the records now in the table (any order).
  std::vector<ConnectionRecordPtr> connections() const;
  // visit_connections calls f(const ConnectionRecord&) for every record in
  // table order, holding each shard's read lock only while that shard's
  // records are visited: `f` must be quick and must not touch the table.
  template <class F>
  void visit_connections(F&& f) const {
    for (auto& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& entry : shard.map) f(*entry.second);
    }
  }
  ConnectionRecordPtr find_connection(const ConnectionId& id) const;
  std::size_t connection_count() const;

  // count_rule_hit adds 1 to (rule, action).
  void count_rule_hit(const common::ShortText& rule, RuleHitClass action);
  std::vector<RuleHit> rule_hits() const;
  std::uint64_t rule_hit_count(std::string_view rule, RuleHitClass action) const;

  void add_upload(std::uint64_t n) noexcept { upload_total_.fetch_add(n, std::memory_order_relaxed); }
  void add_download(std::uint64_t n) noexcept { download_total_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t upload_total() const noexcept { return upload_total_.load(std::memory_order_relaxed); }
  std::uint64_t download_total() const noexcept { return download_total_.load(std::memory_order_relaxed); }

  // traffic_sample: the bytes moved since the previous sample (the totals
  // since start for the first one).
  TrafficSample traffic_sample();

  // enter_headless_mode marks a table that no control API will ever read
  // (no external controller). Start-up calls it once, before the first
  // connection; a non-empty table or a second call throws std::logic_error.
  void enter_headless_mode();
  bool is_headless() const noexcept { return headless_.load(std::memory_order_relaxed); }

 private:
  struct IdHash {
    std::size_t operator()(const ConnectionId& id) const noexcept;
  };
  struct alignas(64) ConnectionShard {
    mutable std::shared_mutex mutex;
    std::unordered_map<ConnectionId, ConnectionRecordPtr, IdHash> map;
  };
  struct RuleHitKey {
    common::ShortText rule;
    RuleHitClass action;
    friend bool operator==(const RuleHitKey&, const RuleHitKey&) = default;
  };
  struct RuleHitKeyHash {
    std::size_t operator()(const RuleHitKey& k) const noexcept;
  };
  static constexpr std::size_t kRuleHitShardCount = 16;
  struct alignas(64) RuleHitShard {
    mutable std::shared_mutex mutex;
    std::unordered_map<RuleHitKey, std::uint64_t, RuleHitKeyHash> map;
  };

  ConnectionShard& shard_for(const ConnectionId& id) const noexcept;

  mutable std::array<ConnectionShard, kShardCount> shards_;
  mutable std::array<RuleHitShard, kRuleHitShardCount> rule_hit_shards_;
  alignas(64) std::atomic<std::uint64_t> upload_total_{0};
  alignas(64) std::atomic<std::uint64_t> download_total_{0};
  std::mutex traffic_mutex_;
  std::uint64_t up_delta_ = 0;
  std::uint64_t down_delta_ = 0;
  std::uint64_t last_up_ = 0;
  std::uint64_t last_down_ = 0;
  std::atomic<bool> headless_{false};
};

}  // namespace vesk::tunnel
