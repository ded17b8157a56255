// GeoIP index figures in one run (fixed seed): a five-country index built
// from a synthetic IPv4 country database of 262,144 networks (/18 leaves of a
// full tree, countries in runs among 250, a tenth of the leaves empty),
// beside a bare walk of the same tree that only visits every network.
// Target: the index build within 2x of the bare walk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mrs_files.hpp"
#include "common/mmdb_file.hpp"
#include "rules/geo_index_build.hpp"

namespace {

using vesk::bench::Bytes;
using vesk::bench::put_be;

constexpr unsigned kDepth = 18;  // networks are /18
constexpr std::uint32_t kCountries = 250;
constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 7;

void put_str(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(0x40 | s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
std::string code_of(std::uint32_t i) { return {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)}; }

Bytes make_database() {
  std::mt19937_64 rng(kSeed);
  const std::uint32_t internal = (1u << kDepth) - 1;  // nodes of levels 0..17
  const std::uint32_t first_last_level = (1u << (kDepth - 1)) - 1;
  // Data section: one country map per code, offsets remembered.
  Bytes data;
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t c = 0; c < kCountries; ++c) {
    offsets.push_back(static_cast<std::uint32_t>(data.size()));
    data.push_back(0xE1);
    put_str(data, "country");
    data.push_back(0xE1);
    put_str(data, "iso_code");
    put_str(data, code_of(c));
  }
  // Leaf records, countries in runs of 1 to 16 networks.
  std::vector<std::uint32_t> leaves(std::size_t{1} << kDepth);
  for (std::size_t i = 0; i < leaves.size();) {
    const std::uint32_t rec = rng() % 10 == 0 ? internal : internal + 16 + offsets[rng() % kCountries];
    for (std::size_t run = 1 + rng() % 16; run > 0 && i < leaves.size(); --run) leaves[i++] = rec;
  }
  Bytes out;
  for (std::uint32_t n = 0; n < internal; ++n) {
    if (n < first_last_level) {
      put_be(out, 2 * n + 1, 3);
      put_be(out, 2 * n + 2, 3);
    } else {
      const std::size_t leaf = 2 * std::size_t{n - first_last_level};
      put_be(out, leaves[leaf], 3);
      put_be(out, leaves[leaf + 1], 3);
    }
  }
  out.insert(out.end(), 16, 0);
  out.insert(out.end(), data.begin(), data.end());
  const std::string_view marker("\xAB\xCD\xEFMaxMind.com", 14);
  out.insert(out.end(), marker.begin(), marker.end());
  out.push_back(0xE9);
  put_str(out, "node_count");
  out.push_back(0xC4);
  put_be(out, internal, 4);
  put_str(out, "record_size");
  out.push_back(0xA2);
  put_be(out, 24, 2);
  put_str(out, "ip_version");
  out.push_back(0xA2);
  put_be(out, 4, 2);
  put_str(out, "database_type");
  put_str(out, "Bench-Country");
  put_str(out, "languages");
  out.insert(out.end(), {0x00, 0x04});
  put_str(out, "description");
  out.push_back(0xE0);
  put_str(out, "binary_format_major_version");
  out.push_back(0xA2);
  put_be(out, 2, 2);
  put_str(out, "binary_format_minor_version");
  out.push_back(0xA2);
  put_be(out, 0, 2);
  put_str(out, "build_epoch");
  out.insert(out.end(), {0x08, 0x02});
  put_be(out, 1'700'000'000, 8);
  return out;
}

template <class F>
double best_ms(F&& f) {
  return vesk::bench::best_ms(kRounds, std::forward<F>(f));
}

}  // namespace

int main() {
  using namespace vesk;
  auto db = common::MmdbFile::open_bytes(make_database());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  const std::vector<std::string> five{"AA", "BC", "CN", "DE", "IJ"};
  std::uint64_t networks = 0, ranges = 0;
  const double walk = best_ms([&] {
    networks = 0;
    (void)rules::walk_mmdb_networks(**db, [&](const common::IpNet&, std::uint32_t) { ++networks; });
  });
  const double build = best_ms([&] {
    auto idx = rules::build_country_index(**db, five).value();
    ranges = 0;
    for (const auto& [code, set] : idx) ranges += set->v4_starts.size();
  });
  std::printf("country database, %llu networks: bare walk %.1f ms, five-country index %.1f ms (%llu ranges), "
              "ratio %.2f (target <= 2.00)\n",
              static_cast<unsigned long long>(networks), walk, build, static_cast<unsigned long long>(ranges),
              build / walk);
  return 0;
}
