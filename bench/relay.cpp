// The TCP relay beside straight loopback, in one run, with iperf3 as the
// load: single stream and -P 8, each in both directions, straight to the
// iperf3 server and through handle_tcp_connection (a test acceptor whose
// tunnel's only rule is MATCH,DIRECT). The iperf3 client, the iperf3 server
// and vesk (this process) each run on CPUs of their own (see CpuPlacement),
// the same for a figure's straight and relayed runs, which alternate over
// several short rounds; each figure is the median of the rounds' ratios
// (see paired_ratio; the ratio of the medians is printed beside it), with
// the CPU time per byte of each (iperf3's own and vesk's). A third
// contender in every round, a bare splice forwarder on vesk's CPUs (see
// ReferenceForwarder), shows what the host allows a relay in the same
// minute, apart from what vesk itself costs. Then the
// p50 time of a small request (curl of a small nginx page through the relay)
// while one bulk iperf3 stream runs through the same relay, against the same
// request when idle. Prints each throughput, each relay/straight ratio, the
// latency ratio and the load average the run saw (the figures are only as
// quiet as the host).
//
// Run: build/bench/vesk_bench_relay [seconds per iperf3 run, default 1] [rounds, default 5]
// (needs iperf3, nginx, curl and taskset on PATH).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "figures.hpp"
#include "peer_runs.hpp"
#include "reference_forwarder.hpp"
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

