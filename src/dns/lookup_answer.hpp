// The answer of one lookup: per address family either addresses with a TTL,
// a negative answer with a TTL, or a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/ip_addr.hpp"

namespace vesk::dns {

// QueryFamilies: a set of address families, 1 = IPv4 (A), 2 = IPv6 (AAAA).
struct QueryFamilies {
  std::uint8_t bits = 0;

  static constexpr std::uint8_t kIpv4 = 1;
  static constexpr std::uint8_t kIpv6 = 2;
  static constexpr QueryFamilies ipv4() noexcept { return {kIpv4}; }
  static constexpr QueryFamilies ipv6() noexcept { return {kIpv6}; }
  static constexpr QueryFamilies both() noexcept { return {kIpv4 | kIpv6}; }

  constexpr bool empty() const noexcept { return bits == 0; }
  constexpr bool contains(QueryFamilies other) const noexcept { return (bits & other.bits) == other.bits; }
  friend constexpr bool operator==(QueryFamilies, QueryFamilies) noexcept = default;
};

// FamilyAnswer: Addresses (list and TTL), NoData or NxDomain (TTL), or
// Failed (nothing; never cached).
struct FamilyAnswer {
  enum class Kind : std::uint8_t { Addresses, NoData, NxDomain, Failed };
  Kind kind = Kind::Failed;
  std::vector<common::IpAddr> addresses;  // Addresses only
  std::chrono::nanoseconds ttl{0};        // all but Failed
};

// LookupAnswer: the label of the answering upstream and one optional answer
// per family (absent = not asked or not answered).
struct LookupAnswer {
  std::string text;
  std::optional<FamilyAnswer> ipv4;
  std::optional<FamilyAnswer> ipv6;
};

// Answer TTLs are clamped to this range before they are used or cached.
inline constexpr std::chrono::seconds kMinAnswerTtl{10};
inline constexpr std::chrono::seconds kMaxAnswerTtl{3600};

// has_addresses: either family holds a non-empty address list.
bool has_addresses(const LookupAnswer& answer) noexcept;
// all_addresses: the IPv4 addresses, then the IPv6 ones.
std::vector<common::IpAddr> all_addresses(const LookupAnswer& answer);
// is_negative_for: false for the empty set; otherwise every family of the
// set holds NoData or NxDomain and the answer has no address.
bool is_negative_for(const LookupAnswer& answer, QueryFamilies families) noexcept;
// clamp_ttl brings every carried TTL into [10 s, 3600 s]; a clamped TTL is
// exactly the bound (10.5 s stays, 9.5 s becomes 10 s).
void clamp_ttl(LookupAnswer& answer) noexcept;

}  // namespace vesk::dns

// Debug form of a family set: "QueryFamilies(IPV4 | IPV6)", with any unknown
// bits in hex and "QueryFamilies(0x0)" for the empty set.
template <>
struct fmt::formatter<vesk::dns::QueryFamilies> : fmt::formatter<std::string_view> {
  auto format(vesk::dns::QueryFamilies f, format_context& ctx) const {
    std::string s = "QueryFamilies(";
    const std::uint8_t unknown = f.bits & ~(vesk::dns::QueryFamilies::kIpv4 | vesk::dns::QueryFamilies::kIpv6);
    bool first = true;
    auto add = [&](std::string_view part) {
      if (!first) s += " | ";
      s += part;
      first = false;
    };
    if (f.bits & vesk::dns::QueryFamilies::kIpv4) add("IPV4");
    if (f.bits & vesk::dns::QueryFamilies::kIpv6) add("IPV6");
    if (unknown != 0) add(fmt::format("{:#x}", unknown));
    if (f.bits == 0) add("0x0");
    s += ")";
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
