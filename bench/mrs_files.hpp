// Generators of domain lists and of ".mrs" files holding them, shared by the
// benchmarks that load rule sets (fixed seeds; zstd level 3).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

namespace vesk::bench {

using Bytes = std::vector<std::uint8_t>;

// The index stops at 35, the last of the 36 letters and digits, so the array's closing NUL is
// never picked.
inline std::string random_label(std::mt19937_64& rng) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(3, 12);
  std::uniform_int_distribution<int> ch(0, 35);
  std::string s(static_cast<std::size_t>(len(rng)), 'a');
  for (char& c : s) c = kChars[ch(rng)];
  return s;
}

// Each call continues the caller's random sequence, so repeated calls give fresh names. Duplicates
// are not removed.
inline std::vector<std::string> make_entries(std::size_t n, std::mt19937_64& rng) {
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

// Writes the low `width` bytes, high byte first: 300 with width 2 appends 1 and 44. Bits above
// that width are dropped silently.
inline void put_be(Bytes& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes compress(const Bytes& raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

inline Bytes own_file(const std::vector<std::string>& entries) {
  Bytes body;
  for (const auto& e : entries) {
    put_be(body, e.size(), 2);
    body.insert(body.end(), e.begin(), e.end());
  }
  // These ten bytes stay uncompressed in front of the zstd data; lumbra_file compresses its header
  // together with the rest.
  Bytes file{'M', 'R', 'S', '!', 1, 0, 0, 0, 0, 0};
  const Bytes z = compress(body);
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

// The succinct domain set: reversed keys in a trie, nodes numbered
// breadth-first, children in label order.
inline Bytes lumbra_file(const std::vector<std::string>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.emplace_back(e.rbegin(), e.rend());
  // Sorting puts keys with a common prefix side by side and a shorter key before its extensions.
  // The node loop needs both, and it needs unique keys because it steps over just one key that
  // ends at a node.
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
    // A copy, since the push_back below may reallocate the queue. Nodes are never removed, so a
    // node's index is its breadth-first number.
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
    // A node gives one false bit per child, then this true bit. Keys "a" and "ab" give bits 0 1 0
    // 1 1, leaves 0 1 1 and labels "ab".
    bits.push_back(true);
  }
  auto words = [](const std::vector<bool>& v) {
    // Bit 0 is the lowest bit of word 0, so bit 70 is bit 6 of word 1. The words themselves are
    // then written high byte first.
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

// best_ms: the fastest of `rounds` runs of `f`, in milliseconds.
template <class F>
double best_ms(int rounds, F&& f) {
  // Starts above any real timing, so the first round replaces it; with no rounds it is returned as
  // it is.
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace vesk::bench
