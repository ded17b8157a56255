/*
 * Drives provider refresh on the fixture's io_ context, from single fetches up to the periodic
 * tasks. A rule refresh takes a generation number, fetches, and installs its payload unless a
 * newer generation got there first. The spawn functions reconcile a task map with the current
 * provider set, so the tests change the set, spawn again and compare the live count of the runtime
 * task group. An aborted task leaves that count only after io_ has run, which makes the placement
 * of the poll calls matter.
 */
#include "config/provider_refresh.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "raw_config_fixture.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The rows fit one rule: the later of deadline and now, plus one period. Late by 10 s gives 70 +
// 60 = 130, while waking at 59 still gives 60 + 60 = 120, so an early wake-up cannot pull the
// schedule forward.
TEST(RefreshTimer, LateTicksPushLaterOnesWithoutBurst) {
  const Clock::time_point t0{};
  const struct {
    const char* label;
    Clock::duration deadline;  // after t0
    Clock::duration now;
    Clock::duration want;
  } cases[] = {
      {"on time", seconds(60), seconds(60), seconds(120)},
      {"early wake-up keeps the schedule", seconds(60), seconds(59), seconds(120)},
      {"late by 10 s", seconds(60), seconds(70), seconds(130)},
      {"late by three periods: one tick, then a full period", seconds(60), seconds(250), seconds(310)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_refresh_deadline(t0 + c.deadline, t0 + c.now, seconds(60)), t0 + c.want) << c.label;
}

// Only name, interval, cache path and type vary between tests. The source is never contacted in
// the refresh tests, because they pass their own fetch function.
RuleProviderPtr http_rule_provider(std::string name, std::uint64_t interval,
                                   std::optional<fs::path> cache = std::nullopt,
                                   RuleProviderType type = RuleProviderType::Http) {
  RuleProviderSettings s;
  s.name = std::move(name);
  s.source = "http://rules.test/list";
  s.interval = interval;
  s.cache_path = std::move(cache);
  s.type = type;
  s.behavior = rules::RuleSetBehavior::Domain;
  s.format = RuleSetFormat::Text;
  return new_rule_provider(std::move(s));
}

// A file that cannot be opened reads as an empty string, so a missing cache shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProviderRefresh : public test::AsyncTest {
 protected:
  test::TempDir tmp{"vesk-provider-refresh"};
};

// The older refresh finishes last: the newer set stays, the cache holds the
// newer payload, and the older one is dropped as superseded.
TEST_F(ProviderRefresh, GenerationRaceNewerWins) {
  const fs::path cache = tmp.path() / "rules.txt";
  auto provider = http_rule_provider("r", 60, cache);
  // With the latest possible expiry the timer does not fire by itself, so cancel() is what opens
  // the gate.
  asio::steady_timer gate(io_, Clock::time_point::max());
  // The first fetch (generation 1) waits for the gate; the second returns
  // at once.
  int fetches = 0;
  RuleRefreshFetch fetch = [&](const RuleProvider&) -> asio::awaitable<std::expected<RulePayload, std::string>> {
    const int n = ++fetches;
    if (n == 1) {
      boost::system::error_code ec;
      // Cancelling completes the wait with an error. redirect_error stores it in ec; without that
      // the await would throw and the old payload would never be returned.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return RulePayload{'o', 'l', 'd', '.', 't', 'e', 's', 't', '\n'};
    }
    co_return RulePayload{'n', 'e', 'w', '.', 't', 'e', 's', 't', '\n', 'b', '.', 't', 'e', 's', 't', '\n'};
  };
  std::optional<std::expected<void, std::string>> older;
  // The coroutine and this handler refer to locals of the test, so the test must not leave before
  // older is set. That is also the sign that the first refresh has ended.
  asio::co_spawn(io_, refresh_rule_provider(provider, fetch), [&](std::exception_ptr, std::expected<void, std::string> r) {
    older = std::move(r);
  });
  // Runs the first refresh up to the gate, so that it holds generation 1 before the second one
  // starts. Without this step the second call could be the one that gets stuck.
  io_.poll();
  ASSERT_EQ(fetches, 1);
  test::LogCapture log;
  ASSERT_TRUE(run(refresh_rule_provider(provider, fetch)));
  // The new payload has two rules and the old one has one, so the count alone tells which set is
  // installed.
  EXPECT_EQ(provider->rule_count(), 2u);
  gate.cancel();
  while (!older) io_.run_one();
  // Being superseded counts as success: the older refresh returns a value and no error, although
  // it installed nothing.
  EXPECT_TRUE(*older);
  EXPECT_EQ(provider->rule_count(), 2u);
  EXPECT_TRUE(provider->matches_domain("b.test"));
  EXPECT_EQ(provider->installed_generation(), 2u);
  EXPECT_EQ(read_file(cache), "new.test\nb.test\n");
  EXPECT_TRUE(log.contains("DEBUG vesk_config::rule_provider: rule-provider refresh gen 1 superseded; not installing "
                           "provider=r"));
}

