// Tunnel dispatch cost per connection, on one thread and on all cores:
// metadata pre-handling, the rule-target step (registry look-up and hit
// count), and registration plus removal in the sharded connection table.
// The per-connection time on all cores beside one thread shows whether the
// shards keep the threads apart (target: within 2x).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/builtins.hpp"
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

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

BENCHMARK(BM_PreHandle)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_RuleTarget)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_RegisterRemove)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_Connection)->Threads(1)->Threads(kCores)->UseRealTime();

BENCHMARK_MAIN();
