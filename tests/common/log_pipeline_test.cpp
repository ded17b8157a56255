/*
 * Checks the whole logging pipeline: an event goes to the text sink if the filter passes it, and
 * to the broadcast if somebody is subscribed. Fixture joins a memory sink, a fixed clock and a
 * broadcast, so a test can emit events and inspect both outputs. Further tests swap the filter
 * through a handle while the pipeline runs, and the last two cover the process-wide level control
 * and the logging macros.
 */
#include "common/log/pipeline.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vesk::common::log {
namespace {

using namespace std::chrono;

// Shared by the fixture and the sink; the mutex guards the vector, as several threads may emit.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

class MemorySink final : public LogSink {
 public:
  explicit MemorySink(std::shared_ptr<Lines> out) : out_(std::move(out)) {}
  void write(std::string line) override {
    std::lock_guard lock(out_->mutex);
    out_->lines.push_back(std::move(line));
  }

 private:
  std::shared_ptr<Lines> out_;
};

// A pipeline over an in-memory sink and a fixed clock that counts its reads.
struct Fixture {
  explicit Fixture(std::string_view filter = "info")
      : lines(std::make_shared<Lines>()), broadcast(make_log_broadcast()) {
    // Built in the constructor body, after all members are initialised, so the clock can use the
    // counter and the fixed time.
    pipeline = std::make_unique<LogPipeline>(LogPipelineOptions{
        .filter = LogFilter::parse(filter).value(),
        .sink = std::make_unique<MemorySink>(lines),
        .colour = false,
        .broadcast = broadcast,
        .clock = [this] {
          ++clock_reads;
          return kNow;
        },
    });
  }
  // Returns a copy made under the lock, so callers can inspect it while other threads still emit.
  std::vector<std::string> written() {
    std::lock_guard lock(lines->mutex);
    return lines->lines;
  }

  static constexpr sys_days kDay{2025y / March / 1};
  const system_clock::time_point kNow = kDay + 8h;
  std::shared_ptr<Lines> lines;
  LogBroadcast broadcast;
  std::unique_ptr<LogPipeline> pipeline;
  // Atomic because the stress test reaches the clock from four threads.
  std::atomic<int> clock_reads{0};
};

TEST(LogPipeline, DefaultFilterWritesInfoAndAbove) {
  Fixture f;
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    f.pipeline->emit(l, "vesk", "m", {});
  const auto out = f.written();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find(" INFO vesk: m"), std::string::npos);
  EXPECT_NE(out[2].find("ERROR vesk: m"), std::string::npos);
}

// With no subscriber and a filter that rejects debug, neither output wants the event. The
// untouched clock proves that emit returned before building anything.
TEST(LogPipeline, IdleBroadcastBuildsNoRecord) {
  Fixture f;
  EXPECT_FALSE(f.pipeline->enabled(Level::Debug, "vesk"));
  f.pipeline->emit(Level::Debug, "vesk", "hidden", {});
  EXPECT_EQ(f.clock_reads, 0);  // neither a line nor a record was made
  EXPECT_TRUE(f.written().empty());
}

TEST(LogPipeline, BroadcastSeesEveryLevelWhileTheFilterHidesSome) {
  Fixture f;
  auto rx = f.broadcast.subscribe();
  // A subscriber makes every level and target count as enabled, whatever the text filter says.
  EXPECT_TRUE(f.pipeline->enabled(Level::Trace, "anything"));
  f.pipeline->emit(Level::Trace, "vesk_dns", "t", {{"k", "v"}});
  f.pipeline->emit(Level::Debug, "vesk", "d", {});
  f.pipeline->emit(Level::Info, "vesk", "i", {{"error", "x"}});
  f.pipeline->emit(Level::Warn, "vesk", "w", {});
  f.pipeline->emit(Level::Error, "vesk", "e\nnext", {});
  // Records have no trace level, so trace arrives as Debug. The message keeps its raw line feed,
  // because escaping belongs to the text output.
  const LogRecord expected[] = {
      {"t", f.kNow, LogLevel::Debug},   {"d", f.kNow, LogLevel::Debug},
      {"i", f.kNow, LogLevel::Info},    {"w", f.kNow, LogLevel::Warning},
      {"e\nnext", f.kNow, LogLevel::Error},
  };
  for (const auto& e : expected) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, e);  // message only: fields are dropped
  }
  EXPECT_EQ(f.written().size(), 3u);  // trace and debug stay out of the text output
}