double p50_request_ms(std::vector<std::string> argv, std::uint16_t port) {
  for (std::string a : {"curl", "-sS", "-o", "/dev/null", "-w", "t=%{time_total}\n"}) argv.push_back(std::move(a));
  argv.push_back(fmt::format("http://127.0.0.1:{}/small", port));
  std::vector<double> ms;
  for (int i = 0; i < kLatencySamples; ++i) {
    const std::string out = output_of(argv, std::chrono::seconds(30));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("t=([0-9.]+)"))) throw std::runtime_error("curl failed: " + out);
    ms.push_back(std::stod(m[1]) * 1000.0);
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string load_before = load_average();
  const auto cpus = vesk::bench::CpuPlacement::from_affinity();
  // Before any thread starts: the relay's workers inherit it.
  cpus.pin_this_thread_to_proxy();
  vesk::test::TempDir tmp("vesk-bench-relay");
  const std::uint16_t http_port = free_port();
  vesk::test::write_nginx_conf(tmp.path(), fmt::format("  server {{ listen 127.0.0.1:{}; "
                                                       "location = /small {{ return 200 \"vesk-small\"; }} }}",
                                                       http_port));
  std::vector<std::string> nginx_argv = cpus.on_spare(1, cpus.server);
  std::ranges::copy(vesk::test::nginx_argv(tmp.path()), std::back_inserter(nginx_argv));
  vesk::test::ChildProcess nginx(nginx_argv);
  const std::uint16_t iperf_port = free_port();
  std::vector<std::string> iperf_argv = cpus.on_server();
  // Into a file: a pipe nobody reads while the tests run would fill up after
  // a few dozen tests and stop the server.
  for (const char* a : {"iperf3", "-s", "--logfile"}) iperf_argv.emplace_back(a);
  for (std::string a : {(tmp / "iperf3.log").string(), std::string("-p"), std::to_string(iperf_port)})
    iperf_argv.push_back(std::move(a));
  vesk::test::ChildProcess iperf_server(iperf_argv);
  if (!vesk::test::wait_for_tcp_port(http_port, kPeerGuard) ||
      !vesk::test::wait_for_tcp_port(iperf_port, kPeerGuard)) {
    std::fprintf(stderr, "peers did not start\n%s%s", nginx.output().c_str(), iperf_server.output().c_str());
    return 1;
  }

  vesk::test::RelayAcceptor::Options options;
  options.target_ports = {iperf_port, http_port};
  options.threads = vesk::common::available_parallelism();
  vesk::test::RelayAcceptor relay(std::move(options));
  const vesk::bench::ReferenceForwarder reference(iperf_port);

  fmt::print("relay bench: {} worker threads, {}; {} rounds of {} s per iperf3 run, median (min-max)\n",
             vesk::common::available_parallelism(), cpus.describe(), rounds, seconds);
  for (const int streams : {1, 8}) {
    for (const bool reverse : {false, true}) {
      // CPU seconds per GB moved: the iperf3 client and server, and for the
      // relayed runs vesk too (this process: nothing else in it runs then).
      std::vector<double> straight_cpu, relayed_cpu, vesk_cpu, reference_cpu;
      const auto straight_run = [&] {
        const auto r = vesk::bench::iperf3_run(cpus.on_client(), iperf_port, seconds, streams, reverse);
        straight_cpu.push_back((r.client_cpu_seconds + r.server_cpu_seconds) / (r.bytes / 1e9));
        return r.bits_per_second;
      };
      const auto forwarded_run = [&](std::uint16_t port, std::vector<double>& own_cpu) {
        const double before = vesk::bench::process_cpu_seconds();
        const auto r = vesk::bench::iperf3_run(cpus.on_client(), port, seconds, streams, reverse);
        own_cpu.push_back((vesk::bench::process_cpu_seconds() - before) / (r.bytes / 1e9));
        return std::pair(r, own_cpu.back() * (r.bytes / 1e9));
      };
      const auto relayed_run = [&] {
        const auto [r, ours] = forwarded_run(relay.port(0), vesk_cpu);
        relayed_cpu.push_back((r.client_cpu_seconds + r.server_cpu_seconds + ours) / (r.bytes / 1e9));
        return r.bits_per_second;
      };
      const auto reference_run = [&] { return forwarded_run(reference.port(), reference_cpu).first.bits_per_second; };
      const auto rates = vesk::bench::alternated_rounds(rounds, {straight_run, relayed_run, reference_run});
      using vesk::bench::paired_ratio;
      fmt::print("iperf3 -P {}{:<3}  straight {} Gbit/s  relay {} Gbit/s  ratio {:.3f} (of medians {:.3f})\n",
                 streams, reverse ? " -R" : "", vesk::bench::gbit_text(rates[0]), vesk::bench::gbit_text(rates[1]),
                 paired_ratio(rates[1], rates[0]), vesk::bench::median(rates[1]) / vesk::bench::median(rates[0]));
      fmt::print("              reference forwarder {} Gbit/s  reference/straight {:.3f}  vesk/reference {:.3f}\n",
                 vesk::bench::gbit_text(rates[2]), paired_ratio(rates[2], rates[0]), paired_ratio(rates[1], rates[2]));
      fmt::print("              CPU s/GB  straight {:.3f}  relay {:.3f} (vesk {:.3f}, reference forwarder {:.3f})\n",
                 vesk::bench::median(straight_cpu), vesk::bench::median(relayed_cpu), vesk::bench::median(vesk_cpu),
                 vesk::bench::median(reference_cpu));
      const std::string name =
          fmt::format("relay {} stream{} {}", streams, streams > 1 ? "s" : "", reverse ? "down" : "up");
      vesk::bench::paired_samples_figure(name, rates[1], "loopback", rates[0], 1e-9, "Gbit/s",
                                         vesk::bench::at_least(0.9));
      vesk::bench::paired_samples_figure(name, rates[1], "reference forwarder", rates[2], 1e-9, "Gbit/s",
                                         std::nullopt);
    }
  }

  const std::vector<std::string> probe = cpus.on_spare(0, cpus.client);
  const double idle = p50_request_ms(probe, relay.port(1));
  std::optional<double> bulk_bps;
  std::string bulk_error;
  std::thread bulk([&] {
    try {
      bulk_bps = vesk::bench::iperf3_bps(cpus.on_client(), relay.port(0), std::max(4, seconds * 4), 1, false);
    } catch (const std::exception& e) {
      bulk_error = e.what();
    }
  });
  std::this_thread::sleep_for(1s);  // let the bulk stream ramp up
  const double busy = p50_request_ms(probe, relay.port(1));
  bulk.join();
  if (!bulk_bps) {
    std::fprintf(stderr, "the bulk stream failed: %s\n", bulk_error.c_str());
    return 1;
  }
  fmt::print("small request p50: idle {:.3f} ms, under single-stream bulk ({:.2f} Gbit/s) {:.3f} ms, ratio {:.3f}\n",
             idle, bulk_bps.value_or(0) / 1e9, busy, busy / idle);
  vesk::bench::ratio_figure("relay small request p50 under bulk", busy, "idle relay", idle, "ms");
  fmt::print("load average: before {}, after {}\n", load_before, load_average());
  return 0;
}
