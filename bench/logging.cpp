// Cost of one log event through the pipeline: rejected and accepted events,
// with and without an idle broadcast layer (no receiver subscribed), the
// latency of accepted events while the file writer thread is stalled, and
// an accepted event with ten /logs clients of the control API subscribed
// (served over loopback by the real server and router, one client never
// reading) beside one with none: that ratio is a figure.
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "api/serve_api.hpp"
#include "common/async/runtime.hpp"
#include "common/log/nonblocking.hpp"
#include "common/log/pipeline.hpp"
#include "figures.hpp"
#include "tunnel/tunnel.hpp"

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

std::unique_ptr<LogPipeline> make_pipeline(LogSinkPtr sink, std::optional<LogBroadcast> broadcast) {
  return std::make_unique<LogPipeline>(LogPipelineOptions{
      .filter = LogFilter::parse("info").value(),
      .sink = std::move(sink),
      .colour = false,
      .broadcast = std::move(broadcast),
      .clock = system_log_clock(),
  });
}

std::unique_ptr<LogPipeline> make_pipeline(LogSinkPtr sink, bool with_broadcast) {
  return make_pipeline(std::move(sink), with_broadcast ? std::optional(make_log_broadcast()) : std::nullopt);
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

// LogsClients: the control API on 127.0.0.1 (its own runtime of two
// threads) with `count` clients of GET /logs, all but one read by a thread
// of their own; the last never reads, so its socket fills and its feed
// waits on the write.
class LogsClients {
 public:
  LogsClients(LogBroadcast events, int count) : runtime_(*vesk::common::Runtime::build({.worker_threads = 2})) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    tcp::acceptor acceptor(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    vesk::config::RunRecords records;
    records.tunnel = vesk::tunnel::Tunnel::create();
    vesk::api::ControlApiInputs in{
        .records = std::move(records),
        .secret = std::nullopt,
        .log_sender = events,
        .listeners = {},
        .external_ui = std::nullopt,
        .external_controller = vesk::common::SocketAddr{vesk::common::IpAddr::v4({127, 0, 0, 1}), port},
    };
    server_ = runtime_->spawn(vesk::api::serve_api(std::move(acceptor), std::move(in)));
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
      const std::string request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
      fds_.push_back(fd);
    }
    for (int i = 0; i < 2000 && events.receiver_count() < static_cast<std::size_t>(count); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (events.receiver_count() != static_cast<std::size_t>(count)) throw std::runtime_error("clients not subscribed");
    if (count > 1) reader_ = std::thread([this] { drain(); });
  }
  ~LogsClients() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    server_.abort();
    runtime_->shutdown();
    for (const int fd : fds_) ::close(fd);
  }

 private:
  // Reads every client but the last until stopped.
  void drain() {
    std::vector<pollfd> polled;
    for (std::size_t i = 0; i + 1 < fds_.size(); ++i) polled.push_back({fds_[i], POLLIN, 0});
    char buf[1 << 16];
    while (!stop_) {
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (auto& p : polled)
        if (p.revents & POLLIN) (void)::recv(p.fd, buf, sizeof buf, 0);
    }
  }

  std::unique_ptr<vesk::common::Runtime> runtime_;
  vesk::common::TaskHandle<void> server_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

void accepted_event_with_clients(benchmark::State& state, int clients) {
  LogBroadcast events = make_log_broadcast();
  auto p = make_pipeline(std::make_unique<DiscardSink>(), events);
  LogsClients served(events, clients);
  int n = 0;
  // Enough to fill the silent client's socket before the timing starts.
  if (clients > 0)
    for (int i = 0; i < 200'000; ++i) log_event(*p, Level::Info, n++);
  // The caller's own CPU time is the cost; on a busy host the wall time
  // also counts the moments the calling thread was not running.
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  const double cpu_start = cpu_now();
  for (auto _ : state) log_event(*p, Level::Info, n++);
  state.counters["cpu_ns"] = (cpu_now() - cpu_start) / static_cast<double>(state.iterations());
}

void BM_AcceptedEventNoLogsClients(benchmark::State& state) { accepted_event_with_clients(state, 0); }
BENCHMARK(BM_AcceptedEventNoLogsClients)->UseRealTime();

void BM_AcceptedEventTenLogsClientsOneStalled(benchmark::State& state) { accepted_event_with_clients(state, 10); }
BENCHMARK(BM_AcceptedEventTenLogsClientsOneStalled)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vesk::bench::run_benchmarks(argc, argv, [](const vesk::bench::BenchRuns& runs) {
    const auto none = runs.find("BM_AcceptedEventNoLogsClients");
    const auto ten = runs.find("BM_AcceptedEventTenLogsClientsOneStalled");
    if (none == runs.end() || ten == runs.end()) return;
    vesk::bench::ratio_figure("log call with ten /logs clients, one stalled, beside none (caller's CPU time)",
                              ten->second.counters.at("cpu_ns"), "no clients", none->second.counters.at("cpu_ns"),
                              "ns", vesk::bench::at_most(2));
    vesk::bench::ratio_figure("log call with ten /logs clients, one stalled, beside none (wall time)",
                              ten->second.seconds_per_iteration * 1e9, "no clients",
                              none->second.seconds_per_iteration * 1e9, "ns");
  });
}
