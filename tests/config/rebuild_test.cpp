/*
 * Checks what the rebuild functions pass on to the code that builds a parser context, and in which
 * order a rule-provider refresh is restarted. No real context is built: a Recorder stands in as
 * the builder and keeps the inputs, which the tests then compare with those from held_inputs. The
 * runtime rebuild keeps the caller's dialer registry, whereas the detached build replaces it, and
 * both get a new provider registry.
 */
#include "config/rebuild.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

// A parser-context build that only keeps what it was given.
struct Recorder {
  // Stays empty until the builder is called, so a set value also proves that the call took place.
  std::optional<ParserContextInputs> seen;
  BuildParserContextFn fn() {
    // The returned function holds a pointer to this Recorder, which must therefore outlive it.
    return [this](const RawConfig&, ParserContextInputs in) -> std::expected<ParserContext, std::string> {
      seen = std::move(in);
      return ParserContext{};
    };
  }
};

// The two registries are separate, non-null cells, so comparing pointers shows which of them was
// kept and which was replaced.
ParserContextInputs held_inputs() {
  ParserContextInputs in;
  in.provider_dir = "/home/x";
  in.dialer_registry = std::make_shared<common::DialerRegistryCell>();
  in.provider_registry = std::make_shared<common::DialerRegistryCell>();
  return in;
}

TEST(Rebuild, WithoutAGlobalStoreSelectionsStayInMemory) {
  // The test is meaningful only while no process-wide store is set, so it stops at once if an
  // earlier test has set one.
  ASSERT_EQ(proxy::global_selector_store(), nullptr);
  boost::asio::io_context io;
  Recorder rec;
  const ParserContextInputs in = held_inputs();
  test::LogCapture log("debug");
  ASSERT_TRUE(rebuild_from_raw_runtime(parse_ok(""), in, io.get_executor(), rec.fn()).has_value());
  ASSERT_TRUE(rec.seen.has_value());
  EXPECT_FALSE(rec.seen->store.has_value());
  EXPECT_EQ(rec.seen->provider_dir, in.provider_dir);
  // The caller's rule-provider slot is kept; the proxy-provider slot is new.
  EXPECT_EQ(rec.seen->dialer_registry, in.dialer_registry);
  // A null pointer would also differ from the caller's cell, so this check is needed before the
  // next one.
  ASSERT_NE(rec.seen->provider_registry, nullptr);
  EXPECT_NE(rec.seen->provider_registry, in.provider_registry);
  EXPECT_TRUE(log.contains(
      "rebuild_from_raw_runtime: no global SelectorStore; group selections will not persist"));
}

// The process-wide store is set once, so this runs in a child.
TEST(RebuildDeathTest, TheGlobalStoreIsReattached) {
  test::TempDir tmp{"vesk-rebuild"};
  // Failed expectations inside the child would not reach the parent's report, so the result is
  // folded into the exit code. The last condition compares pointers: the rebuilt inputs must hold
  // the very store that was opened.
  EXPECT_EXIT(
      {
        auto store = proxy::open_selector_store(tmp / "selector-cache.json");
        boost::asio::io_context io;
        Recorder rec;
        auto built = rebuild_from_raw_runtime(parse_ok(""), held_inputs(), io.get_executor(), rec.fn());
        const bool ok = built && rec.seen && rec.seen->store && rec.seen->store->store == store;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Rebuild, DetachedBuildTouchesNothingRunning) {
  Recorder rec;
  ParserContextInputs in = held_inputs();
  // A store is supplied on purpose; with an unset one, finding none in the recorded inputs would
  // prove nothing.
  in.store = proxy::GroupStore{std::make_shared<proxy::SelectorStore>("/nowhere/s.json", proxy::Selections{}), {}};
  ASSERT_TRUE(build_parser_context_detached(parse_ok(""), in, rec.fn()).has_value());
  ASSERT_TRUE(rec.seen.has_value());
  EXPECT_FALSE(rec.seen->store.has_value());
  ASSERT_NE(rec.seen->dialer_registry, nullptr);
  ASSERT_NE(rec.seen->provider_registry, nullptr);
  EXPECT_NE(rec.seen->dialer_registry, in.dialer_registry);
  EXPECT_NE(rec.seen->provider_registry, in.provider_registry);
  EXPECT_EQ(rec.seen->provider_dir, in.provider_dir);
}

TEST(Rebuild, RespawnSwapsUnderTheLockAndSpawnsAfter) {
  auto state = std::make_shared<RuleProviderRefreshState>();
  auto old_map = std::make_shared<const RuleProviderMap>();
  // Watches the old map without keeping it alive. The move below leaves the state as its only
  // owner, so the pointer expires as soon as the state lets go of the map.
  std::weak_ptr<const RuleProviderMap> old_seen = old_map;
  state->providers = std::move(old_map);
  auto new_map = std::make_shared<const RuleProviderMap>(RuleProviderMap{
      {"a", new_rule_provider(RuleProviderSettings{.name = "a"})}});

  boost::asio::io_context io;
  ProviderRefreshTasks tasks;
  bool spawned = false;
  respawn_rule_provider_refresh(tasks, state, new_map, io.get_executor(),
                                [&](ProviderRefreshTasks& t, const std::shared_ptr<RuleProviderRefreshState>& s,
                                    const boost::asio::any_io_executor&) {
                                  spawned = true;
                                  EXPECT_EQ(&t, &tasks);
                                  // Spawning runs with the mutex free, the new map in place and the old
                                  // one already released.
                                  std::unique_lock lock(s->mutex, std::try_to_lock);
                                  EXPECT_TRUE(lock.owns_lock());
                                  EXPECT_EQ(s->providers, new_map);
                                  EXPECT_TRUE(old_seen.expired());
                                });
  // The checks above run inside the callback, so without this line they would be skipped silently
  // if it were never called.
  EXPECT_TRUE(spawned);
}

}  // namespace
}  // namespace vesk::config
