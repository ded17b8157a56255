// Lookups of cached names while a client lists the cache over and over: the
// listing holds one shard's lock at a time for a copy only, so the lookup
// tail beside it should stay close to the tail without it. One run measures
// both: p99 of a cached lookup alone, then with a thread building the
// /dns/results answer in a loop.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/dns_cache_routes.hpp"
#include "dns/cache.hpp"
#include "figures.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kNamesPerShard = dns::kForwardShardLimit;  // 16 x 256 names
constexpr std::size_t kLookups = 2'000'000;

// Names chosen so that every shard holds exactly its limit: nothing is
// evicted and every shard costs the listing the same.
std::vector<std::string> fill(dns::DnsCache& cache) {
  std::array<std::size_t, dns::kCacheShards> per_shard{};
  std::vector<std::string> names;
  const std::vector<common::IpAddr> v4{common::IpAddr::v4({10, 0, 0, 1}), common::IpAddr::v4({10, 0, 0, 2})};
  const std::vector<common::IpAddr> v6{*common::parse_ip_addr("2001:db8::1")};
  const auto server = std::make_shared<const std::string>("udp://127.0.0.1:53");
  for (std::size_t i = 0; names.size() < dns::kCacheShards * kNamesPerShard; ++i) {
    std::string name = "host" + std::to_string(i) + ".bench.test";
    const std::size_t shard = dns::cache_shard_index(
        {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    if (per_shard[shard] == kNamesPerShard) continue;
    ++per_shard[shard];
    cache.merge_family(name, dns::QueryFamilies::ipv4(), v4, std::chrono::hours(1), dns::kCacheKindAddresses, server);
    cache.merge_family(name, dns::QueryFamilies::ipv6(), v6, std::chrono::hours(1), dns::kCacheKindAddresses, server);
    names.push_back(std::move(name));
  }
  return names;
}

// p99 of one get_fresh, in nanoseconds, over kLookups lookups cycling
// through the names.
double lookup_p99(dns::DnsCache& cache, const std::vector<std::string>& names) {
  std::vector<double> ns;
  ns.reserve(kLookups);
  std::size_t misses = 0;
  for (std::size_t i = 0; i < kLookups; ++i) {
    const std::string& name = names[(i * 7919) % names.size()];
    const auto t0 = Clock::now();
    const auto read = cache.get_fresh(name);
    const auto t1 = Clock::now();
    if (!read) ++misses;
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  if (misses) std::fprintf(stderr, "%zu lookups missed\n", misses);
  std::sort(ns.begin(), ns.end());
  std::printf("  p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns\n", ns[ns.size() / 2], ns[ns.size() * 99 / 100],
              ns[ns.size() * 999 / 1000]);
  return ns[ns.size() * 99 / 100];
}

}  // namespace

int main() {
  dns::DnsCache cache;
  const std::vector<std::string> names = fill(cache);
  std::printf("cache of %zu names\n", names.size());

  (void)lookup_p99(cache, names);  // warm-up
  std::printf("lookups alone:\n");
  const double alone = lookup_p99(cache, names);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> listings{0};
  std::size_t answer_bytes = 0;
  std::thread lister([&] {
    const api::DnsResultsQuery query{std::nullopt, api::kDnsResultsMaxLimit};
    while (!stop.load(std::memory_order_relaxed)) {
      answer_bytes = api::dns_results_json(cache, query).size();
      listings.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::printf("lookups beside a thread listing /dns/results:\n");
  const auto t0 = Clock::now();
  const double listed = lookup_p99(cache, names);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  lister.join();
  std::printf("  %zu listings of %zu bytes in %.2f s\n", listings.load(), answer_bytes, seconds);

  bench::ratio_figure("dns_results: cached lookup p99 beside a listing thread", listed, "lookups alone", alone, "ns",
                      bench::at_most(1.2));
  return 0;
}
