// Domain trie figures in one run: build and seal of 1,000,000 synthetic
// patterns (exact names, "+." suffixes, "*." wildcards; fixed seed), bytes
// per sealed node, and lookup time per name for hits and misses on the sealed
// and the building form, beside a std::unordered_set<std::string> lookup of
// the same exact names (the probe string hashed on every lookup). The sealed
// form is measured twice: with the hash index over wide nodes, as the rule
// domain index seals it (the routing path, which the targets are for), and
// compact, as rule-set domain sets and geosite categories seal it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <ctime>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "figures.hpp"
#include "trie/domain_trie.hpp"

namespace {

constexpr size_t kPatterns = 1'000'000;
constexpr size_t kProbes = 1 << 16;
constexpr uint32_t kSeed = 20240601;

const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "uk", "jp", "ru", "fr",
                             "info", "app", "dev", "co", "me", "tv", "xyz", "top", "site", "cloud"};

struct Corpus {
  std::vector<std::string> exact;       // names stored as exact patterns
  std::vector<std::string> hit_probes;  // exact names and names under wildcards
  std::vector<std::string> exact_probes;
  std::vector<std::string> miss_probes;
  vesk::trie::DomainTrie<uint32_t> building;
  vesk::trie::DomainTrie<uint32_t> sealed;  // wide index, as the rule domain index
  vesk::trie::DomainTrie<uint32_t> compact;
  std::unordered_set<std::string> set;
};

std::string random_label(std::mt19937_64& rng) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(3, 12);
  std::uniform_int_distribution<int> ch(0, sizeof(kChars) - 2);
  std::string s(static_cast<size_t>(len(rng)), 'a');
  for (char& c : s) c = kChars[ch(rng)];
  return s;
}

// A registrable name, with one or two more labels in front now and then.
std::string random_name(std::mt19937_64& rng) {
  std::string name = random_label(rng) + "." + kTlds[rng() % std::size(kTlds)];
  const uint64_t depth = rng() % 4;
  if (depth >= 2) name = random_label(rng) + "." + name;
  if (depth == 3) name = random_label(rng) + "." + name;
  return name;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(kSeed);
    std::vector<std::string> patterns;
    std::vector<std::string> wild_bases;
    patterns.reserve(kPatterns);
    for (size_t i = 0; i < kPatterns; ++i) {
      std::string name = random_name(rng);
      const uint64_t kind = rng() % 10;
      if (kind < 7) {
        c.exact.push_back(name);
        patterns.push_back(std::move(name));
      } else if (kind < 9) {
        wild_bases.push_back(name);
        patterns.push_back("+." + name);
      } else {
        wild_bases.push_back(name);
        patterns.push_back("*." + name);
      }
    }

    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < patterns.size(); ++i)
      c.building.insert_pattern(patterns[i], static_cast<uint32_t>(i));
    const double build_s = seconds_since(t0);
    c.sealed = c.building;
    c.compact = c.building;
    const auto t1 = std::chrono::steady_clock::now();
    c.compact.seal(vesk::trie::SealMode::Compact);
    const double seal_s = seconds_since(t1);
    c.sealed.seal(vesk::trie::SealMode::WideIndex);

    const auto bst = c.building.stats();
    std::printf("patterns: %zu (exact %zu, wildcard %zu)\n", patterns.size(), c.exact.size(),
                wild_bases.size());
    std::printf("build: %.3f s (%.0f ns/pattern); seal: %.3f s\n", build_s,
                build_s * 1e9 / static_cast<double>(patterns.size()), seal_s);
    for (const auto& [form, trie] : {std::pair{"sealed compact", &c.compact}, std::pair{"sealed wide index", &c.sealed}}) {
      const auto st = trie->stats();
      std::printf("%s: %zu nodes, %zu labels, %zu values; %zu structure bytes = %.2f bytes/node "
                  "(%.2f with the u32 values)\n",
                  form, st.nodes, st.labels, st.values, st.structure_bytes,
                  static_cast<double>(st.structure_bytes) / static_cast<double>(st.nodes),
                  static_cast<double>(st.structure_bytes + st.values * sizeof(uint32_t)) /
                      static_cast<double>(st.nodes));
    }
    std::printf("building form: %.2f bytes/node\n",
                static_cast<double>(bst.structure_bytes) / static_cast<double>(bst.nodes));

    for (const std::string& e : c.exact) c.set.insert(e);
    for (size_t i = 0; i < kProbes; ++i) {
      const std::string& e = c.exact[rng() % c.exact.size()];
      c.exact_probes.push_back(e);
      if (i % 2 == 0)
        c.hit_probes.push_back(e);
      else
        c.hit_probes.push_back(random_label(rng) + "." + wild_bases[rng() % wild_bases.size()]);
      // Misses share the top-level labels, so the walk goes one level down.
      c.miss_probes.push_back(random_name(rng));
    }
    std::fflush(stdout);
    return c;
  }();
  return c;
}

