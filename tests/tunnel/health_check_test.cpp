// The group health-check loop on a fake ticker: lazy and eager groups, the
// use-count gate, the group looked up afresh each tick, the dead-member
// warnings and the alive summary, the end when the owner is gone; the
// reconciliation of the loop table; and the tick arithmetic.
#include "tunnel/health_check.hpp"

#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy::test::member;
using proxy::test::Member;

constexpr const char* kUrl = "http://probe.test/generate_204";

TEST(HealthCheckTicks, PeriodAndNextDeadline) {
  EXPECT_EQ(health_check_period(60), 60s);
  EXPECT_EQ(health_check_period(315'360'000), 315'360'000s);
  EXPECT_EQ(health_check_period(400'000'000), 315'360'000s);
  EXPECT_EQ(health_check_period(UINT64_MAX), 315'360'000s);
  const HealthClock::time_point t0{};
  struct Case {
    HealthClock::duration taken_after_due;
    HealthClock::duration next_after_due;
  };
  // On time (or nearly): the grid holds. Late by 3.5 periods: one tick now,
  // the next a full period later, no burst in between.
  const Case cases[] = {{0ms, 10s}, {2ms, 10s}, {35s, 45s}, {9s, 19s}};
  for (const auto& c : cases) EXPECT_EQ(next_tick_deadline(t0, t0 + c.taken_after_due, 10s), t0 + c.next_after_due);
}

// Ticks fire only when the test says so.
class FakeClock {
 public:
  class Ticker final : public HealthCheckTicker {
   public:
    explicit Ticker(std::shared_ptr<common::Notify> n) : n_(std::move(n)) {}
    asio::awaitable<void> tick() override { co_await n_->notified(); }

   private:
    std::shared_ptr<common::Notify> n_;
  };

  TickerFactory factory() {
    return [this](const asio::any_io_executor&, HealthClock::duration period) {
      periods.push_back(period);
      tickers_.push_back(std::make_shared<common::Notify>());
      return std::make_unique<Ticker>(tickers_.back());
    };
  }
  void fire() {
    for (auto& t : tickers_) t->notify_one();
  }
  std::vector<HealthClock::duration> periods;

 private:
  std::vector<std::shared_ptr<common::Notify>> tickers_;
};

class HealthLoop : public vesk::test::AsyncTest {
 protected:
  HealthLoop() {
    ms_.push_back(member("a"));
    ms_.push_back(member("b"));
    ms_[0].adapter->on_dial = proxy::test::reply_with("HTTP/1.1 204 No Content\r\n");
    ms_[1].adapter->fail = common::ProxyError::proxy("down");
    group_ = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
        .name = "g", .members = proxy::test::sources(ms_), .test_url = kUrl, .expected_status = "204", .store = {}});
  }
  GroupLookup lookup() {
    return [this](std::string_view name) -> GroupLookupResult {
      ++lookups_;
      if (owner_gone_) return {.owner_gone = true, .group = nullptr};
      return {.owner_gone = false, .group = name == "g" && registered_ ? group_ : nullptr};
    };
  }
  // The loops are aborted and run to their end, or their frames, parked on
  // the fake tickers, outlive the test.
  ~HealthLoop() override {
    tasks_.reconcile({}, io_.get_executor(), lookup(), clock_.factory());
    poll();
  }
  // tick fires every ticker and runs until the loops wait again.
  void tick() {
    clock_.fire();
    poll();
  }
  // poll runs what is ready; the context stops whenever it runs dry.
  void poll() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  void start(const std::vector<GroupHealthCheckSpec>& specs) {
    tasks_.reconcile(specs, io_.get_executor(), lookup(), clock_.factory());
    poll();
  }
  // health_events: the loop's events since the previous call.
  std::vector<std::string> health_events() {
    std::vector<std::string> all;
    for (auto& e : log_.events())
      if (e.find("vesk_tunnel::health_check") != std::string::npos) all.push_back(e);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  void touch() { (void)group_->unwrap(common::Metadata{}, true); }

  vesk::test::LogCapture log_{"debug"};
  std::vector<Member> ms_;
  std::shared_ptr<proxy::FallbackGroup> group_;
  FakeClock clock_;
  HealthCheckTasks tasks_;
  bool registered_ = true;
  bool owner_gone_ = false;
  int lookups_ = 0;
  std::size_t seen_ = 0;
};

