// The member choice of each group kind over 100 and 1,000 members, beside a
// bare loop that reads the same alive flags and last delays once per pick.
// Members are plain proxies whose health records hold one delay each;
// every member but the last is dead for the select and fallback cases, so
// that each walks the whole list like the bare loop. Reports allocations
// per pick as a counter.
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/load_balance_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "support/alloc_counter.hpp"
#include "idle_adapter.hpp"

namespace {

namespace asio = boost::asio;
using vesk::common::Metadata;
using vesk::common::OutboundProxyPtr;
using namespace vesk::proxy;

constexpr const char* kUrl = "http://probe.test/generate_204";

using vesk::bench::IdleAdapter;

// n members "node-0".. with delays 50..; all alive, or only the last.
std::vector<OutboundProxyPtr> make_members(std::size_t n, bool only_last_alive) {
  std::vector<OutboundProxyPtr> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto p = std::make_shared<vesk::common::PlainProxy>(std::make_unique<IdleAdapter>("node-" + std::to_string(i)));
    const bool alive = !only_last_alive || i + 1 == n;
    p->health().record_delay(alive ? static_cast<std::uint16_t>(50 + (i * 7919) % 400) : 0);
    out.push_back(std::move(p));
  }
  return out;
}

Metadata connection() {
  Metadata m;
  m.host = vesk::common::ShortText("www.example.com");
  m.destinationPort = 443;
  return m;
}

template <class F>
void measure(benchmark::State& state, F&& pick) {
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    auto m = pick();
    benchmark::DoNotOptimize(m);
  }
  const std::size_t allocs = vesk::test::stop_counting_allocations();
  state.counters["allocs_per_pick"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// The reference: one pass reading alive and last_delay, keeping the
// fastest alive member's handle.
void BM_BareLoop(benchmark::State& state) {
  const auto members = make_members(static_cast<std::size_t>(state.range(0)), false);
  measure(state, [&] {
    OutboundProxyPtr best;
    std::uint16_t best_delay = 65535;
    for (const auto& m : members) {
      if (!m->alive()) continue;
      if (const auto d = m->last_delay(); d != 0 && d < best_delay) {
        best = m;
        best_delay = d;
      }
    }
    return best;
  });
}

void BM_Selector(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  SelectorGroup g({.name = "g", .members = MemberSources(make_members(n, true), {}), .store = std::nullopt});
  (void)g.set_fixed("node-" + std::to_string(n - 1));
  const Metadata m = connection();
  measure(state, [&] { return g.unwrap(m, true); });
}

// Fallback walks to its only alive member (the last); url-test reads every
// member's delay.
template <class G>
void BM_Auto(benchmark::State& state) {
  const bool only_last_alive = std::is_same_v<G, FallbackGroup>;
  G g({.name = "g",
       .members = MemberSources(make_members(static_cast<std::size_t>(state.range(0)), only_last_alive), {}),
       .test_url = kUrl,
       .expected_status = {},
       .store = std::nullopt});
  const Metadata m = connection();
  measure(state, [&] { return g.unwrap(m, true); });
}

void BM_LoadBalance(benchmark::State& state, LoadBalanceStrategy s) {
  LoadBalanceGroup g({.name = "g",
                      .members = MemberSources(make_members(static_cast<std::size_t>(state.range(0)), false), {}),
                      .test_url = kUrl,
                      .expected_status = {},
                      .strategy = s});
  const Metadata m = connection();
  measure(state, [&] { return g.unwrap(m, true); });
}

BENCHMARK(BM_BareLoop)->Arg(100)->Arg(1000);
BENCHMARK(BM_Selector)->Arg(100)->Arg(1000);
BENCHMARK(BM_Auto<FallbackGroup>)->Arg(100)->Arg(1000);
BENCHMARK(BM_Auto<UrlTestGroup>)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_LoadBalance, round_robin, LoadBalanceStrategy::RoundRobin)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_LoadBalance, consistent_hashing, LoadBalanceStrategy::ConsistentHashing)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
