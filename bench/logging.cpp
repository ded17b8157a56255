// Cost of one log event through the pipeline: rejected and accepted events,
// with and without an idle broadcast layer (no receiver subscribed), and the
// latency of accepted events while the file writer thread is stalled.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/log/nonblocking.hpp"
#include "common/log/pipeline.hpp"

namespace {

using namespace vesk::common::log;

class DiscardSink final : public LogSink {
 public:
  void write(std::string line) override { benchmark::DoNotOptimize(line.data()); }
};

// Blocks every write until the process ends: a writer thread stuck on disk.
class StalledSink final : public LogSink {
 public:
  void write(std::string) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [] { return false; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

std::unique_ptr<LogPipeline> make_pipeline(LogSinkPtr sink, bool with_broadcast) {
  return std::make_unique<LogPipeline>(LogPipelineOptions{
      .filter = LogFilter::parse("info").value(),
      .sink = std::move(sink),
      .colour = false,
      .broadcast = with_broadcast ? std::optional(make_log_broadcast()) : std::nullopt,
      .clock = system_log_clock(),
  });
}

// What VESK_LOG expands to: test, then format and emit.
inline void log_event(LogPipeline& p, Level level, int n) {
  if (p.enabled(level, "vesk_tunnel::tunnel"))
    p.emit(level, "vesk_tunnel::tunnel", fmt::format("connection {} matched rule MATCH", n),
           {{"outbound", "DIRECT"}});
}

void BM_RejectedEvent(benchmark::State& state) {
  auto p = make_pipeline(std::make_unique<DiscardSink>(), state.range(0) != 0);
  int n = 0;
  for (auto _ : state) log_event(*p, Level::Debug, n++);
}
BENCHMARK(BM_RejectedEvent)->ArgName("idle_broadcast")->Arg(0)->Arg(1);

void BM_AcceptedEvent(benchmark::State& state) {
  auto p = make_pipeline(std::make_unique<DiscardSink>(), state.range(0) != 0);
  int n = 0;
  for (auto _ : state) log_event(*p, Level::Info, n++);
}
BENCHMARK(BM_AcceptedEvent)->ArgName("idle_broadcast")->Arg(0)->Arg(1);

// Accepted events into the service file path (the bounded queue in front of
// the writer thread); reports the p99 latency of one event. With the thread
// stalled the queue fills and further lines are dropped, never waited for.
void BM_AcceptedEventLatency(benchmark::State& state) {
  const bool stalled = state.range(0) != 0;
  LogSinkPtr inner = stalled ? LogSinkPtr(std::make_unique<StalledSink>())
                             : LogSinkPtr(std::make_unique<DiscardSink>());
  auto* writer = new NonBlockingWriter(std::move(inner));
  // The stalled thread can never finish; leave the writer to the process.
  struct Sink final : LogSink {
    NonBlockingWriter* w;
    explicit Sink(NonBlockingWriter* w) : w(w) {}
    void write(std::string line) override { w->write(std::move(line)); }
  };
  auto p = make_pipeline(std::make_unique<Sink>(writer), /*with_broadcast=*/true);
  std::vector<double> ns;
  ns.reserve(1 << 20);
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    log_event(*p, Level::Info, n++);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["dropped"] = static_cast<double>(writer->dropped());
  if (!stalled) delete writer;
}
BENCHMARK(BM_AcceptedEventLatency)->ArgName("stalled")->Arg(0)->Arg(1)->Iterations(500000);

}  // namespace

BENCHMARK_MAIN();