// One handle reloads the same pipeline repeatedly, and each row depends only on the level it has
// just installed.
TEST(LogPipeline, ReloadThroughTheLevelTexts) {
  Fixture f;
  const auto handle = f.pipeline->filter_handle();
  struct Case {
    const char* level;
    Level event;
    bool written;
  };
  const Case cases[] = {
      {"Warning", Level::Info, false}, {"Warning", Level::Warn, true},
      {"silent", Level::Error, false}, {"DEBUG", Level::Debug, true},
      {"debug", Level::Trace, false},  {"info", Level::Info, true},
      {"info", Level::Debug, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level));
    ASSERT_TRUE(reload_log_level(handle, c.level).has_value());
    // Lines pile up across the rows, so each row compares the count before and after its own
    // event.
    const auto before = f.written().size();
    f.pipeline->emit(c.event, "vesk", "m", {});
    EXPECT_EQ(f.written().size() - before, c.written ? 1u : 0u);
  }
}

// The name is lowercased first, hence "verbose" in the message. The bad part is then skipped,
// which leaves a filter without directives that hides even errors, yet the reload itself reports
// success.
TEST(LogPipeline, ReloadWithAnInvalidLevelInstallsAnEmptyFilter) {
  Fixture f;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reload_log_level(f.pipeline->filter_handle(), "Verbose").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ignoring `verbose`: invalid level filter\n");
  f.pipeline->emit(Level::Error, "vesk", "m", {});
  EXPECT_TRUE(f.written().empty());
}

TEST(LogPipeline, ReloadAfterThePipelineIsGone) {
  auto f = std::make_unique<Fixture>();
  const auto handle = f->pipeline->filter_handle();
  // The handle does not keep the pipeline alive; a reload after this point returns an error.
  f.reset();
  auto r = reload_log_level(handle, "info");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "subscriber no longer exists");
}

TEST(LogPipeline, ConcurrentReloadAndEmitStress) {
  Fixture f;
  auto handle = f.pipeline->filter_handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) f.pipeline->emit(Level::Warn, "vesk", "m", {});
    });
  // Alternates between a filter that passes the Warn events and one that hides them, while four
  // threads emit.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(reload_log_level(handle, i % 2 ? "error" : "warning").has_value());
  for (auto& t : threads) t.join();
  // Only an upper bound of 4 × 2000 lines is certain, since the number hidden depends on thread
  // timing.
  EXPECT_LE(f.written().size(), 8000u);
}

// The control is shared by the whole process, so the first check needs a run in which nothing has
// set it yet.
TEST(LogLevelControl, FirstFillWins) {
  EXPECT_EQ(log_level_control(), nullptr);
  std::vector<std::string> seen;
  EXPECT_TRUE(set_log_level_control([&](std::string_view level) -> std::expected<void, std::string> {
    seen.emplace_back(level);
    return {};
  }));
  // The second attempt returns false and must leave the first function in place; the call below
  // would otherwise return an error.
  EXPECT_FALSE(set_log_level_control([](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("second"));
  }));
  const LogLevelControl* control = log_level_control();
  ASSERT_NE(control, nullptr);
  // Receives the text as given: "warning" is not mapped to warn on the way.
  EXPECT_TRUE((*control)("warning").has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"warning"});
}

// The macros name no pipeline, so their events must arrive through the one that capture has put in
// place.
TEST(LogFrontEnd, MacrosReachTheInstalledPipeline) {
  test::LogCapture capture("info");
  int formatted = 0;
  // Counts its own calls, which shows whether a macro evaluated its arguments.
  auto count = [&] { return ++formatted; };
  VESK_DEBUG("vesk", "hidden {}", count());
  EXPECT_EQ(formatted, 0);  // arguments are not evaluated for a rejected event
  VESK_INFO("vesk", "shown {}", 1);
  VESK_LOG_FIELDS(Level::Error, "vesk", "vesk stopped with an error", {"error", "boom"});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compares only the end of the line, because the timestamp comes from a clock the test does not
  // set.
  EXPECT_TRUE(lines[0].ends_with(" INFO vesk: shown 1\n"));
  EXPECT_TRUE(lines[1].ends_with("ERROR vesk: vesk stopped with an error error=boom\n"));
}

}  // namespace
}  // namespace vesk::common::log