constexpr const char* kDead = "WARN vesk_tunnel::health_check: health-check: g / b is dead (probe failed)";
constexpr const char* kSummary = "INFO vesk_tunnel::health_check: health-check: g \u2014 1/2 alive";
constexpr const char* kLazySkip =
    "DEBUG vesk_tunnel::health_check: health-check: lazy group 'g' has no traffic since its last probe, skipping tick";

TEST_F(HealthLoop, EagerGroupProbesEveryTickAndLogs) {
  start({{"g", kUrl, 30, false}});
  EXPECT_EQ(clock_.periods, std::vector<HealthClock::duration>{30s});
  tick();
  EXPECT_EQ(health_events(), (std::vector<std::string>{kDead, kSummary}));
  EXPECT_TRUE(ms_[0].proxy->alive());
  EXPECT_FALSE(ms_[1].proxy->alive());
  // The probe dials carry the spec's URL and are not use of the group.
  EXPECT_EQ(ms_[0].adapter->seen.at(0).host.view(), "probe.test");
  EXPECT_EQ(group_->use_count(), 0u);
  // A group missing from the snapshot is skipped, and found again later.
  registered_ = false;
  tick();
  EXPECT_TRUE(log_.contains("health-check: group 'g' not found, skipping tick"));
  registered_ = true;
  tick();
  EXPECT_EQ(ms_[0].adapter->dials, 2);
  EXPECT_EQ(lookups_, 3);
}

TEST_F(HealthLoop, LazyGroupWaitsForUse) {
  start({{"g", kUrl, 30, true}});
  tick();  // the first tick is skipped without a look-up
  EXPECT_EQ(lookups_, 0);
  tick();
  EXPECT_EQ(health_events(), std::vector<std::string>{kLazySkip});
  touch();
  tick();
  EXPECT_EQ(ms_[0].adapter->dials, 1);
  tick();  // no use since: skipped
  EXPECT_EQ(ms_[0].adapter->dials, 1);
  touch();
  tick();
  EXPECT_EQ(ms_[0].adapter->dials, 2);
}

TEST_F(HealthLoop, EmptyGroupSummarisesZeroOfZero) {
  group_ = std::make_shared<proxy::FallbackGroup>(
      proxy::AutoGroupOptions{.name = "g", .members = {}, .test_url = kUrl, .expected_status = {}, .store = {}});
  touch();
  start({{"g", kUrl, 30, true}});
  tick();
  for (int i = 0; i < 3; ++i) {
    tick();
    // A lazy group that probed nothing records no last-seen count: it is
    // not gated on its unchanged use count.
    EXPECT_EQ(health_events(),
              std::vector<std::string>{"INFO vesk_tunnel::health_check: health-check: g \u2014 0/0 alive"});
  }
}

TEST_F(HealthLoop, EndsWhenTheOwnerIsGoneAndIsRestartedByReconciliation) {
  const std::vector<GroupHealthCheckSpec> specs = {{"g", kUrl, 30, false}};
  start(specs);
  owner_gone_ = true;
  tick();
  EXPECT_TRUE(log_.contains("health-check: tunnel dropped, stopping 'g'"));
  EXPECT_EQ(ms_[0].adapter->dials, 0);
  tick();
  EXPECT_EQ(lookups_, 1);
  owner_gone_ = false;
  start(specs);
  EXPECT_EQ(tasks_.spawned(), 2u);
  tick();
  EXPECT_EQ(ms_[0].adapter->dials, 1);
}