TEST_F(ProviderRefresh, FailedFetchKeepsTheSet) {
  auto provider = http_rule_provider("r", 60);
  RuleRefreshFetch ok = [](const RuleProvider&) -> asio::awaitable<std::expected<RulePayload, std::string>> {
    co_return RulePayload{'a', '.', 't', 'e', 's', 't', '\n'};
  };
  RuleRefreshFetch failing = [](const RuleProvider&) -> asio::awaitable<std::expected<RulePayload, std::string>> {
    co_return std::unexpected(std::string("connect failed"));
  };
  ASSERT_TRUE(run(refresh_rule_provider(provider, ok)));
  auto r = run(refresh_rule_provider(provider, failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connect failed");
  EXPECT_TRUE(provider->matches_domain("a.test"));
  EXPECT_EQ(provider->installed_generation(), 1u);
  // The failed refresh used up a number too: success took 1, failure took 2, and the counter now
  // stands at 3 while the installed generation is still 1.
  EXPECT_EQ(provider->next_generation().load(), 3u);
}

// Which providers get a task, and which tasks a later spawn keeps. A kept
// task is the same child: the group's live count does not grow before the
// aborted ones have run down.
TEST_F(ProviderRefresh, RuleTasksFollowTheProviderSet) {
  auto set = std::make_shared<RuleProviderRefreshState>();
  auto map_of = [](std::vector<RuleProviderPtr> ps) {
    RuleProviderMap m;
    for (auto& p : ps) m.emplace(p->name(), p);
    return std::make_shared<const RuleProviderMap>(std::move(m));
  };
  // Two of the five qualify. The maximum itself is still allowed and one second more is refused
  // with a warning; interval 0 and the File type get no task either.
  set->providers = map_of({http_rule_provider("day", 86'400), http_rule_provider("max", kMaxRefreshIntervalSecs),
                           http_rule_provider("over", kMaxRefreshIntervalSecs + 1), http_rule_provider("zero", 0),
                           http_rule_provider("file", 60, std::nullopt, RuleProviderType::File)});
  ProviderRefreshTasks tasks;
  auto& group = common::runtime_tasks(io_.get_executor());
  // The group belongs to the executor and may hold other tasks, so the checks below count from
  // this base.
  const std::size_t base = group.size();
  test::LogCapture log;
  spawn_rule_provider_refresh_tasks(tasks, set, io_.get_executor());
  EXPECT_EQ(tasks.tasks.size(), 2u);
  EXPECT_TRUE(tasks.tasks.contains("day"));
  EXPECT_TRUE(tasks.tasks.contains("max"));
  EXPECT_TRUE(log.contains("WARN vesk_config::rule_provider_refresh: rule-provider interval exceeds the maximum; not "
                           "auto-refreshing provider=over interval=315360001"));
  EXPECT_EQ(group.size(), base + 2);
  // Lets the two new tasks start and reach their timers before the set changes.
  io_.poll();

  // A rebuild: new objects, same names and intervals: both tasks kept.
  set->providers = map_of({http_rule_provider("day", 86'400), http_rule_provider("max", kMaxRefreshIntervalSecs)});
  spawn_rule_provider_refresh_tasks(tasks, set, io_.get_executor());
  EXPECT_EQ(group.size(), base + 2);

  // A changed interval replaces the task; a removed provider loses it.
  set->providers = map_of({http_rule_provider("day", 3'600)});
  // The old day task and max are aborted here. Both still count until the next poll, which gives 2
  // + 1 = 3 above the base.
  spawn_rule_provider_refresh_tasks(tasks, set, io_.get_executor());
  EXPECT_EQ(tasks.tasks.size(), 1u);
  EXPECT_EQ(tasks.tasks.at("day").interval, 3'600u);
  EXPECT_EQ(group.size(), base + 3);  // two aborted, not yet ended, and the new one
  io_.poll();
  EXPECT_EQ(group.size(), base + 1);
  // Dropping the map entries is enough to end their tasks; the poll then lets them run down.
  tasks.tasks.clear();
  io_.poll();
  EXPECT_EQ(group.size(), base);
}

TEST_F(ProviderRefresh, ProxyTasksFollowTheSectionAndTheProviderObject) {
  // Each entry stands for one case: a qualifies, b has no interval, c is one second over the
  // maximum, and missing is in the section but has no provider in the set.
  auto raw = parse_ok(
      "proxy-providers:\n"
      "  a: {type: file, path: a.yaml, interval: 60}\n"
      "  b: {type: file, path: b.yaml}\n"
      "  c: {type: file, path: c.yaml, interval: 315360001}\n"
      "  missing: {type: file, path: m.yaml, interval: 60}\n");
  auto home = fs::canonical(tmp.path());
  auto registry = std::make_shared<common::DialerRegistryCell>();
  auto make = [&](const char* name) {
    return *build_proxy_provider(name, raw.proxy_providers->at(name), home, false, false, registry);
  };
  auto set = std::make_shared<ProxyProviderSet>(ProxyProviders{{"a", make("a")}, {"b", make("b")}, {"c", make("c")}});
  ProviderRefreshTasks tasks;
  auto& group = common::runtime_tasks(io_.get_executor());
  const std::size_t base = group.size();
  test::LogCapture log;
  spawn_proxy_provider_refresh_tasks(tasks, set, raw.proxy_providers, io_.get_executor());
  EXPECT_EQ(tasks.tasks.size(), 1u);
  EXPECT_TRUE(tasks.tasks.contains("a"));
  EXPECT_TRUE(log.contains("WARN vesk_config::proxy_provider_refresh: proxy-provider interval exceeds the maximum; not "
                           "auto-refreshing provider=c interval=315360001"));
  spawn_proxy_provider_refresh_tasks(tasks, set, raw.proxy_providers, io_.get_executor());
  // The same object with the same interval keeps its task, so the count does not move.
  EXPECT_EQ(group.size(), base + 1);
  // A new object under the same name gets a new task.
  set->store(ProxyProviders{{"a", make("a")}});
  spawn_proxy_provider_refresh_tasks(tasks, set, raw.proxy_providers, io_.get_executor());
  // The replaced task is aborted but has not run down yet, so it is counted beside the new one.
  // Rule tasks differ: they survive a new object with the same name and interval.
  EXPECT_EQ(group.size(), base + 2);
  // Without a section every task goes.
  spawn_proxy_provider_refresh_tasks(tasks, set, std::nullopt, io_.get_executor());
  // The set still holds a at this point; the absent section alone is enough to drop its task.
  EXPECT_TRUE(tasks.tasks.empty());
  io_.poll();
  EXPECT_EQ(group.size(), base);
}

// The loop over a real timer of one second: the first refresh comes one
// period after the start, reads the file again and installs it; once the
// provider is gone from the set the ticks only say so.
TEST_F(ProviderRefresh, ProxyLoopRefreshesAtEachTick) {
  auto raw = parse_ok("proxy-providers: {a: {type: file, path: a.yaml, interval: 1}}\n");
  auto home = fs::canonical(tmp.path());
  {
    // The inner scope closes the stream, so the content is on disk before anything reads the file.
    std::ofstream out(home / "a.yaml");
    out << "- {name: n1, type: http, server: 127.0.0.1, port: 1}\n";
  }
  auto provider = *build_proxy_provider("a", raw.proxy_providers->at("a"), home, false, false,
                                        std::make_shared<common::DialerRegistryCell>());
  auto set = std::make_shared<ProxyProviderSet>(ProxyProviders{{"a", provider}});
  test::LogCapture log;
  auto child = common::runtime_tasks(io_.get_executor()).spawn("loop", proxy_provider_refresh_loop("a", set, 1));
  // updated_at stays 0 until the first refresh. Running in slices of 50 ms lets the loop recheck
  // its limit even when no handler is ready.
  const auto start = Clock::now();
  while (provider->updated_at() == 0 && Clock::now() - start < seconds(5)) io_.run_one_for(std::chrono::milliseconds(50));
  // A refresh right at the start would fail here. The bound sits 100 ms below the one-second
  // period to leave some slack.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_EQ(provider->nodes()->proxies.size(), 1u);
  set->store(ProxyProviders{});
  // The limit still counts from start, so the 5 s cover both waits: about one second to the
  // refresh and one more to the tick that finds the set empty.
  while (!log.contains("proxy-provider gone") && Clock::now() - start < seconds(5))
    io_.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log.contains("DEBUG vesk_config::proxy_provider_refresh: proxy-provider gone; refresh task idle until "
                           "reconcile aborts it provider=a"));
  // The loop does not end when its provider disappears, so it has to be aborted, and polled once
  // more to let it finish.
  child.abort();
  io_.poll();
}

}  // namespace
}  // namespace vesk::config
