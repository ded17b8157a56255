/*
 * Probes proxy groups periodically and keeps the running loops matched to the configuration.
 * start_health_checks wraps the tunnel in a look-up and hands it to reconcile, which aborts loops
 * that no longer fit and then spawns the missing ones. Each loop waits for its ticker, finds its
 * group anew, decides whether to probe and logs how many members answered. The mutex guards the
 * table only; a loop's traffic count is local to its coroutine.
 */
#include "tunnel/health_check.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "proxy/group/health_probe.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "vesk_tunnel::health_check";
// A tick taken later than this after its due time counts as missed.
constexpr auto kMissedTickSlack = std::chrono::milliseconds(5);

class IntervalTicker final : public HealthCheckTicker {
 public:
  IntervalTicker(const asio::any_io_executor& ex, HealthClock::duration period) : timer_(ex), period_(period) {}

  asio::awaitable<void> tick() override {
    // The first call only starts the schedule: with a 10 s period begun at t=0 it returns at 0,
    // and the second call waits until 10.
    if (!started_) {
      started_ = true;
      due_ = HealthClock::now() + period_;
      co_return;
    }
    // When probing outlasted the period, due_ is already past and the wait completes at once.
    timer_.expires_at(due_);
    co_await timer_.async_wait(asio::use_awaitable);
    due_ = next_tick_deadline(due_, HealthClock::now(), period_);
  }

 private:
  asio::steady_timer timer_;
  HealthClock::duration period_;
  HealthClock::time_point due_{};
  bool started_ = false;
};

}  // namespace

HealthClock::duration health_check_period(std::uint64_t interval) noexcept {
  // Clamping comes before the conversion to signed seconds, so a huge unsigned interval cannot
  // turn negative or overflow the clock's duration.
  return std::chrono::seconds(std::clamp<std::uint64_t>(interval, 1, kMaxHealthCheckInterval));
}

HealthClock::time_point next_tick_deadline(HealthClock::time_point scheduled, HealthClock::time_point now,
                                           HealthClock::duration period) noexcept {
  // With a 10 s period and a tick due at 20 s, taking it at 20.003 gives 30, which keeps the
  // phase; taking it at 33 gives 43.
  return now > scheduled + kMissedTickSlack ? now + period : scheduled + period;
}

HealthCheckTickerPtr make_interval_ticker(const asio::any_io_executor& ex, HealthClock::duration period) {
  return std::make_unique<IntervalTicker>(ex, period);
}

asio::awaitable<void> health_check_loop(GroupHealthCheckSpec spec, GroupLookup lookup,
                                        HealthCheckTickerPtr ticker) {
  std::uint64_t last_seen_use_count = 0;
  // A lazy group is first probed one period after its loop starts.
  if (spec.lazy) co_await ticker->tick();
  const common::ShortText url(spec.url);
  for (;;) {
    co_await ticker->tick();
    auto found = lookup(spec.name);
    if (found.owner_gone) {
      VESK_DEBUG(kLogTarget, "health-check: tunnel dropped, stopping '{}'", spec.name);
      co_return;
    }
    if (!found.group) {
      VESK_DEBUG(kLogTarget, "health-check: group '{}' not found, skipping tick", spec.name);
      continue;
    }
    common::GroupView* view = found.group->as_group();
    const std::uint64_t use_count = view ? view->use_count() : 0;
    // For a lazy group, use counts of 0, 7, 7, 9 on successive ticks mean skip, probe, skip,
    // probe.
    if (spec.lazy && (use_count == 0 || use_count == last_seen_use_count)) {
      VESK_DEBUG(kLogTarget, "health-check: lazy group '{}' has no traffic since its last probe, skipping tick",
                 spec.name);
      continue;
    }
    auto members = view ? view->members() : std::nullopt;
    // An outbound that is not a group has a null view and stops here, so view can be dereferenced
    // below.
    if (!members) continue;
    std::vector<proxy::NamedMember> named;
    named.reserve(members->size());
    // std::move is only a cast here, so the name is still read from an intact member whichever
    // argument is evaluated first.
    for (auto& m : *members) named.emplace_back(std::string(m->name()), std::move(m));
    std::optional<common::ShortText> expected;
    if (auto text = view->expected_status(); text && !text->empty()) expected = common::ShortText(*text);
    // Nothing of the group is held while the probes run.
    view = nullptr;
    found = {};

    std::uint32_t alive_count = 0;
    std::uint32_t probe_count = 0;
    auto results = co_await proxy::probe_members(std::move(named), url, std::move(expected),
                                                 kHealthCheckProbeTimeout, kHealthCheckConcurrency);
    for (const auto& [name, outcome] : results) {
      ++probe_count;
      // A delay of 0 stands for a failed probe.
      if (outcome.delay != 0) {
        ++alive_count;
      } else {
        VESK_WARN(kLogTarget, "health-check: {} / {} is dead (probe failed)", spec.name, name);
      }
    }
    // The count saved was read before the probes, so traffic arriving during them still triggers
    // the next one. An empty result leaves it alone, and the next tick tries again.
    if (probe_count != 0) last_seen_use_count = use_count;
    VESK_INFO(kLogTarget, "health-check: {} \u2014 {}/{} alive", spec.name, alive_count, probe_count);
  }
}

void HealthCheckTasks::reconcile(const std::vector<GroupHealthCheckSpec>& specs, const asio::any_io_executor& ex,
                                 const GroupLookup& lookup, const TickerFactory& make_ticker) {
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, const GroupHealthCheckSpec*> wanted;
  // These pointers into specs last only for this call; the loop and its table entry take copies.
  for (const auto& s : specs) wanted[s.name] = &s;
  std::erase_if(tasks_, [&](auto& kv) {
    auto it = wanted.find(kv.first);
    // A changed spec, say an interval going from 300 to 60, drops the entry here, and the loop
    // below then starts it afresh. A finished task is replaced the same way.
    const bool keep = it != wanted.end() && *it->second == kv.second.spec && !kv.second.task.is_finished();
    if (!keep) kv.second.task.abort();
    return !keep;
  });
  if (!group_) group_.emplace(ex, kLogTarget, "health-check task failed");
  for (const auto& [name, spec] : wanted) {
    if (tasks_.contains(name)) continue;
    auto task = group_->spawn("health check",
                              health_check_loop(*spec, lookup, make_ticker(ex, health_check_period(spec->interval))));
    tasks_.emplace(name, Entry{*spec, std::move(task)});
    ++spawned_;
  }
}

std::vector<std::string> HealthCheckTasks::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : tasks_) out.push_back(name);
  // The map has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t HealthCheckTasks::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

void start_health_checks(const std::shared_ptr<Tunnel>& tunnel, const std::vector<GroupHealthCheckSpec>& specs,
                         const asio::any_io_executor& ex) {
  // The strong reference lives only for one look-up.
  GroupLookup lookup = [weak = std::weak_ptr<Tunnel>(tunnel)](std::string_view name) -> GroupLookupResult {
    // A strong capture would let the loops keep alive the tunnel whose table owns them.
    auto t = weak.lock();
    if (!t) return {.owner_gone = true, .group = nullptr};
    auto routing = t->current_routing();
    // Without a routing snapshot the group is null, which makes the loop skip a tick rather than
    // end.
    return {.owner_gone = false, .group = routing ? registry_find(*routing, name) : nullptr};
  };
  tunnel->health_tasks().reconcile(specs, ex, lookup);
}

}  // namespace vesk::tunnel
