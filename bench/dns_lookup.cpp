// A cached lookup through the installed host-resolver hook beside a loopback
// TCP connect, both on every core in the same run: dialers pay the lookup
// once per connection, so it should cost a small fraction of the connect.
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_connect.hpp"
#include "common/host_resolver_hook.hpp"
#include "dns/dns_host_resolver_hook.hpp"
#include "dns/resolver_build.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using namespace vesk::bench;

constexpr const char* kCachedName = "cached.bench.test";

// The hook is installed once; every lookup is answered from the cache.
void install_hook() {
  static const bool installed = [] {
    auto r = dns::new_resolver({{common::IpAddr::v4({127, 0, 0, 1}), 9}}, {}, nullptr, false, false);
    const std::vector addrs{common::IpAddr::v4({10, 0, 0, 1}), common::IpAddr::v4({10, 0, 0, 2})};
    r->cache().merge_family(kCachedName, dns::QueryFamilies::ipv4(), addrs, std::chrono::hours(1),
                            dns::kCacheKindAddresses, nullptr);
    common::set_host_resolver(std::make_shared<dns::DnsHostResolverHook>(r, nullptr));
    return true;
  }();
  (void)installed;
}

void BM_LoopbackTcpConnect(benchmark::State& state) { bare_connect_loop(state); }
BENCHMARK(BM_LoopbackTcpConnect)->Threads(static_cast<int>(std::thread::hardware_concurrency()))->UseRealTime();

void BM_CachedLookupThroughHook(benchmark::State& state) {
  install_hook();
  run_loop([&]() -> asio::awaitable<void> {
    common::DialContext ctx;
    for (auto _ : state) {
      auto hook = common::host_resolver();
      auto op = hook->resolve_all(ctx, kCachedName);
      auto addrs = co_await std::move(op);
      if (!addrs || addrs->size() != 2) {
        state.SkipWithError("cached lookup failed");
        break;
      }
      benchmark::DoNotOptimize(addrs);
    }
  });
}
BENCHMARK(BM_CachedLookupThroughHook)->Threads(static_cast<int>(std::thread::hardware_concurrency()))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
