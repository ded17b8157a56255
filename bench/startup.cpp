// Start-up of the vesk executable: time from the start of the process to
// "vesk is running", and the resident set of the idle process after it, for
// a configuration holding a list of 10,000 and of 100,000 DOMAIN-SUFFIX rules
// (as a new user's block list would) and for one without rules. Runs in a
// network namespace of its own with only loopback up (run as root). Prints
// the medians, the ratios to the rule-less start and the load average the
// host showed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "figures.hpp"
#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
// How long the process idles before its resident set is read.
constexpr auto kIdle = std::chrono::seconds(1);

// A block list: domain suffixes sent to REJECT, and a final MATCH.
std::string config_text(std::uint16_t port, std::size_t rules) {
  std::string out = fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: info\nrules:\n", port);
  for (std::size_t i = 0; i + 1 < rules; ++i) out += fmt::format("  - DOMAIN-SUFFIX,ads{}.block{}.test,REJECT\n", i, i % 97);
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
    std::optional<double> max_rss_mib;
    std::optional<double> max_start_ms;
    double start_ms = 0, rss_mib = 0;
  };
  Case cases[] = {{"no rules", 0, {}, {}}, {"10k rules", 10'000, 14.0, {}}, {"100k rules", 100'000, 40.0, 600.0}};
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
  for (const Case& c : cases) {
    const auto bound = [](std::optional<double> v) -> std::optional<vesk::bench::Bound> {
      if (!v) return std::nullopt;
      return vesk::bench::at_most(*v);
    };
    vesk::bench::limit_figure(fmt::format("startup {} idle RSS", c.name), c.rss_mib, "MiB", bound(c.max_rss_mib));
    vesk::bench::limit_figure(fmt::format("startup {} time to running", c.name), c.start_ms, "ms",
                              bound(c.max_start_ms));
  }
  fmt::print("load average before {} after {}\n", load_before, vesk::bench::load_average());
  return 0;
}
