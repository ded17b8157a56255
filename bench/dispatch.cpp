// Tunnel dispatch cost per connection, on one thread and on all cores:
// metadata pre-handling, the rule-target step (registry look-up and hit
// count), and registration plus removal in the sharded connection table;
// then the whole path through match_connection over the 100,000-rule list
// of the rule benchmarks, beside bare match_rules on the same connections
// (p50 counters; target: the tunnel adds at most 2 us).
// The per-connection time on all cores beside one thread shows whether the
// shards keep the threads apart (target: within 2x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/builtins.hpp"
#include "loopback_connect.hpp"
#include "rule_workload.hpp"
#include "rules/rule_eval.hpp"
#include "rules/rule_parser.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using namespace vesk;

tunnel::TunnelPtr& shared_tunnel() {
  static tunnel::TunnelPtr t = [] {
    auto registry = std::make_shared<common::OutboundRegistry>();
    for (auto& o : proxy::make_builtin_outbounds({})) registry->emplace(std::string(o->name()), o);
    auto tun = tunnel::Tunnel::create();
    tun->update_routing(registry, {}, nullptr);
    return tun;
  }();
  return t;
}

common::Metadata sample_metadata(int thread) {
  common::Metadata m;
  m.type = common::InboundType::Socks5;
  m.sourceIP = *common::parse_ip_addr("127.0.0.1");
  m.sourcePort = static_cast<std::uint16_t>(40000 + thread);
  m.host = "10.1.2.3";
  m.destinationPort = 443;
  return m;
}

void BM_PreHandle(benchmark::State& state) {
  auto& tun = shared_tunnel();
  const auto base = sample_metadata(state.thread_index());
  for (auto _ : state) {
    auto m = base;
    benchmark::DoNotOptimize(tun->pre_handle_metadata(m));
  }
}

void BM_RuleTarget(benchmark::State& state) {
  auto& tun = shared_tunnel();
  for (auto _ : state) {
    auto match = tun->resolve_rule_target(tun->current_routing(),
                                          tunnel::RuleTarget{rules::RuleType::IpCidr, "DIRECT", "10.0.0.0/8"});
    benchmark::DoNotOptimize(match);
  }
}

void BM_RegisterRemove(benchmark::State& state) {
  auto& tun = shared_tunnel();
  const auto m = sample_metadata(state.thread_index());
  const tunnel::RuleMatch match{"IP-CIDR", "10.0.0.0/8", tun->direct(), tun->current_routing()};
  for (auto _ : state) {
    auto guard = tun->new_connection_record(tun->tcp_generation(), m, match);
    benchmark::DoNotOptimize(guard);
  }
}

// The whole per-connection path without rule evaluation.
void BM_Connection(benchmark::State& state) {
  auto& tun = shared_tunnel();
  const auto base = sample_metadata(state.thread_index());
  for (auto _ : state) {
    auto m = base;
    if (tun->pre_handle_metadata(m)) continue;
    const auto gen = tun->tcp_generation();
    auto match = tun->resolve_rule_target(tun->current_routing(),
                                          tunnel::RuleTarget{rules::RuleType::IpCidr, "DIRECT", "10.0.0.0/8"});
    auto guard = tun->new_connection_record(gen, m, match);
    benchmark::DoNotOptimize(guard);
  }
}

// The 100k-rule tunnel and its connections: domain hits, IP destinations
// (half listed) and misses, interleaved.
struct RuleBench {
  tunnel::TunnelPtr tun;
  std::vector<common::Metadata> probes;
};

const RuleBench& rule_bench() {
  static const RuleBench b = [] {
    std::mt19937_64 rng(bench::kSeed);
    const auto indexes = bench::workload_indexes(rng);
    const auto w = bench::make_workload(100'000, rng);
    tunnel::RuleList list;
    for (const auto& line : w.lines) list.push_back(*rules::parse_rule(line, indexes));
    auto registry = std::make_shared<common::OutboundRegistry>();
    for (auto& o : proxy::make_builtin_outbounds({})) registry->emplace(std::string(o->name()), o);
    // The other targets of the list, served by DIRECT's object.
    for (const char* name : {"PROXY", "Media", "Apple"}) registry->emplace(name, registry->at("DIRECT"));
    RuleBench out{tunnel::Tunnel::create(), {}};
    out.tun->update_routing(registry, std::move(list), nullptr);
    for (int i = 0; i < 4096; ++i) {
      common::Metadata m = sample_metadata(0);
      m.host = {};
      switch (i % 3) {
        case 0:
          m.host = w.domain_hosts[rng() % w.domain_hosts.size()];
          break;
        case 1:
          m.destinationIP = i % 2 ? w.listed_ips[rng() % w.listed_ips.size()] : bench::random_v4(rng);
          break;
        default:
          m.host = "miss-" + bench::random_name(rng);
      }
      out.probes.push_back(std::move(m));
    }
    return out;
  }();
  return b;
}

using Clock = std::chrono::steady_clock;

// Times one iteration's `body` into `ns`.
template <class F>
void timed(std::vector<double>& ns, F&& body) {
  const auto t0 = Clock::now();
  body();
  ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
}

// report_p50: the iterations' p50 as a counter, averaged over threads.
void report_p50(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  state.counters["p50_ns"] = benchmark::Counter(ns[ns.size() / 2], benchmark::Counter::kAvgThreads);
}

// Bare rule evaluation: the floor the tunnel is measured against.
void BM_MatchRules100k(benchmark::State& state) {
  const auto& b = rule_bench();
  const auto routing = b.tun->current_routing();
  const bench::UsableCheck check;
  std::vector<double> ns;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const auto& m = b.probes[i++ % b.probes.size()];
    timed(ns, [&] {
      benchmark::DoNotOptimize(rules::match_rules(*routing->compiled_rules, *routing->rules, m, check));
    });
  }
  report_p50(state, ns);
}

// One connection through the tunnel: pre-handling, generation, the rule
// decision with the tunnel's target check, registration and removal.
void BM_TunnelConnection100k(benchmark::State& state) {
  const auto& b = rule_bench();
  std::vector<double> ns;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  bench::run_loop([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto m = b.probes[i++ % b.probes.size()];
      const auto t0 = Clock::now();
      if (!b.tun->pre_handle_metadata(m)) {
        const auto gen = b.tun->tcp_generation();
        auto match = co_await b.tun->match_connection(m);
        auto guard = b.tun->new_connection_record(gen, m, match);
        benchmark::DoNotOptimize(guard);
      }
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  });
  report_p50(state, ns);
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK(BM_PreHandle)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_RuleTarget)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_RegisterRemove)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_Connection)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_MatchRules100k)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_TunnelConnection100k)->Threads(1)->Threads(kCores)->UseRealTime();

BENCHMARK_MAIN();
