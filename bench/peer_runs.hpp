// Helpers of the benchmarks that run real peers beside vesk: a free loopback
// port, a command's output, iperf3's received rate, wrk's request rate, the
// CPUs each side of a throughput run is pinned to, medians of alternated
// rounds and the load average the host showed (the figures are only as quiet
// as the host).
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "support/netns.hpp"

namespace vesk::bench {

// free_port: a TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// output_of: stdout and stderr of a finished command.
inline std::string output_of(const std::vector<std::string>& argv, std::chrono::seconds guard) {
  vesk::test::ChildProcess p(argv);
  p.wait_for_line([](std::string_view) { return false; }, guard);
  p.stop();
  return p.output();
}

// Iperf3Run: what an iperf3 client run reports: the received rate and
// bytes, and the CPU time its client and its server spent on the test.
struct Iperf3Run {
  double bits_per_second = 0;
  double bytes = 0;
  double client_cpu_seconds = 0;
  double server_cpu_seconds = 0;
};

// iperf3_run: an iperf3 client run against 127.0.0.1:port, its argv behind
// `prefix` (a wrapper such as taskset or proxychains4, or nothing).
inline Iperf3Run iperf3_run(std::vector<std::string> prefix, std::uint16_t port, int seconds, int streams,
                            bool reverse) {
  std::vector<std::string> argv = std::move(prefix);
  for (std::string a : {"iperf3", "-c", "127.0.0.1", "-p"}) argv.push_back(std::move(a));
  argv.push_back(std::to_string(port));
  for (std::string a : {std::string("-t"), std::to_string(seconds), std::string("-P"), std::to_string(streams),
                        std::string("-J")})
    argv.push_back(std::move(a));
  if (reverse) argv.push_back("-R");
  // The server takes a new test only once it has seen the last one's
  // connections close, which through a proxy may come a moment after the
  // client has its results.
  for (int attempt = 0;; ++attempt) {
    const std::string out = output_of(argv, std::chrono::seconds(seconds + 30));
    const auto brace = out.find('{');
    const auto json = nlohmann::json::parse(brace == std::string::npos ? std::string() : out.substr(brace), nullptr,
                                            /*allow_exceptions=*/false);
    const auto number = [&](const char* pointer) -> std::optional<double> {
      if (json.is_discarded()) return std::nullopt;
      const auto v = json.value(nlohmann::json::json_pointer(pointer), nlohmann::json());
      return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    };
    const auto rate = number("/end/sum_received/bits_per_second");
    if (rate) {
      // iperf3 gives each side's CPU time as a share of the test's duration.
      const double took = number("/end/sum_received/seconds").value_or(0);
      return {*rate, number("/end/sum_received/bytes").value_or(0),
              number("/end/cpu_utilization_percent/host_total").value_or(0) / 100 * took,
              number("/end/cpu_utilization_percent/remote_total").value_or(0) / 100 * took};
    }
    // A test whose streams never connected never started: the server may
    // have been between tests (it re-listens after each), which through a
    // proxy shows as a closed or reset control connection rather than
    // "busy". A failure after the streams connected is the run's own.
    const auto connected = json.is_discarded()
                               ? nlohmann::json()
                               : json.value(nlohmann::json::json_pointer("/start/connected"), nlohmann::json());
    const bool never_started = connected.is_array() && connected.empty();
    if (attempt >= 5 || (out.find("busy") == std::string::npos && !never_started)) {
      std::string command;
      for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
      throw std::runtime_error(fmt::format("iperf3 failed ({}): {}", command, out));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// iperf3_bps: the received rate in bits per second of iperf3_run.
inline double iperf3_bps(std::vector<std::string> prefix, std::uint16_t port, int seconds, int streams, bool reverse) {
  return iperf3_run(std::move(prefix), port, seconds, streams, reverse).bits_per_second;
}

// process_cpu_seconds: the CPU time this process has used so far.
inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CpuPlacement: fixed, disjoint CPUs for the iperf3 client, the iperf3
// server and the proxy under test (vesk or a peer proxy), taken in order from
// the CPUs this process may use. Where a scheduler packs runnable threads
// onto few CPUs, where client, server and proxy happen to land decides a
// loopback throughput figure more than the proxy does; pinned, a baseline and
// its subject run with the same placement. With fewer than four CPUs nothing
// is pinned.
struct CpuPlacement {
  int client = -1;
  int server = -1;
  std::vector<int> proxy;  // up to two
  // Further CPUs, for side traffic such as a latency probe (may be empty).
  std::vector<int> spare;

  static CpuPlacement from_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    CpuPlacement p;
    if (cpus.size() < 4) return p;
    p.client = cpus[0];
    p.server = cpus[1];
    p.proxy = {cpus[2], cpus[3]};
    p.spare.assign(cpus.begin() + 4, cpus.end());
    return p;
  }
  bool pinned() const { return client >= 0; }

  // The argv prefix that runs a command on `cpus` (nothing when unpinned).
  static std::vector<std::string> on(const std::vector<int>& cpus) {
    if (cpus.empty() || cpus.front() < 0) return {};
    std::string list;
    for (const int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
    return {"taskset", "-c", list};
  }
  std::vector<std::string> on_client() const { return on({client}); }
  std::vector<std::string> on_server() const { return on({server}); }
  std::vector<std::string> on_proxy() const { return on(proxy); }
  // A spare CPU, else the given fallback.
  std::vector<std::string> on_spare(std::size_t i, int fallback) const {
    return on({i < spare.size() ? spare[i] : fallback});
  }

  // pin_this_thread_to_proxy moves the calling thread to the proxy's CPUs;
  // threads it starts afterwards (an in-process vesk's workers) inherit them.
  void pin_this_thread_to_proxy() const {
    if (!pinned()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : proxy) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
  }

  std::string describe() const {
    if (!pinned()) return "unpinned (fewer than 4 CPUs allowed)";
    return fmt::format("iperf3 client on CPU {}, server on CPU {}, proxy on CPUs {},{}", client, server, proxy[0],
                       proxy[1]);
  }
};

// alternated_rounds runs every measurement once per round, forward in even
// rounds and backward in odd ones, so that a drift of the host's load falls
// on each of them alike, and returns each one's samples in its own order.
inline std::vector<std::vector<double>> alternated_rounds(int rounds,
                                                          const std::vector<std::function<double()>>& runs) {
  std::vector<std::vector<double>> samples(runs.size());
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::size_t i = r % 2 ? runs.size() - 1 - k : k;
      samples[i].push_back(runs[i]());
    }
  return samples;
}

// gbit_text: "median (min-max)" of a run's samples, in Gbit/s.
inline std::string gbit_text(const std::vector<double>& bps) {
  const auto [lo, hi] = std::ranges::minmax(bps);
  return fmt::format("{:7.2f} ({:.2f}-{:.2f})", median(bps) / 1e9, lo / 1e9, hi / 1e9);
}

// WrkRate: wrk's requests per second, and the lines where it reported socket
// errors or answers other than 2xx and 3xx.
struct WrkRate {
  double per_second = 0;
  std::vector<std::string> problems;
};

// wrk_rate_of: runs `argv` (wrk and its options, possibly behind a wrapper
// such as taskset) for a run of `seconds` and reads its report.
inline WrkRate wrk_rate_of(const std::vector<std::string>& argv, int seconds) {
  vesk::test::ChildProcess wrk(argv);
  wrk.wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(seconds + 60));
  if (wrk.stop() != 0) throw std::runtime_error("wrk failed: " + wrk.output());
  const std::string& out = wrk.output();
  WrkRate rate;
  std::smatch m;
  for (const char* problem : {"Socket errors: [^\n]*", "Non-2xx or 3xx responses: [^\n]*"})
    if (std::regex_search(out, m, std::regex(problem))) rate.problems.push_back(m.str());
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) throw std::runtime_error(out);
  rate.per_second = std::stod(m[1]);
  return rate;
}

inline std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

}  // namespace vesk::bench
