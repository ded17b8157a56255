// Rule program figures in one run, at 10,000 and 100,000 rules: parse time,
// compile time (build_rule_ir), and match_rules latency p50/p99 per class of
// connection, beside the naive walk (each rule's own match_target in list
// order) over the same list and connections.
//
// The lists are shaped like real ones (fixed seed): a few dozen
// DOMAIN-KEYWORD first, then about 90% DOMAIN and DOMAIN-SUFFIX, about 9%
// IP-CIDR, some GEOIP on synthetic country sets, and MATCH last.
// Connections: domain hits, IP destinations (half in a listed network) and
// misses.
//
// Then a list of 10,000 DOMAIN-REGEX lines shaped like the public blocking
// lists, parsed as one list: its parse time, what its regex budget was
// charged, and what the allocator holds for it.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rules/rule_eval.hpp"
#include "rules/rule_ir.hpp"
#include "rules/rule_parser.hpp"
#include "rule_workload.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using namespace vesk::bench;

constexpr std::size_t kProbesPerClass = 20000;
constexpr std::size_t kNaiveProbesPerClass = 400;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Percentiles {
  double p50_ns, p99_ns;
};

template <class F>
Percentiles time_each(const std::vector<common::Metadata>& probes, std::size_t count, F&& f) {
  std::vector<double> ns;
  ns.reserve(count);
  std::size_t sink = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const common::Metadata& m = probes[i % probes.size()];
    const auto t0 = Clock::now();
    sink += f(m);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (sink == 0xdeadbeef) std::puts("");
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100]};
}

void run(std::size_t size, const rules::GeodataIndexes& indexes, std::mt19937_64& rng) {
  const Workload w = make_workload(size, rng);
  auto t0 = Clock::now();
  std::vector<rules::RulePtr> list;
  list.reserve(w.lines.size());
  for (const auto& line : w.lines) list.push_back(*rules::parse_rule(line, indexes));
  const double parse_ms = ms_since(t0);
  t0 = Clock::now();
  const rules::RuleIr ir = *rules::build_rule_ir(list);
  const double compile_ms = ms_since(t0);
  std::printf("\n%zu rules: parse %.1f ms, compile %.1f ms (%zu entries, domain index %s)\n", size,
              parse_ms, compile_ms, ir.entries.size(), ir.use_domain_index ? "on" : "off");

  const std::size_t n = 4096;
  std::vector<common::Metadata> domain(n), ip(n), miss(n);
  for (std::size_t i = 0; i < n; ++i) {
    domain[i].host = w.domain_hosts[rng() % w.domain_hosts.size()];
    domain[i].destinationPort = 443;
    ip[i].destinationIP = i % 2 ? w.listed_ips[rng() % w.listed_ips.size()] : random_v4(rng);
    ip[i].destinationPort = 443;
    miss[i].host = "miss-" + random_name(rng);
    miss[i].destinationPort = 80;
  }
  const UsableCheck check;
  const auto program = [&](const common::Metadata& m) {
    return rules::match_rules(ir, list, m, check)->rule_index;
  };
  const auto naive = [&](const common::Metadata& m) -> std::size_t {
    const auto never_pass = [](std::string_view) { return false; };
    for (std::size_t i = 0; i < list.size(); ++i)
      if (const auto* t = list[i]->match_target(m, never_pass); t && check.check_target(**t) == rules::TargetStatus::Usable)
        return i;
    return list.size();
  };
  std::printf("  %-14s %12s %12s %12s %12s %10s\n", "class", "ir p50 ns", "ir p99 ns", "naive p50", "naive p99",
              "p50 ratio");
  const struct {
    const char* name;
    const std::vector<common::Metadata>& probes;
  } classes[] = {{"domain hit", domain}, {"ip dest", ip}, {"miss", miss}};
  for (const auto& c : classes) {
    const Percentiles a = time_each(c.probes, kProbesPerClass, program);
    const Percentiles b = time_each(c.probes, kNaiveProbesPerClass, naive);
    std::printf("  %-14s %12.0f %12.0f %12.0f %12.0f %9.0fx\n", c.name, a.p50_ns, a.p99_ns, b.p50_ns, b.p99_ns,
                b.p50_ns / a.p50_ns);
  }
}

constexpr std::size_t kRegexLines = 10'000;

void run_regex_list(const rules::GeodataIndexes& indexes, std::mt19937_64& rng) {
  const std::vector<std::string> lines = make_regex_list(kRegexLines, rng);
  rules::RegexBudget regexes("rules");
  const rules::RuleContext ctx{indexes, regexes};
  std::vector<rules::RulePtr> list;
  list.reserve(lines.size());
  const std::size_t heap_before = mallinfo2().uordblks;
  const auto t0 = Clock::now();
  std::size_t failed = 0;
  for (const auto& line : lines) {
    auto r = rules::parse_rule(line, ctx);
    if (r)
      list.push_back(std::move(*r));
    else
      ++failed;
  }
  const double parse_ms = ms_since(t0);
  const double heap_mib = static_cast<double>(mallinfo2().uordblks - heap_before) / (1 << 20);
  std::printf("\n%zu DOMAIN-REGEX lines: parse %.1f ms, %zu refused; budget charged %.1f MiB of %.0f MiB; heap %.1f MiB\n",
              lines.size(), parse_ms, failed, static_cast<double>(regexes.used()) / (1 << 20),
              static_cast<double>(rules::kRegexListMaxMem) / (1 << 20), heap_mib);
}

}  // namespace

int main() {
  std::mt19937_64 rng(kSeed);
  const rules::GeodataIndexes indexes = workload_indexes(rng);
  std::printf("rule_match: compiled program (ir) beside the naive in-order walk\n");
  for (std::size_t size : {std::size_t{10'000}, std::size_t{100'000}}) run(size, indexes, rng);
  run_regex_list(indexes, rng);
  return 0;
}
