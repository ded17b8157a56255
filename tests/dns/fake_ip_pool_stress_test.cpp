// Allocations, reverse lookups and flushes run from many tasks at once; the
// pool must never give two hosts one address or one host two addresses.
// Run under TSan in CI.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/fake_ip_snapshot_store.hpp"

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;

constexpr int kThreads = 8;
constexpr int kAllocationsPerThread = 2000;
constexpr int kHosts = 300;  // shared between threads, more than the range holds

// Hammer runs allocations over a /23 (508 addresses) so that the range wraps,
// with reverse lookups in between; afterwards every mapping is one-to-one.
void hammer(FakeIpPool& pool) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kAllocationsPerThread; ++i) {
        const std::string host = "h" + std::to_string((i * 7 + t * 13) % kHosts) + "-" + std::to_string(i / 600);
        const IpAddr a = pool.allocate_fake_ip(host);
        ASSERT_TRUE(in_fake_range(a, pool.first(), pool.last()));
        pool.fake_ip_host_by_ip(a);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<IpAddr> seen;
  for (int k = 0; k < kHosts; ++k) {
    for (int gen = 0; gen <= kAllocationsPerThread / 600; ++gen) {
      const std::string host = "h" + std::to_string(k) + "-" + std::to_string(gen);
      const std::optional<IpAddr> a = pool.store()->get_by_host(host);
      if (!a) continue;
      EXPECT_TRUE(seen.insert(*a).second) << host << " shares " << a->to_string();
      EXPECT_EQ(pool.fake_ip_host_by_ip(*a), host);
    }
  }
}

TEST(FakeIpPoolStress, ConcurrentAllocationsStayOneToOne) {
  auto pool = *new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/23"), new_memory_store());
  hammer(*pool);
}

TEST(FakeIpPoolStress, ConcurrentAllocationsOverTheSnapshotStore) {
  const fs::path dir = fs::temp_directory_path() / ("vesk_fakeip_stress_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto runtime = *common::Runtime::build({.worker_threads = 2});
  {
    auto store = new_persistent_fake_ip_store(dir / "fakeip-v4.json", {}, runtime->executor());
    auto pool = *new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/23"), store);
    std::thread flusher([&pool] {
      for (int i = 0; i < 20; ++i) pool->flush_fake_ip_pool();
    });
    hammer(*pool);
    flusher.join();
  }  // the drop writes the final state
  const PersistedSnapshot on_disk = load_snapshot(dir / "fakeip-v4.json");
  std::set<IpAddr> seen;
  for (const auto& [host, addr] : on_disk.entries) EXPECT_TRUE(seen.insert(addr).second) << host;
  runtime->shutdown();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk::dns