TEST_F(HealthLoop, ReconciliationKeepsUnchangedLoops) {
  const GroupHealthCheckSpec g{"g", kUrl, 30, false};
  const GroupHealthCheckSpec h{"h", kUrl, 60, true};
  start({g, h});
  EXPECT_EQ(tasks_.spawned(), 2u);
  EXPECT_EQ(tasks_.names(), (std::vector<std::string>{"g", "h"}));
  start({h, g});
  EXPECT_EQ(tasks_.spawned(), 2u);  // no restart
  EXPECT_EQ(lookups_, 0);           // and no extra probe
  // Only the group whose URL changed gets a fresh loop.
  auto h2 = h;
  h2.url = "http://other.test/";
  start({g, h2});
  EXPECT_EQ(tasks_.spawned(), 3u);
  // A later duplicate wins: g now probes through the second spec's URL.
  start({g, {"g", "http://second.test/x", 30, false}, h2});
  EXPECT_EQ(tasks_.spawned(), 4u);
  tick();
  ASSERT_FALSE(ms_[0].adapter->seen.empty());
  EXPECT_EQ(ms_[0].adapter->seen.back().host.view(), "second.test");
  // An empty list stops everything.
  start({});
  EXPECT_TRUE(tasks_.names().empty());
  const int dials = ms_[0].adapter->dials;
  tick();
  EXPECT_EQ(ms_[0].adapter->dials, dials);
}

TEST_F(HealthLoop, ProbesAtMostTenAtOnce) {
  std::vector<Member> many;
  common::Notify release;
  int in_flight = 0, peak = 0, started = 0;
  for (int i = 0; i < 25; ++i) {
    auto m = member("m" + std::to_string(i));
    m.adapter->on_dial = [&](const common::Metadata&)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      ++started;
      peak = std::max(peak, ++in_flight);
      co_await release.notified();
      --in_flight;
      co_return std::unexpected(common::ProxyError::proxy("down"));
    };
    many.push_back(std::move(m));
  }
  group_ = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
      .name = "g", .members = proxy::test::sources(many), .test_url = kUrl, .expected_status = {}, .store = {}});
  start({{"g", kUrl, 30, false}});
  tick();
  EXPECT_EQ(started, 10);
  for (int round = 0; round < 25 && !log_.contains("alive"); ++round) {
    release.notify_waiters();
    poll();
  }
  EXPECT_EQ(started, 25);
  EXPECT_EQ(peak, 10);
  EXPECT_TRUE(log_.contains("health-check: g \u2014 0/25 alive"));
}

}  // namespace
}  // namespace vesk::tunnel

namespace vesk::tunnel {
namespace {

// Through the tunnel: the loop finds the group in the current snapshot and
// probes at once on the steady-clock ticker; dropping the tunnel's table
// (a reconciliation with nothing) stops it.
TEST(StartHealthChecks, ProbesTheGroupOfTheCurrentSnapshot) {
  vesk::test::LogCapture log("info");
  asio::io_context io;
  std::vector<Member> ms;
  ms.push_back(member("a"));
  ms[0].adapter->on_dial = proxy::test::reply_with("HTTP/1.1 204 No Content\r\n");
  auto group = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
      .name = "g", .members = proxy::test::sources(ms), .test_url = kUrl, .expected_status = {}, .store = {}});
  auto registry = std::make_shared<common::OutboundRegistry>();
  registry->emplace("g", group);
  auto tunnel = Tunnel::create();
  tunnel->update_routing(registry, {}, nullptr);
  start_health_checks(tunnel, {{"g", kUrl, 300, false}}, io.get_executor());
  while (!log.contains("health-check: g \u2014 1/1 alive")) io.run_one();
  EXPECT_EQ(ms[0].adapter->dials, 1);
  EXPECT_EQ(tunnel->health_tasks().names(), std::vector<std::string>{"g"});
  start_health_checks(tunnel, {}, io.get_executor());
  EXPECT_TRUE(tunnel->health_tasks().names().empty());
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace vesk::tunnel
