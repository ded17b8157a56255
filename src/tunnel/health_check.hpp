// The group health-check loops: one task per fallback, url-test or
// load-balance group with an interval, probing the group's members through
// the spec's test URL every period, and the table of running loops that
// start_health_checks brings in line with the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task_group.hpp"
#include "common/outbound/outbound.hpp"

namespace vesk::tunnel {

using HealthClock = std::chrono::steady_clock;

// Intervals above ten years of seconds are lowered to it.
inline constexpr std::uint64_t kMaxHealthCheckInterval = 315'360'000;
inline constexpr std::size_t kHealthCheckConcurrency = 10;
inline constexpr auto kHealthCheckProbeTimeout = std::chrono::seconds(5);

// GroupHealthCheckSpec: the health check of one group, as the configuration
// derives it; equal when all four fields are.
struct GroupHealthCheckSpec {
  std::string name;
  std::string url;
  std::uint64_t interval = 0;  // seconds; the configuration gives no spec for 0
  bool lazy = false;

  friend bool operator==(const GroupHealthCheckSpec&, const GroupHealthCheckSpec&) = default;
};

// health_check_period: the interval capped at kMaxHealthCheckInterval, and
// at least one second so that a stray 0 cannot spin.
HealthClock::duration health_check_period(std::uint64_t interval) noexcept;

// next_tick_deadline: the deadline after a tick that was due at `scheduled`
// and taken at `now`: one period after the due time, or, when the tick was
// late, one period after it was taken (no burst of catch-up ticks).
HealthClock::time_point next_tick_deadline(HealthClock::time_point scheduled, HealthClock::time_point now,
                                           HealthClock::duration period) noexcept;

// HealthCheckTicker: a loop's periodic timer; tick() completes at each due
// time, the first one at once.
class HealthCheckTicker {
 public:
  virtual ~HealthCheckTicker() = default;
  virtual boost::asio::awaitable<void> tick() = 0;
};
using HealthCheckTickerPtr = std::unique_ptr<HealthCheckTicker>;
using TickerFactory = std::function<HealthCheckTickerPtr(const boost::asio::any_io_executor&, HealthClock::duration)>;

// make_interval_ticker: the steady-clock ticker the running system uses.
HealthCheckTickerPtr make_interval_ticker(const boost::asio::any_io_executor& ex, HealthClock::duration period);

// GroupLookup: what a loop reads of its owner on each tick: `owner_gone`
// once the tunnel has been dropped, else the outbound the current routing
// snapshot holds under the name (null when none). It must hold the owner
// only for the call.
struct GroupLookupResult {
  bool owner_gone = false;
  common::OutboundProxyPtr group;
};
using GroupLookup = std::function<GroupLookupResult(std::string_view name)>;

// health_check_loop: the body of one loop task; ends at the first tick
// after the owner is gone, or by cancellation.
boost::asio::awaitable<void> health_check_loop(GroupHealthCheckSpec spec, GroupLookup lookup,
                                               HealthCheckTickerPtr ticker);

// HealthCheckTasks: the table of running loops (the tunnel's health_tasks).
// Destroying it aborts every loop.
class HealthCheckTasks {
 public:
  // reconcile brings the table in line with `specs` (the whole list, a
  // later duplicate name winning): a loop whose spec is unchanged and whose
  // task still runs is kept with its phase; every other is aborted; specs
  // without a loop get a new one spawned on `ex`. Serialised by the table's
  // own mutex, held to the end, spawning included.
  void reconcile(const std::vector<GroupHealthCheckSpec>& specs, const boost::asio::any_io_executor& ex,
                 const GroupLookup& lookup, const TickerFactory& make_ticker = make_interval_ticker);

  // For tests and status: the names with a loop, and how many loops were
  // ever spawned.
  std::vector<std::string> names() const;
  std::size_t spawned() const;

 private:
  struct Entry {
    GroupHealthCheckSpec spec;
    common::TaskGroup::Child task;
  };
  mutable std::mutex mutex_;
  // The loops' owner, made on the first reconcile's executor; destroying the
  // table cancels every loop.
  std::optional<common::TaskGroup> group_;
  std::unordered_map<std::string, Entry> tasks_;
  std::size_t spawned_ = 0;
};

class Tunnel;

// start_health_checks brings the tunnel's loops in line with `specs`, the
// whole list of the current configuration (start-up, reload, subscription
// refresh all pass everything). Each loop holds the tunnel only weakly and
// looks its group up in the current routing snapshot on every tick; new
// loops run on `ex`.
void start_health_checks(const std::shared_ptr<Tunnel>& tunnel, const std::vector<GroupHealthCheckSpec>& specs,
                         const boost::asio::any_io_executor& ex);

}  // namespace vesk::tunnel
