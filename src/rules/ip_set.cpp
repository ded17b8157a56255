#include "rules/ip_set.hpp"

#include <algorithm>

namespace vesk::rules {
namespace {

// Short lists (the common case of a few networks per rule) sort faster by
// insertion than through the general sort.
constexpr std::size_t kInsertionSortMaxPairs = 20;

template <class T>
void add_pair(std::vector<std::pair<T, T>>& pairs, T first, T last) {
  if (!pairs.empty()) {
    auto& [start, end] = pairs.back();
    // end + 1 must not wrap: a pair ending at the family's last address
    // already covers everything from its start on.
    const bool touches = end == static_cast<T>(~T{0}) || first <= end + 1;
    if (first >= start && touches) {
      if (last > end) end = last;
      return;
    }
  }
  pairs.emplace_back(first, last);
}

template <class T>
void sort_pairs(std::vector<std::pair<T, T>>& pairs) {
  if (pairs.size() <= kInsertionSortMaxPairs) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      const auto p = pairs[i];
      std::size_t j = i;
      for (; j > 0 && p < pairs[j - 1]; --j) pairs[j] = pairs[j - 1];
      pairs[j] = p;
    }
  } else {
    std::sort(pairs.begin(), pairs.end());
  }
}

template <class T>
void finish_family(std::vector<std::pair<T, T>>& pairs, std::vector<T>& starts,
                   std::vector<T>& ends) {
  sort_pairs(pairs);
  // Merge in place first so that the output arrays get their exact size.
  std::size_t out = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [s, e] = pairs[i];
    if (out > 0) {
      T& last_end = pairs[out - 1].second;
      if (last_end == static_cast<T>(~T{0}) || s <= last_end + 1) {
        if (e > last_end) last_end = e;
        continue;
      }
    }
    pairs[out++] = {s, e};
  }
  starts.resize(out);
  ends.resize(out);
  for (std::size_t i = 0; i < out; ++i) {
    starts[i] = pairs[i].first;
    ends[i] = pairs[i].second;
  }
  pairs.clear();
  pairs.shrink_to_fit();
}

template <class T>
bool contains_in(const std::vector<T>& starts, const std::vector<T>& ends, T value) noexcept {
  // n = number of starts not greater than the value.
  const auto n = std::upper_bound(starts.begin(), starts.end(), value) - starts.begin();
  return n > 0 && ends[static_cast<std::size_t>(n - 1)] >= value;
}

}  // namespace

U128 ipv6_to_u128(const common::IpAddr& addr) noexcept {
  U128 v = 0;
  for (std::uint8_t b : addr.octets16()) v = v << 8 | b;
  return v;
}

void ip_set_add(IpSetBuilder& builder, const common::IpNet& net) {
  ++builder.entry_count;
  const common::IpAddr first = net.network();
  const common::IpAddr last = net.last();
  if (first.is_v4())
    add_pair(builder.v4, first.to_u32(), last.to_u32());
  else
    add_pair(builder.v6, ipv6_to_u128(first), ipv6_to_u128(last));
}

IpSet ip_set_finish(IpSetBuilder& builder) {
  IpSet set;
  finish_family(builder.v4, set.v4_starts, set.v4_ends);
  finish_family(builder.v6, set.v6_starts, set.v6_ends);
  set.entry_count = builder.entry_count;
  builder.entry_count = 0;
  return set;
}

bool ip_set_contains(const IpSet& set, const common::IpAddr& addr) noexcept {
  if (addr.is_v4()) return contains_in(set.v4_starts, set.v4_ends, addr.to_u32());
  return contains_in(set.v6_starts, set.v6_ends, ipv6_to_u128(addr));
}

}  // namespace vesk::rules
