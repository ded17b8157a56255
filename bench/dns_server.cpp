// Queries per second of our local DNS server beside dnsmasq, both measured by
// dnsperf with the same query file in one run. dnsmasq answers the bench name
// itself (--address, --local-ttl=3600); our server answers it from its cache,
// warmed by one query forwarded to that dnsmasq. The rate of our server in
// fake-IP mode (answers from the pool) is printed too.
//
// Usage: vesk_bench_dns_server [SECONDS [THREADS]]   (default 5 s, 2 runtime
// threads; needs dnsmasq and dnsperf on PATH and the loopback port kDnsmasqPort free)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "dns/dns_server.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dnsperf.hpp"

namespace {

using namespace vesk;

constexpr std::uint16_t kDnsmasqPort = 5398;
constexpr int kInFlight = 100;
constexpr const char* kName = "bench.vesk.test";

struct Served {
  dns::DnsServer server;
  common::TaskHandle<void> task;
  std::uint16_t port = 0;
};

Served serve(common::Runtime& rt, dns::ResolverPtr r) {
  auto bound = dns::bind_dns_server(dns::new_dns_server({common::IpAddr::v4(0x7f000001), 0}, std::move(r)),
                                    rt.executor());
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
    std::exit(1);
  }
  Served s;
  s.server = *bound;
  s.port = dns::bound_address(s.server).port;
  s.task = rt.spawn(dns::serve_udp(s.server));
  return s;
}

dns::ResolverPtr resolver(bool fake_ip) {
  dns::ResolverParts parts;
  parts.main = {std::make_shared<dns::UpstreamClient>(
      dns::UdpUpstream{{common::IpAddr::v4(0x7f000001), kDnsmasqPort}}, dns::kUpstreamTimeout)};
  auto r = std::make_shared<dns::Resolver>(std::move(parts));
  if (fake_ip) {
    r->set_enhanced_mode(dns::kEnhancedModeFakeIp);
    r->set_fake_ip_pools(*dns::new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), dns::new_memory_store()),
                         nullptr);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 2;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-dns-server-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "queries") << kName << " A\n";

  const pid_t dnsmasq =
      bench::start_dnsmasq(kDnsmasqPort, {"--local-ttl=3600", std::string("--address=/") + kName + "/10.0.0.1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // dnsmasq's start-up; not a measured part

  auto rt = *common::Runtime::build({.worker_threads = threads});
  Served cached = serve(*rt, resolver(false));
  Served fake = serve(*rt, resolver(true));
  // Warm the cache: one query forwarded to dnsmasq.
  const std::string warm = bench::sh("dig @127.0.0.1 -p " + std::to_string(cached.port) + " " + kName + " A +short");
  if (warm.find("10.0.0.1") == std::string::npos) {
    std::fprintf(stderr, "warm-up query failed: %s\n", warm.c_str());
    return 1;
  }

  // Rounds alternate between the servers, so that load from elsewhere on the
  // machine hits both alike; the median ratio is the figure.
  constexpr int kRounds = 3;
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    const double theirs = bench::dnsperf_qps(kDnsmasqPort, dir / "queries", seconds, kInFlight);
    const double ours = bench::dnsperf_qps(cached.port, dir / "queries", seconds, kInFlight);
    const double pool = bench::dnsperf_qps(fake.port, dir / "queries", seconds, kInFlight);
    ratios.push_back(ours / theirs);
    std::printf("round %d: dnsmasq %8.0f q/s, vesk cached %8.0f q/s, ratio %.2f; vesk fake-IP %8.0f q/s\n", round,
                theirs, ours, ours / theirs, pool);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio: %.2f (target >= 1.0); dropped: %llu cached, %llu fake-IP\n", ratios[kRounds / 2],
              static_cast<unsigned long long>(cached.server.dropped->load()),
              static_cast<unsigned long long>(fake.server.dropped->load()));

  cached.task.abort();
  fake.task.abort();
  rt->shutdown();
  bench::stop_child(dnsmasq);
  std::filesystem::remove_all(dir);
  return 0;
}
