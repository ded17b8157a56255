// The TCP relay beside straight loopback, in one run, with iperf3 as the
// load: single stream and -P 8, each in both directions, straight to the
// iperf3 server and through handle_tcp_connection (a test acceptor whose
// tunnel's only rule is MATCH,DIRECT). Then the p50 time of a small request
// (curl of a small nginx page through the relay) while one bulk iperf3
// stream runs through the same relay, against the same request when idle.
// Prints each throughput, each relay/straight ratio, the latency ratio and
// the load average the run saw (the figures are only as quiet as the host).
//
// Run: build/bench/vesk_bench_relay [seconds per iperf3 run, default 5]
// (needs iperf3, nginx and curl on PATH).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "figures.hpp"
#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/relay_acceptor.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vesk::bench::free_port;
using vesk::bench::load_average;
using vesk::bench::output_of;

constexpr int kLatencySamples = 40;
constexpr auto kPeerGuard = 30s;

double p50_request_ms(std::uint16_t port) {
  std::vector<double> ms;
  for (int i = 0; i < kLatencySamples; ++i) {
    const std::string out = output_of({"curl", "-sS", "-o", "/dev/null", "-w", "t=%{time_total}\n",
                                       fmt::format("http://127.0.0.1:{}/small", port)},
                                      std::chrono::seconds(30));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("t=([0-9.]+)"))) throw std::runtime_error("curl failed: " + out);
    ms.push_back(std::stod(m[1]) * 1000.0);
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string load_before = load_average();
  vesk::test::TempDir tmp("vesk-bench-relay");
  const std::uint16_t http_port = free_port();
  vesk::test::write_nginx_conf(tmp.path(), fmt::format("  server {{ listen 127.0.0.1:{}; "
                                                       "location = /small {{ return 200 \"vesk-small\"; }} }}",
                                                       http_port));
  vesk::test::ChildProcess nginx(vesk::test::nginx_argv(tmp.path()));
  const std::uint16_t iperf_port = free_port();
  vesk::test::ChildProcess iperf_server({"iperf3", "-s", "--forceflush", "-p", std::to_string(iperf_port)});
  if (!vesk::test::wait_for_tcp_port(http_port, kPeerGuard) ||
      !iperf_server.wait_for_line([](std::string_view l) { return l.find("Server listening") != l.npos; },
                                  kPeerGuard)) {
    std::fprintf(stderr, "peers did not start\n%s%s", nginx.output().c_str(), iperf_server.output().c_str());
    return 1;
  }

  vesk::test::RelayAcceptor::Options options;
  options.target_ports = {iperf_port, http_port};
  options.threads = vesk::common::available_parallelism();
  vesk::test::RelayAcceptor relay(std::move(options));

  fmt::print("relay bench: {} worker threads, {} s per iperf3 run\n", vesk::common::available_parallelism(),
             seconds);
  for (const int streams : {1, 8}) {
    for (const bool reverse : {false, true}) {
      const double straight = vesk::bench::iperf3_bps({}, iperf_port, seconds, streams, reverse);
      const double relayed = vesk::bench::iperf3_bps({}, relay.port(0), seconds, streams, reverse);
      fmt::print("iperf3 -P {}{:<3}  straight {:8.2f} Gbit/s  relay {:8.2f} Gbit/s  ratio {:.3f}\n", streams,
                 reverse ? " -R" : "", straight / 1e9, relayed / 1e9, relayed / straight);
      vesk::bench::ratio_figure(fmt::format("relay {} stream{} {}", streams, streams > 1 ? "s" : "",
                                            reverse ? "down" : "up"),
                                relayed / 1e9, "loopback", straight / 1e9, "Gbit/s", vesk::bench::at_least(0.9));
    }
  }

  const double idle = p50_request_ms(relay.port(1));
  std::optional<double> bulk_bps;
  std::thread bulk([&] { bulk_bps = vesk::bench::iperf3_bps({}, relay.port(0), seconds * 4, 1, false); });
  std::this_thread::sleep_for(1s);  // let the bulk stream ramp up
  const double busy = p50_request_ms(relay.port(1));
  bulk.join();
  fmt::print("small request p50: idle {:.3f} ms, under single-stream bulk ({:.2f} Gbit/s) {:.3f} ms, ratio {:.3f}\n",
             idle, bulk_bps.value_or(0) / 1e9, busy, busy / idle);
  vesk::bench::ratio_figure("relay small request p50 under bulk", busy, "idle relay", idle, "ms");
  fmt::print("load average: before {}, after {}\n", load_before, load_average());
  return 0;
}
