// Proxy-provider install figures in one run: a document of N http nodes
// installed into a file provider that three groups view through filters
// (install_provider_document: document read, ECH check, node parses, swap,
// three views refilled), beside reading the same YAML alone
// (read_provider_nodes), for N = 10,000 and 20,000. Targets: the install
// takes at most 3x the read, and the doubled document installs in at most
// 2.5x the time (linear in nodes). Times are wall-clock (the install runs
// partly on the blocking pool), best of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/outbound/name_filter.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/raw_config_reader.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr double kTargetInstallRatio = 3.0;
constexpr double kTargetGrowth = 2.5;

std::string document(std::size_t n, int round) {
  std::string out = fmt::format("# round {}\nproxies:\n", round);
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format("  - {{name: {}-{}, type: {}, server: 127.0.0.{}, port: {}}}\n", i % 3 == 0 ? "HK" : "US", i,
                       i % 2 ? "http" : "socks5", i % 250 + 1, 1000 + i % 60000);
  return out;
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double best_of(F&& f) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    f(r);
    best = std::min(best, seconds_of(Clock::now() - t0));
  }
  return best;
}

struct Figures {
  double read;
  double install;
};

Figures measure(std::size_t n) {
  auto raw = config::parse_raw_config("proxy-providers: {p: {type: file, path: p.yaml}}\n");
  if (!raw) std::exit(1);
  auto provider = config::build_proxy_provider("p", raw->proxy_providers->at("p"), std::filesystem::current_path(),
                                               false, false, std::make_shared<common::DialerRegistryCell>());
  if (!provider) {
    std::fprintf(stderr, "provider: %s\n", provider.error().c_str());
    std::exit(1);
  }
  config::NameFilters hk, socks, not_even;
  hk.filter = *config::compile_name_filter("filter", std::string("^HK"));
  socks.exclude_types = {"http"};
  not_even.exclude_filter = *config::compile_name_filter("exclude-filter", std::string("[02468]$"));
  auto v1 = (*provider)->member_view(hk);
  auto v2 = (*provider)->member_view(socks);
  auto v3 = (*provider)->member_view(not_even);

  std::vector<std::string> docs;
  for (int r = 0; r < kRounds; ++r) docs.push_back(document(n, r));
  Figures f{};
  f.read = best_of([&](int r) {
    auto nodes = config::read_provider_nodes(docs[r]);
    if (!nodes || nodes->size() != n) std::exit(1);
  });
  boost::asio::io_context io;
  f.install = best_of([&](int r) {
    bool ok = false;
    boost::asio::co_spawn(io, config::install_provider_document(*provider, docs[r], true),
                          [&](std::exception_ptr e, config::ProviderLoadResult res) { ok = !e && res && *res; });
    io.restart();
    io.run();
    if (!ok || (*provider)->nodes()->proxies.size() != n) {
      std::fprintf(stderr, "install failed\n");
      std::exit(1);
    }
  });
  return f;
}

}  // namespace

int main() {
  // Warm-up: the allocator's and the blocking pool's first use.
  (void)measure(2'000);
  const Figures small = measure(10'000);
  const Figures large = measure(20'000);
  for (const auto& [n, f] : {std::pair{10'000, small}, std::pair{20'000, large}})
    std::printf("nodes=%d read=%.1f ms install=%.1f ms install/read=%.2fx (target <= %.1fx)\n", n, f.read * 1e3,
                f.install * 1e3, f.install / f.read, kTargetInstallRatio);
  std::printf("install 20k/10k=%.2fx (target <= %.1fx)\n", large.install / small.install, kTargetGrowth);
  return 0;
}
