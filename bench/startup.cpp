// Start-up of the vesk executable: time from the start of the process to
// "vesk is running", and the resident set of the idle process after it, for
// a generated configuration with 10,000 rules and for the same configuration
// without rules. Runs in a network namespace of its own with only loopback
// up (run as root). Prints the medians, the ratio of the two and the load
// average the host showed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::size_t kRuleCount = 10'000;
// How long the process idles before its resident set is read.
constexpr auto kIdle = std::chrono::seconds(1);

// A typical rule mix: domain suffixes and keywords, address ranges, and a
// final MATCH.
std::string config_text(std::uint16_t port, std::size_t rules) {
  std::string out = fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nrules:\n", port);
  for (std::size_t i = 0; i + 1 < rules; ++i) {
    switch (i % 4) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,site{}.bench.test,DIRECT\n", i); break;
      case 1: out += fmt::format("  - DOMAIN,host{}.bench.test,REJECT\n", i); break;
      case 2: out += fmt::format("  - DOMAIN-KEYWORD,kw{},DIRECT\n", i); break;
      default: out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT\n", (i >> 8) & 0xff, i & 0xff); break;
    }
  }
  if (rules > 0) out += "  - MATCH,DIRECT\n";
  return out;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

struct Run {
  double start_ms = 0;
  double rss_mib = 0;
};

Run run_once(const fs::path& dir, const fs::path& config) {
  const auto t0 = Clock::now();
  vesk::test::ChildProcess vesk({VESK_EXECUTABLE, "-d", dir.string(), "-f", config.string()});
  auto line = vesk.wait_for_line([](std::string_view l) { return l.find("vesk is running") != std::string_view::npos; },
                                 std::chrono::seconds(60));
  const auto t1 = Clock::now();
  if (!line) throw std::runtime_error("vesk did not start:\n" + vesk.output());
  std::this_thread::sleep_for(kIdle);
  Run r{std::chrono::duration<double, std::milli>(t1 - t0).count(), rss_kib(vesk.pid()) / 1024.0};
  vesk.stop();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  vesk::test::ThreadNetns netns;
  if (vesk::test::run_command({"ip", "link", "set", "lo", "up"}) != 0) return 1;
  const std::string load_before = vesk::bench::load_average();
  vesk::test::TempDir dir("vesk-bench-startup");

  struct Case {
    const char* name;
    std::size_t rules;
    double start_ms = 0, rss_mib = 0;
  };
  Case cases[] = {{"no rules", 0}, {"10k rules", kRuleCount}};
  for (auto& c : cases) {
    const fs::path config = dir / fmt::format("config-{}.yaml", c.rules);
    std::ofstream(config) << config_text(vesk::bench::free_port(), c.rules);
    std::vector<double> starts, rss;
    for (int i = 0; i < kRuns; ++i) {
      const Run r = run_once(dir.path(), config);
      starts.push_back(r.start_ms);
      rss.push_back(r.rss_mib);
    }
    c.start_ms = median(starts);
    c.rss_mib = median(rss);
    fmt::print("{:<10} start {:8.1f} ms  idle RSS {:6.1f} MiB  (median of {})\n", c.name, c.start_ms, c.rss_mib, kRuns);
  }
  fmt::print("10k/none   start {:.2f}  RSS {:.2f}\n", cases[1].start_ms / cases[0].start_ms,
             cases[1].rss_mib / cases[0].rss_mib);
  fmt::print("load average before {} after {}\n", load_before, vesk::bench::load_average());
  return 0;
}
