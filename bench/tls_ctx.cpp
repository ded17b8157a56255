// TLS context figures in one run: building a context (chrome profile, trust
// store from the already-parsed built-in roots) beside a connector-cache hit
// for an equal key, and the first-connect fast path of a layer whose
// connector is made. The "root_parses" counter shows that stores after the
// first parse no roots again (it stays at 1).
#include <benchmark/benchmark.h>

#include "transport/boring_connector.hpp"
#include "transport/builtin_roots.hpp"
#include "transport/tls_layer.hpp"

namespace {

using namespace vesk::transport;

TlsConfig chrome_config() {
  TlsConfig cfg("bench.example");
  cfg.fingerprint = "chrome";
  cfg.alpn = {"h2", "http/1.1"};
  return cfg;
}

void BM_ContextBuild(benchmark::State& state) {
  const TlsConfig cfg = chrome_config();
  (void)builtin_roots();
  for (auto _ : state) {
    auto ctx = build_boring_connector(cfg);
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["root_parses"] = static_cast<double>(builtin_root_parse_count());
}
BENCHMARK(BM_ContextBuild);

void BM_CacheHit(benchmark::State& state) {
  const TlsConfig cfg = chrome_config();
  (void)init_boring_connector(cfg);  // fills the cache entry
  for (auto _ : state) {
    auto connector = init_boring_connector(cfg);
    benchmark::DoNotOptimize(connector);
  }
  state.counters["root_parses"] = static_cast<double>(builtin_root_parse_count());
}
BENCHMARK(BM_CacheHit);

void BM_LayerConnectorReady(benchmark::State& state) {
  auto layer = build_tls_layer(chrome_config());
  (void)get_boring_connector(**layer);
  for (auto _ : state) {
    auto connector = get_boring_connector(**layer);
    benchmark::DoNotOptimize(connector);
  }
}
BENCHMARK(BM_LayerConnectorReady);

}  // namespace

BENCHMARK_MAIN();
