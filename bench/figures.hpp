// Figures a benchmark reports for scripts/bench, one line each:
//   figure {"figure": ..., "ours": ..., "peer": ..., "ratio": ..., "target": ..., "met": ...}
// beside whatever the program prints for a reader. A ratio figure compares
// ours with a peer measured in the same run (ratio = ours / peer, in the
// figure's own unit); a limit figure holds ours against a fixed bound.
// Google Benchmark programs run through run_benchmarks(), which keeps every
// run's time per iteration and counters for the figures built after it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::bench {

// Bound: what a figure must reach. `at_least` true means ours (or the
// ratio) must be >= value, else <= value.
struct Bound {
  bool at_least;
  double value;
};
inline Bound at_least(double v) { return {true, v}; }
inline Bound at_most(double v) { return {false, v}; }

inline std::string value_text(double v, std::string_view unit) {
  return unit.empty() ? fmt::format("{:.4g}", v) : fmt::format("{:.4g} {}", v, unit);
}

inline void emit_figure(nlohmann::json line) {
  std::printf("figure %s\n", line.dump().c_str());
  std::fflush(stdout);
}

// ratio_figure: ours beside a peer of the same run; a bound, if any, is on
// ours / peer.
inline void ratio_figure(std::string_view name, double ours, std::string_view peer_name, double peer,
                         std::string_view unit, std::optional<Bound> bound = std::nullopt) {
  const double ratio = peer != 0 ? ours / peer : 0;
  nlohmann::json line{{"figure", name},
                      {"ours", value_text(ours, unit)},
                      {"peer", fmt::format("{} {}", peer_name, value_text(peer, unit))},
                      {"ratio", fmt::format("{:.3f}", ratio)}};
  if (bound) {
    line["target"] = fmt::format("ratio {} {}", bound->at_least ? ">=" : "<=", bound->value);
    line["met"] = bound->at_least ? ratio >= bound->value : ratio <= bound->value;
  }
  emit_figure(std::move(line));
}

// limit_figure: ours against a fixed bound (or against nothing: a figure
// worth a row of its own).
inline void limit_figure(std::string_view name, double ours, std::string_view unit,
                         std::optional<Bound> bound = std::nullopt) {
  nlohmann::json line{{"figure", name}, {"ours", value_text(ours, unit)}};
  if (bound) {
    line["target"] = fmt::format("{} {}", bound->at_least ? ">=" : "<=", value_text(bound->value, unit));
    line["met"] = bound->at_least ? ours >= bound->value : ours <= bound->value;
  }
  emit_figure(std::move(line));
}

// BenchRun: one Google Benchmark run as the figures see it.
struct BenchRun {
  double seconds_per_iteration = 0;  // real time
  std::map<std::string, double> counters;
  // The rate of every run of this name, in the order they ran: bytes per
  // second where the run counts bytes, else iterations per second.
  std::vector<double> rates;
};
// Keyed by the benchmark's name without its "/..." qualifiers.
using BenchRuns = std::map<std::string, BenchRun>;

class CapturingReporter final : public benchmark::ConsoleReporter {
 public:
  explicit CapturingReporter(BenchRuns& runs) : runs_(runs) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      BenchRun& out = runs_[name];
      out.seconds_per_iteration = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [key, counter] : r.counters) out.counters[key] = counter.value;
      out.rates.push_back(r.counters.contains("bytes_per_second") ? r.counters.at("bytes_per_second").value
                                                                   : 1 / out.seconds_per_iteration);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  BenchRuns& runs_;
};

// run_benchmarks runs what the command line selects, then hands every run to
// `figures` (a benchmark left out by a filter is missing from the map).
inline int run_benchmarks(int argc, char** argv, const std::function<void(const BenchRuns&)>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchRuns runs;
  CapturingReporter reporter(runs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  figures(runs);
  return 0;
}

// rate_ratio_figure: a figure from two benchmarks of the run, as the rate of
// ours beside the peer's (their bytes per second where both count bytes,
// else iterations per second), skipped when either did not run.
inline void rate_ratio_figure(const BenchRuns& runs, std::string_view name, const std::string& ours,
                              const std::string& peer, std::string_view peer_name, std::optional<Bound> bound) {
  const auto o = runs.find(ours);
  const auto p = runs.find(peer);
  if (o == runs.end() || p == runs.end()) return;
  const auto& oc = o->second.counters;
  const auto& pc = p->second.counters;
  if (oc.contains("bytes_per_second") && pc.contains("bytes_per_second")) {
    ratio_figure(name, oc.at("bytes_per_second") / (1 << 20), peer_name, pc.at("bytes_per_second") / (1 << 20),
                 "MiB/s", bound);
    return;
  }
  ratio_figure(name, 1 / o->second.seconds_per_iteration, peer_name, 1 / p->second.seconds_per_iteration, "op/s",
               bound);
}

// median of a list of samples (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// paired_ratio: the median of the rounds' ratios of ours to the peer, where
// round i ran ours[i] and peer[i] close together in time. Where the host's
// own speed drifts between rounds (a loopback transfer here swings 2-4x from
// one second to the next), a ratio of the two medians may set a fast round of
// one against a slow round of the other; a round's pair saw the same host.
inline double paired_ratio(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i)
    if (peer[i] > 0) ratios.push_back(ours[i] / peer[i]);
  return median(ratios);
}

