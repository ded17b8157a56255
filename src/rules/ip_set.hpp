// IpSet: sorted, disjoint IPv4 and IPv6 address ranges with binary-search
// membership, shared by the GEOIP, IP-ASN and IP-CIDR rule-set matchers.
//
// A set is built once through IpSetBuilder (ip_set_add, then ip_set_finish)
// and never changes afterwards; it is shared as IpSetPtr and read by any
// number of threads at once without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/ip_addr.hpp"

namespace vesk::rules {

using U128 = unsigned __int128;

// IpSet: within each family the ranges (starts[i]..ends[i], both inclusive)
// are sorted by start, never overlap and never touch. The arrays are sized
// exactly. An empty set contains nothing.
struct IpSet {
  std::vector<std::uint32_t> v4_starts;
  std::vector<std::uint32_t> v4_ends;
  std::vector<U128> v6_starts;
  std::vector<U128> v6_ends;
  // Networks given to the builder, merged ones included.
  std::uint64_t entry_count = 0;

  bool empty() const noexcept { return v4_starts.empty() && v6_starts.empty(); }
};

using IpSetPtr = std::shared_ptr<const IpSet>;

// IpSetBuilder: the (start, end) pairs collected so far per family, merged
// in place while the networks arrive in ascending order.
struct IpSetBuilder {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
  std::vector<std::pair<U128, U128>> v6;
  std::uint64_t entry_count = 0;
};

// ip_set_add adds one network (its host bits are ignored). When the network
// starts inside or right after the family's last pair, that pair grows;
// otherwise a pair is appended. The entry count grows by one either way.
void ip_set_add(IpSetBuilder& builder, const common::IpNet& net);

// ip_set_finish sorts and merges the builder's pairs into a set with the
// builder's entry count. The builder is left empty.
IpSet ip_set_finish(IpSetBuilder& builder);

// ip_set_contains: an IPv4 address is looked up among the IPv4 ranges only,
// an IPv6 address among the IPv6 ranges only; an IPv4-mapped IPv6 address is
// not converted. One binary search; allocates nothing.
bool ip_set_contains(const IpSet& set, const common::IpAddr& addr) noexcept;

// The 128-bit value of an IPv6 address (the first byte most significant).
U128 ipv6_to_u128(const common::IpAddr& addr) noexcept;

}  // namespace vesk::rules
