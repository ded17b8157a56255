// Copying a connection Metadata (short texts, inline up to 23 bytes) beside
// the same record built on std::string, whose small-string buffer holds only
// 15 bytes. Reports allocations per copy as a counter.
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/metadata.hpp"

namespace {

// Relaxed order is enough for this counter, as it guards no other data and is read on the
// benchmark's own thread.
std::atomic<std::size_t> g_allocs{0};

}  // namespace

// Replaces the program-wide operator new, so allocations by the standard library and the benchmark
// library are counted too. malloc(0) may return null, so a request for 0 bytes asks for 1 and null
// can only mean failure.
__attribute__((noinline)) void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes must call free, because the memory now comes from malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vesk::common::IpAddr;
using vesk::common::Metadata;

// The same fields on std::string.
struct StringMetadata {
  vesk::common::Network network;
  vesk::common::InboundType type;
  std::optional<IpAddr> sourceIP, destinationIP;
  std::uint16_t sourcePort = 0, destinationPort = 0;
  std::string host;
  vesk::common::DnsMode dnsMode;
  std::string process, processPath;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint8_t> dscp;
  std::vector<std::string> sourceGeoIP, destinationGeoIP;
  std::string sniffHost, inboundName;
  std::uint16_t inboundPort = 0;
  std::optional<std::string> inboundUser;
  std::string specialProxy;
  bool pass_through = false, probe_origin = false;
};

// Typical texts, each at most 23 bytes and most above 15.
constexpr const char* kHost = "api.example-service.net";
constexpr const char* kProcess = "firefox-esr";
constexpr const char* kPath = "/usr/lib/firefox/firefox";  // 24: shared / heap
constexpr const char* kInbound = "mixed-in-7890";
constexpr const char* kUser = "alice@example";

template <typename M>
M make(bool with_geo) {
  // The braces matter: network, type and dnsMode have no initializer in StringMetadata and would
  // otherwise be copied uninitialized.
  M m{};
  m.sourceIP = vesk::common::parse_ip_addr("192.168.1.20").value();
  m.destinationIP = vesk::common::parse_ip_addr("2001:db8::1").value();
  m.sourcePort = 50123;
  m.destinationPort = 443;
  m.host = kHost;
  m.process = kProcess;
  m.processPath = kPath;
  m.uid = 1000;
  m.sniffHost = kHost;
  m.inboundName = kInbound;
  m.inboundPort = 7890;
  m.inboundUser = kUser;
  if (with_geo) {
    m.sourceGeoIP = {"LAN"};
    m.destinationGeoIP = {"US"};
  }
  return m;
}

template <typename M>
void BM_Copy(benchmark::State& state) {
  const M src = make<M>(state.range(0) != 0);
  // Read after src is built, so the source's own allocations stay out of the count.
  const std::size_t before = g_allocs.load();
  for (auto _ : state) {
    // The copy dies at the end of the iteration, so its frees are timed too. In StringMetadata
    // without geo, host, sniffHost (23 bytes each) and processPath (24) outgrow the 15-byte
    // buffer, making 3 allocations; geo adds one array for each of two vectors, making 5.
    M copy = src;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocs_per_copy"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Copy<Metadata>)->Arg(0)->Arg(1)->ArgName("geo");
BENCHMARK(BM_Copy<StringMetadata>)->Arg(0)->Arg(1)->ArgName("geo");

}  // namespace

BENCHMARK_MAIN();
