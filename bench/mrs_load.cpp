// ".mrs" load figures in one run (fixed seed):
// - a 1,000,000-entry domain set read from an own-layout file and from a
//   `lumbra` file, each beside build_rule_set over the same entries held
//   in memory (target: each load within 1.5x of the in-memory build);
// - one wanted category of a 1,000-category geosite.mrs, beside all of
//   them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <zstd.h>

#include "rules/geosite_loader.hpp"
#include "rules/mrs_reader.hpp"

namespace {

using namespace vesk::rules;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kEntries = 1'000'000;
constexpr std::size_t kCategories = 1'000;
constexpr std::size_t kDomainsPerCategory = 200;
constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 3;

std::string random_label(std::mt19937_64& rng) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(3, 12);
  std::uniform_int_distribution<int> ch(0, 35);
  std::string s(static_cast<std::size_t>(len(rng)), 'a');
  for (char& c : s) c = kChars[ch(rng)];
  return s;
}

std::vector<std::string> make_entries(std::size_t n, std::mt19937_64& rng) {
  static const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "uk", "jp"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = random_label(rng) + "." + kTlds[rng() % 8];
    if (i % 3 == 0) name = "+." + name;
    out.push_back(std::move(name));
  }
  return out;
}

void put_be(Bytes& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes compress(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

Bytes own_file(const std::vector<std::string>& entries) {
  Bytes body;
  for (const auto& e : entries) {
    put_be(body, e.size(), 2);
    body.insert(body.end(), e.begin(), e.end());
  }
  Bytes file{'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0};
  const Bytes z = compress(body);
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

// The succinct domain set: reversed keys in a trie, nodes numbered
// breadth-first, children in label order.
Bytes lumbra_file(const std::vector<std::string>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.emplace_back(e.rbegin(), e.rend());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Each node is a range [lo, hi) of keys sharing their first `depth` bytes.
  struct Node {
    std::size_t lo, hi, depth;
  };
  std::vector<Node> queue{{0, keys.size(), 0}};
  std::vector<bool> leaves, bits;
  Bytes labels;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Node n = queue[i];
    std::size_t k = n.lo;
    leaves.push_back(k < n.hi && keys[k].size() == n.depth);
    if (leaves.back()) ++k;
    while (k < n.hi) {
      const char c = keys[k][n.depth];
      std::size_t end = k;
      while (end < n.hi && keys[end][n.depth] == c) ++end;
      bits.push_back(false);
      labels.push_back(static_cast<std::uint8_t>(c));
      queue.push_back({k, end, n.depth + 1});
      k = end;
    }
    bits.push_back(true);
  }
  auto words = [](const std::vector<bool>& v) {
    std::vector<std::uint64_t> w(std::max<std::size_t>(1, (v.size() + 63) / 64));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i]) w[i / 64] |= std::uint64_t{1} << (i % 64);
    return w;
  };
  Bytes raw{'M', 'R', 'S', 1, 0};
  put_be(raw, 0, 8);
  put_be(raw, 0, 8);
  raw.push_back(1);
  for (const auto& w : {words(leaves), words(bits)}) {
    put_be(raw, w.size(), 8);
    for (std::uint64_t x : w) put_be(raw, x, 8);
  }
  put_be(raw, labels.size(), 8);
  raw.insert(raw.end(), labels.begin(), labels.end());
  return compress(raw);
}

Bytes geosite_file(std::mt19937_64& rng) {
  Bytes body;
  put_be(body, kCategories, 4);
  for (std::size_t c = 0; c < kCategories; ++c) {
    const std::string name = "cat" + std::to_string(c);
    put_be(body, name.size(), 2);
    body.insert(body.end(), name.begin(), name.end());
    put_be(body, kDomainsPerCategory, 4);
    for (const auto& d : make_entries(kDomainsPerCategory, rng)) {
      put_be(body, d.size(), 2);
      body.insert(body.end(), d.begin(), d.end());
    }
  }
  Bytes file{'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0};
  const Bytes z = compress(body);
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::mt19937_64 rng(kSeed);
  const auto entries = make_entries(kEntries, rng);
  const GeodataIndexes indexes;
  const Bytes own = own_file(entries);
  const Bytes lumbra = lumbra_file(entries);

  std::uint64_t sink = 0;
  const double mem = best_ms(
      [&] { sink += build_rule_set(RuleSetBehavior::Domain, entries, indexes)->rule_count(); });
  const double own_ms = best_ms([&] {
    sink += read_mrs_rule_set(own, RuleSetBehavior::Domain, indexes, false).value()->rule_count();
  });
  const double lumbra_ms = best_ms([&] {
    sink += read_mrs_rule_set(lumbra, RuleSetBehavior::Domain, indexes, false).value()->rule_count();
  });
  std::printf("domain set, %zu entries: in-memory build %.1f ms\n", kEntries, mem);
  std::printf("  own layout (%zu bytes): %.1f ms, ratio %.2f (target <= 1.50)\n", own.size(), own_ms,
              own_ms / mem);
  std::printf("  lumbra layout (%zu bytes): %.1f ms, ratio %.2f (target <= 1.50)\n", lumbra.size(),
              lumbra_ms, lumbra_ms / mem);

  const Bytes geo = geosite_file(rng);
  const std::unordered_set<std::string> one{"cat500"};
  const double one_ms = best_ms([&] {
    GeositeDb db;
    (void)read_geosite_mrs(geo, &one, db);
    sink += db.counts.size();
  });
  const double all_ms = best_ms([&] {
    GeositeDb db;
    (void)read_geosite_mrs(geo, nullptr, db);
    sink += db.counts.size();
  });
  std::printf("geosite.mrs, %zu categories x %zu domains: one wanted %.1f ms, all %.1f ms (ratio %.3f)\n",
              kCategories, kDomainsPerCategory, one_ms, all_ms, one_ms / all_ms);
  return sink == 0 ? 1 : 0;
}