template <class Lookup>
void run(benchmark::State& state, const std::vector<std::string>& probes, Lookup&& lookup) {
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    found += lookup(probes[i]);
    i = (i + 1) & (kProbes - 1);
  }
  benchmark::DoNotOptimize(found);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_SealedSearchExactHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.exact_probes, [&](const std::string& n) { return c.sealed.search(n) != nullptr; });
}
void BM_HashSetExactHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.exact_probes, [&](const std::string& n) { return c.set.contains(n); });
}
void BM_SealedSearchMixedHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.hit_probes, [&](const std::string& n) { return c.sealed.search(n) != nullptr; });
}
void BM_SealedSearchMisses(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.miss_probes, [&](const std::string& n) { return c.sealed.search(n) != nullptr; });
}
void BM_HashSetMisses(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.miss_probes, [&](const std::string& n) { return c.set.contains(n); });
}
void BM_CompactSearchExactHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.exact_probes, [&](const std::string& n) { return c.compact.search(n) != nullptr; });
}
void BM_CompactSearchMisses(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.miss_probes, [&](const std::string& n) { return c.compact.search(n) != nullptr; });
}
void BM_SealedLookupMinMixedHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.hit_probes, [&](const std::string& n) { return c.sealed.lookup_min(n).has_value(); });
}
void BM_BuildingSearchExactHits(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.exact_probes, [&](const std::string& n) { return c.building.search(n) != nullptr; });
}
void BM_BuildingSearchMisses(benchmark::State& s) {
  auto& c = corpus();
  run(s, c.miss_probes, [&](const std::string& n) { return c.building.search(n) != nullptr; });
}

// The trie and the hash set take turns on the same batch of probes, so that
// both see the same machine load, timed in thread CPU time so that time spent
// preempted does not count; the counters give ns per lookup and the ratio
// trie / hash set.
constexpr size_t kBatch = 512;

struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock, duration>;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};
void interleaved(benchmark::State& state, const vesk::trie::DomainTrie<uint32_t>& trie,
                 const std::vector<std::string>& probes) {
  auto& c = corpus();
  using Clock = ThreadCpuClock;
  Clock::duration trie_time{};
  Clock::duration set_time{};
  size_t offset = 0;
  size_t found = 0;
  bool trie_first = true;
  auto trie_batch = [&] {
    const auto t0 = Clock::now();
    for (size_t k = 0; k < kBatch; ++k) found += trie.search(probes[offset + k]) != nullptr;
    trie_time += Clock::now() - t0;
  };
  auto set_batch = [&] {
    const auto t0 = Clock::now();
    for (size_t k = 0; k < kBatch; ++k) found += c.set.contains(probes[offset + k]);
    set_time += Clock::now() - t0;
  };
  for (auto _ : state) {
    if (trie_first) {
      trie_batch();
      set_batch();
    } else {
      set_batch();
      trie_batch();
    }
    trie_first = !trie_first;
    offset = (offset + kBatch) & (kProbes - 1);
  }
  benchmark::DoNotOptimize(found);
  const double n = static_cast<double>(state.iterations() * kBatch);
  const double trie_ns = std::chrono::duration<double, std::nano>(trie_time).count() / n;
  const double set_ns = std::chrono::duration<double, std::nano>(set_time).count() / n;
  state.counters["trie_ns"] = trie_ns;
  state.counters["set_ns"] = set_ns;
  state.counters["ratio"] = trie_ns / set_ns;
}
void BM_InterleavedExactHits(benchmark::State& s) { interleaved(s, corpus().sealed, corpus().exact_probes); }
void BM_InterleavedMisses(benchmark::State& s) { interleaved(s, corpus().sealed, corpus().miss_probes); }
void BM_InterleavedCompactExactHits(benchmark::State& s) {
  interleaved(s, corpus().compact, corpus().exact_probes);
}
void BM_InterleavedCompactMisses(benchmark::State& s) { interleaved(s, corpus().compact, corpus().miss_probes); }

BENCHMARK(BM_InterleavedExactHits);
BENCHMARK(BM_InterleavedMisses);
BENCHMARK(BM_InterleavedCompactExactHits);
BENCHMARK(BM_InterleavedCompactMisses);
BENCHMARK(BM_SealedSearchExactHits);
BENCHMARK(BM_HashSetExactHits);
BENCHMARK(BM_SealedSearchMixedHits);
BENCHMARK(BM_SealedSearchMisses);
BENCHMARK(BM_HashSetMisses);
BENCHMARK(BM_CompactSearchExactHits);
BENCHMARK(BM_CompactSearchMisses);
BENCHMARK(BM_SealedLookupMinMixedHits);
BENCHMARK(BM_BuildingSearchExactHits);
BENCHMARK(BM_BuildingSearchMisses);

}  // namespace

int main(int argc, char** argv) {
  corpus();
  return vesk::bench::run_benchmarks(argc, argv, [](const vesk::bench::BenchRuns& runs) {
    // The interleaved runs time both in the same batches, so a host's noise
    // falls on both sides of the ratio.
    const auto figure = [&](const char* bench, const char* name, std::optional<double> bound) {
      const auto r = runs.find(bench);
      if (r == runs.end()) return;
      const auto& c = r->second.counters;
      vesk::bench::ratio_figure(name, c.at("trie_ns"), "hash set", c.at("set_ns"), "ns",
                                bound ? std::optional(vesk::bench::at_most(*bound)) : std::nullopt);
    };
    figure("BM_InterleavedExactHits", "trie sealed hits, 1M patterns", 2.0);
    figure("BM_InterleavedMisses", "trie sealed misses, 1M patterns", 1.5);
    // The compact form trades the wide nodes' hash index (about 16 bytes per
    // child there) for binary searches over their child ranges.
    figure("BM_InterleavedCompactExactHits", "trie sealed compact hits, 1M patterns", std::nullopt);
    figure("BM_InterleavedCompactMisses", "trie sealed compact misses, 1M patterns", std::nullopt);
  });
}
