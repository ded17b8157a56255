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

#include "mrs_files.hpp"
#include "rules/geosite_loader.hpp"
#include "rules/mrs_reader.hpp"

namespace {

using namespace vesk::rules;
using namespace vesk::bench;

constexpr std::size_t kEntries = 1'000'000;
constexpr std::size_t kCategories = 1'000;
constexpr std::size_t kDomainsPerCategory = 200;
// One generator serves both files in turn, so changing kEntries also changes the domains drawn for
// the geosite file.
constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 3;

// The body is a 4-byte category count, then for each category a 2-byte name length, the name, a
// 4-byte domain count and the domains, each behind a 2-byte length. The counts must match what the
// loops write, as nothing else marks where a category ends.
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

}  // namespace

int main() {
  std::mt19937_64 rng(kSeed);
  const auto entries = make_entries(kEntries, rng);
  const GeodataIndexes indexes;
  const Bytes own = own_file(entries);
  const Bytes lumbra = lumbra_file(entries);

  // Collects a number from each timed run, so that the work has a visible result and cannot be
  // optimized away.
  std::uint64_t sink = 0;
  // The divisor of both ratios below. It gets the entries with any duplicates, as the own-layout
  // file does, while lumbra_file has already sorted its keys and dropped repeats.
  const double mem = best_ms(
      kRounds, [&] { sink += build_rule_set(RuleSetBehavior::Domain, entries, indexes)->rule_count(); });
  const double own_ms = best_ms(kRounds, [&] {
    sink += read_mrs_rule_set(own, RuleSetBehavior::Domain, indexes, false).value()->rule_count();
  });
  const double lumbra_ms = best_ms(kRounds, [&] {
    sink += read_mrs_rule_set(lumbra, RuleSetBehavior::Domain, indexes, false).value()->rule_count();
  });
  std::printf("domain set, %zu entries: in-memory build %.1f ms\n", kEntries, mem);
  std::printf("  own layout (%zu bytes): %.1f ms, ratio %.2f (target <= 1.50)\n", own.size(), own_ms,
              own_ms / mem);
  std::printf("  lumbra layout (%zu bytes): %.1f ms, ratio %.2f (target <= 1.50)\n", lumbra.size(),
              lumbra_ms, lumbra_ms / mem);

  const Bytes geo = geosite_file(rng);
  // Names run from cat0 to cat999 in file order, so about half of the data lies before this
  // category and half after it.
  const std::unordered_set<std::string> one{"cat500"};
  const double one_ms = best_ms(kRounds, [&] {
    // A new database for each round, so that no round starts with categories left by the one
    // before.
    GeositeDb db;
    (void)read_geosite_mrs(geo, &one, db);
    sink += db.counts.size();
  });
  const double all_ms = best_ms(kRounds, [&] {
    GeositeDb db;
    (void)read_geosite_mrs(geo, nullptr, db);
    sink += db.counts.size();
  });
  std::printf("geosite.mrs, %zu categories x %zu domains: one wanted %.1f ms, all %.1f ms (ratio %.3f)\n",
              kCategories, kDomainsPerCategory, one_ms, all_ms, one_ms / all_ms);
  // A missed target shows only in the printed ratio; the exit status does not depend on it.
  return sink == 0 ? 1 : 0;
}
