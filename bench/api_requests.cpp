// Requests per second of the control API, side by side in one run: wrk
// sends keep-alive GET /version with "Authorization: Bearer <secret>" to
// the vesk executable's external controller (a configuration with a secret
// and nothing else), and the same requests to nginx answering the same body
// with the same content type (refusing a wrong bearer header, as the API
// does). Both servers run one worker pinned to the same CPU in turn; wrk's
// two threads are pinned to two others. The rounds alternate so that
// machine load hits both alike. Prints each round, the averages, vesk over
// nginx as a figure, and the load average the run saw.
//
// Run: build/bench/vesk_bench_api_requests [seconds per round] [rounds]
// (needs nginx and wrk on PATH).
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "figures.hpp"
#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWrkConnections = 32;
constexpr std::string_view kSecret = "bench-secret-3f9c2a";
constexpr std::string_view kVersionBody = R"({"version":"v0.22.0","orvin":true})";

// The CPUs this process may use, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

// pinned: `argv` behind taskset when there is a CPU list to pin to.
std::vector<std::string> pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// wrk_rate: wrk's requests per second for GET /version on `port`; a run
// with socket errors or answers other than 2xx fails the program.
double wrk_rate(const std::string& cpus, std::uint16_t port, int seconds) {
  const auto rate = vesk::bench::wrk_rate_of(
      pinned(cpus, {"wrk", "-t2", fmt::format("-c{}", kWrkConnections), fmt::format("-d{}s", seconds), "-H",
                    fmt::format("Authorization: Bearer {}", kSecret),
                    fmt::format("http://127.0.0.1:{}/version", port)}),
      seconds);
  if (!rate.problems.empty()) throw std::runtime_error(fmt::format("port {}: {}", port, rate.problems.front()));
  return rate.per_second;
}

// check_answer: one request by hand, so that both sides are known to give
// the same body (a rate of wrong answers proves nothing).
void check_answer(std::uint16_t port, std::string_view who) {
  const std::string out = vesk::bench::output_of(
      {"curl", "-sS", "-i", "-H", fmt::format("Authorization: Bearer {}", kSecret),
       fmt::format("http://127.0.0.1:{}/version", port)},
      std::chrono::seconds(10));
  if (out.find("HTTP/1.1 200") == std::string::npos || !out.ends_with(kVersionBody) ||
      out.find("application/json") == std::string::npos)
    throw std::runtime_error(fmt::format("{} answered:\n{}", who, out));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  signal(SIGPIPE, SIG_IGN);

  // The server side gets the first CPU, wrk the next two; with fewer than
  // three CPUs nothing is pinned.
  const std::vector<int> cpus = allowed_cpus();
  const std::string server_cpu = cpus.size() >= 3 ? std::to_string(cpus[0]) : std::string();
  const std::string wrk_cpus = cpus.size() >= 3 ? fmt::format("{},{}", cpus[1], cpus[2]) : std::string();

  vesk::test::TempDir dir("vesk-bench-api");
  const std::uint16_t nginx_port = vesk::bench::free_port();
  const std::uint16_t vesk_port = vesk::bench::free_port();
  vesk::test::write_nginx_conf(
      dir.path(),
      fmt::format("  server {{\n    listen 127.0.0.1:{} backlog=4096;\n    location = /version {{\n"
                  "      if ($http_authorization != \"Bearer {}\") {{ return 401; }}\n"
                  "      default_type application/json;\n      return 200 '{}';\n    }}\n  }}",
                  nginx_port, kSecret, kVersionBody),
      "error");
  const fs::path config = dir / "config.yaml";
  std::ofstream(config) << fmt::format("external-controller: 127.0.0.1:{}\nsecret: {}\nlog-level: info\n",
                                       vesk_port, kSecret);
  fs::create_directories(dir / "home");

  vesk::test::ChildProcess nginx(pinned(server_cpu, vesk::test::nginx_argv(dir.path())));
  vesk::test::ChildProcess vesk(
      pinned(server_cpu, {VESK_EXECUTABLE, "-d", (dir / "home").string(), "-f", config.string()}));

  int rc = 0;
  try {
    if (!vesk::test::wait_for_tcp_port(nginx_port)) throw std::runtime_error("nginx: " + nginx.output());
    if (!vesk.wait_for_line([](std::string_view l) { return l.find("vesk is running") != std::string_view::npos; },
                            std::chrono::seconds(60)))
      throw std::runtime_error("vesk did not start:\n" + vesk.output());
    check_answer(nginx_port, "nginx");
    check_answer(vesk_port, "vesk");
    const std::string load_before = vesk::bench::load_average();
    fmt::print("api_requests: GET /version with a bearer secret, {} s per round, {} rounds, wrk -t2 -c{}\n",
               seconds, rounds, kWrkConnections);
    fmt::print("server CPU {}, wrk CPUs {}\n", server_cpu.empty() ? "any" : server_cpu,
               wrk_cpus.empty() ? "any" : wrk_cpus);
    double nginx_sum = 0;
    double vesk_sum = 0;
    for (int i = 0; i < rounds; ++i) {
      const double n = wrk_rate(wrk_cpus, nginx_port, seconds);
      const double v = wrk_rate(wrk_cpus, vesk_port, seconds);
      fmt::print("round {}: nginx {:.0f}/s, vesk {:.0f}/s, ratio {:.2f}\n", i + 1, n, v, n > 0 ? v / n : 0.0);
      nginx_sum += n;
      vesk_sum += v;
    }
    vesk::bench::ratio_figure("control API GET /version with a secret (wrk, keep-alive)", vesk_sum / rounds, "nginx",
                              nginx_sum / rounds, "req/s", vesk::bench::at_least(0.5));
    fmt::print("load average: before {}, after {}\n", load_before, vesk::bench::load_average());
  } catch (const std::exception& e) {
    fmt::print(stderr, "api_requests: {}\n", e.what());
    rc = 1;
  }
  return rc;
}
