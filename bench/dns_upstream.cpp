// UDP upstream exchanges per second against dnsmasq on 127.0.0.1, beside
// dnsperf against the same dnsmasq in the same run. dnsperf keeps up to
// kInFlight queries outstanding on one socket; we run kInFlight tasks, each
// exchanging one query after another, every exchange on a fresh socket.
// Prints both rates and our share of dnsperf's.
//
// Usage: vesk_bench_dns_upstream [SECONDS [THREADS]]   (default 5 s on 2
// runtime threads; needs dnsmasq and
// dnsperf on PATH, and the loopback port kPort free)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/wait.h>

#include "common/outbound/dial_context.hpp"
#include "dns/exchange.hpp"
#include "dnsperf.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;

constexpr std::uint16_t kPort = 5399;
constexpr int kInFlight = 100;
constexpr const char* kName = "bench.vesk.test";

double our_qps(int seconds, unsigned threads) {
  asio::io_context io(static_cast<int>(threads));
  auto client = std::make_shared<dns::UpstreamClient>(
      dns::UdpUpstream{{common::IpAddr::v4(0x7f000001), kPort}}, dns::kUpstreamTimeout);
  const dns::Query query{*dns::Name::parse(kName), dns::RecordType::A};
  std::atomic<long> ok{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < kInFlight; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      common::DialContext ctx;
      while (std::chrono::steady_clock::now() < end) {
        auto r = co_await dns::exchange(client, query, ctx);
        (r && !r->answers.empty() ? ok : failed)++;
      }
    }, asio::detached);
  }
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%ld exchanges failed\n", failed.load());
  return static_cast<double>(ok) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-dns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "queries") << kName << " A\n";

  const pid_t dnsmasq = bench::start_dnsmasq(
      kPort, {"--local-ttl=3600", std::string("--address=/") + kName + "/10.0.0.1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // dnsmasq's start-up; not a measured part

  // Rounds alternate between the two clients, so that load from elsewhere on
  // the machine hits both alike; the median ratio is the figure.
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    const double theirs = bench::dnsperf_qps(kPort, dir / "queries", seconds, kInFlight);
    const double ours = our_qps(seconds, threads);
    ratios.push_back(ours / theirs);
    std::printf("round %d: dnsperf %8.0f q/s, vesk exchange %8.0f q/s, ratio %.2f\n", round, theirs, ours,
                ours / theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio: %.2f (target >= 0.33)\n", ratios[kRounds / 2]);

  bench::stop_child(dnsmasq);
  std::filesystem::remove_all(dir);
  return 0;
}