// paired_samples_figure: samples of ours and of a peer taken in rounds (see
// paired_ratio), each shown as its median times `scale` in `unit`; the ratio
// (and a bound, if any) is the paired one.
inline void paired_samples_figure(std::string_view name, const std::vector<double>& ours, std::string_view peer_name,
                                  const std::vector<double>& peer, double scale, std::string_view unit,
                                  std::optional<Bound> bound = std::nullopt) {
  const double ratio = paired_ratio(ours, peer);
  nlohmann::json line{{"figure", name},
                      {"ours", value_text(median(ours) * scale, unit)},
                      {"peer", fmt::format("{} {}", peer_name, value_text(median(peer) * scale, unit))},
                      {"ratio", fmt::format("{:.3f}", ratio)},
                      {"rounds", std::min(ours.size(), peer.size())}};
  if (bound) {
    line["target"] = fmt::format("ratio {} {}", bound->at_least ? ">=" : "<=", bound->value);
    line["met"] = bound->at_least ? ratio >= bound->value : ratio <= bound->value;
  }
  emit_figure(std::move(line));
}

// paired_rate_ratio_figure: for two benchmarks registered in rounds (one run
// of each per round, "name/round:N"), the median of the rounds' ratios of
// ours to the peer, beside each one's median rate. Skipped when either did
// not run.
inline void paired_rate_ratio_figure(const BenchRuns& runs, std::string_view name, const std::string& ours,
                                     const std::string& peer, std::string_view peer_name, std::optional<Bound> bound) {
  const auto o = runs.find(ours);
  const auto p = runs.find(peer);
  if (o == runs.end() || p == runs.end()) return;
  const std::vector<double>& ours_rates = o->second.rates;
  const std::vector<double>& peer_rates = p->second.rates;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours_rates.size(), peer_rates.size()); ++i)
    if (peer_rates[i] > 0) ratios.push_back(ours_rates[i] / peer_rates[i]);
  const bool bytes = o->second.counters.contains("bytes_per_second");
  const double scale = bytes ? 1.0 / (1 << 20) : 1.0;
  const std::string_view unit = bytes ? "MiB/s" : "op/s";
  const double ratio = median(ratios);
  nlohmann::json line{{"figure", name},
                      {"ours", value_text(median(ours_rates) * scale, unit)},
                      {"peer", fmt::format("{} {}", peer_name, value_text(median(peer_rates) * scale, unit))},
                      {"ratio", fmt::format("{:.3f}", ratio)},
                      {"rounds", ratios.size()}};
  if (bound) {
    line["target"] = fmt::format("ratio {} {}", bound->at_least ? ">=" : "<=", bound->value);
    line["met"] = bound->at_least ? ratio >= bound->value : ratio <= bound->value;
  }
  emit_figure(std::move(line));
}

// paired_cost_ratio_figure: as paired_rate_ratio_figure, but the figure is
// the time per iteration, and the ratio is ours over the peer's.
inline void paired_cost_ratio_figure(const BenchRuns& runs, std::string_view name, const std::string& ours,
                                     const std::string& peer, std::string_view peer_name, std::optional<Bound> bound) {
  const auto o = runs.find(ours);
  const auto p = runs.find(peer);
  if (o == runs.end() || p == runs.end()) return;
  auto costs = [](const std::vector<double>& rates) {
    std::vector<double> seconds;
    for (const double r : rates) seconds.push_back(r > 0 ? 1 / r : 0);
    return seconds;
  };
  paired_samples_figure(name, costs(o->second.rates), peer_name, costs(p->second.rates), 1e3, "ms", bound);
}

// cost_ratio_figure: as rate_ratio_figure, but the figure is the time per
// iteration, and the bound is on ours over the peer's.
inline void cost_ratio_figure(const BenchRuns& runs, std::string_view name, const std::string& ours,
                              const std::string& peer, std::string_view peer_name, std::optional<Bound> bound) {
  const auto o = runs.find(ours);
  const auto p = runs.find(peer);
  if (o == runs.end() || p == runs.end()) return;
  ratio_figure(name, o->second.seconds_per_iteration * 1e3, peer_name, p->second.seconds_per_iteration * 1e3, "ms",
               bound);
}

}  // namespace vesk::bench
