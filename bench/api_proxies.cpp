// GET /proxies for 10,000 plain outbounds and 100 select groups of 100
// members each, written into the response text as the handler does, beside
// dumping a prebuilt ordered_json of the very same document: the floor a
// JSON library sets. Each outbound holds three delay samples (one failed).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/proxy_info.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "proxy/group/selector_group.hpp"
#include "idle_adapter.hpp"

namespace {

using vesk::common::OutboundProxyPtr;

// registry() cuts the groups' members out of the plain outbounds, so kGroups * kGroupMembers must
// not exceed kOutbounds. With 100 * 100 = 10,000 each plain outbound belongs to exactly one group.
constexpr std::size_t kOutbounds = 10'000;
constexpr std::size_t kGroups = 100;
constexpr std::size_t kGroupMembers = 100;

using vesk::bench::IdleAdapter;

// Built once, on the first call, and then shared by both benchmarks, so that the written text and
// the dumped tree describe the same 10,100 entries.
const vesk::common::OutboundRegistry& registry() {
  static const auto r = [] {
    vesk::common::OutboundRegistry out;
    std::vector<OutboundProxyPtr> plain;
    for (std::size_t i = 0; i < kOutbounds; ++i) {
      auto p = std::make_shared<vesk::common::PlainProxy>(std::make_unique<IdleAdapter>("node-" + std::to_string(i), vesk::common::AdapterType::Shadowsocks));
      // The samples vary with i so that the numbers in the text differ: outbound 250 records 40 +
      // 50 = 90, then 0 for the failed probe, then 60 + 50 = 110.
      p->health().record_delay(static_cast<std::uint16_t>(40 + i % 200));
      p->health().record_delay(0);
      p->health().record_delay(static_cast<std::uint16_t>(60 + i % 100));
      plain.push_back(p);
      out.emplace(std::string(p->name()), p);
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      // Half-open slice of the plain outbounds: group 2 takes indexes 200 to 299. The pointers are
      // shared with the registry, not new outbounds.
      std::vector<OutboundProxyPtr> members(plain.begin() + static_cast<std::ptrdiff_t>(g * kGroupMembers),
                                            plain.begin() + static_cast<std::ptrdiff_t>((g + 1) * kGroupMembers));
      auto group = std::make_shared<vesk::proxy::SelectorGroup>(vesk::proxy::SelectorGroupOptions{
          .name = "group-" + std::to_string(g), .members = vesk::proxy::MemberSources(members, {}), .store = std::nullopt});
      out.emplace(std::string(group->name()), group);
    }
    return out;
  }();
  return r;
}

void BM_WriteProxiesResponse(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each time, so growing the buffer is part of the measured cost.
    std::string body;
    vesk::api::write_proxies_response(body, registry(), /*groups_only=*/false);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteProxiesResponse)->Unit(benchmark::kMillisecond);

void BM_DumpPrebuiltOrderedJson(benchmark::State& state) {
  std::string text;
  vesk::api::write_proxies_response(text, registry(), /*groups_only=*/false);
  // Parsed before the timed loop, which leaves only dump() to measure. ordered_json keeps the keys
  // in the order they were written; plain json would sort them.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = doc.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DumpPrebuiltOrderedJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
