/*
 * Tests the source or destination address against a network or against its lowest bits. The suffix
 * constructor reduces its address to a value and mask once, and each match then masks the tested
 * address and compares. A missing address never matches.
 */
#include "rules/kinds/ip_rules.hpp"

#include <algorithm>

#include "rules/ip_set.hpp"

namespace vesk::rules {
namespace {

const std::optional<common::IpAddr>& tested_address(const common::Metadata& m, bool src) noexcept {
  return src ? m.sourceIP : m.destinationIP;
}

// The low `bits` bits set (bits <= 64).
std::uint64_t low_bits(unsigned bits) noexcept {
  // Shifting a 64-bit value by 64 is undefined, so the full mask is a separate case.
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

}  // namespace

bool IpCidrRule::matches(const common::Metadata& m) const noexcept {
  const auto& ip = tested_address(m, src_);
  return ip && net_.contains(*ip);
}

IpSuffixRule::IpSuffixRule(const common::IpAddr& addr, std::uint8_t prefix_len, SharedTarget target,
                           std::string payload, bool src, bool no_resolve)
    : BasicRule(std::move(payload), std::move(target)), family_(addr.family()), src_(src),
      no_resolve_(no_resolve) {
  if (addr.is_v4()) {
    const unsigned bits = std::min<unsigned>(prefix_len, 32);
    mask_lo_ = low_bits(bits) & 0xffffffffu;
    value_lo_ = addr.to_u32() & mask_lo_;
  } else {
    const unsigned bits = std::min<unsigned>(prefix_len, 128);
    mask_lo_ = low_bits(std::min(bits, 64u));
    // The high half counts only once the low half is full: length 72 gives an all-ones low mask
    // and a high mask of 0xff. Up to 64 it stays 0 and accepts every high half.
    mask_hi_ = bits > 64 ? low_bits(bits - 64) : 0;
    const U128 v = ipv6_to_u128(addr);
    value_hi_ = static_cast<std::uint64_t>(v >> 64) & mask_hi_;
    value_lo_ = static_cast<std::uint64_t>(v) & mask_lo_;
  }
}

bool IpSuffixRule::matches(const common::Metadata& m) const noexcept {
  const auto& ip = tested_address(m, src_);
  return ip && ip_suffix_matches(family_, value_hi_, value_lo_, mask_hi_, mask_lo_, *ip);
}

bool ip_suffix_matches(common::IpFamily family, std::uint64_t value_hi, std::uint64_t value_lo,
                       std::uint64_t mask_hi, std::uint64_t mask_lo,
                       const common::IpAddr& ip) noexcept {
  if (ip.family() != family) return false;
  if (ip.is_v4()) return (ip.to_u32() & mask_lo) == value_lo;
  const U128 v = ipv6_to_u128(ip);
  return (static_cast<std::uint64_t>(v >> 64) & mask_hi) == value_hi &&
         (static_cast<std::uint64_t>(v) & mask_lo) == value_lo;
}

}  // namespace vesk::rules
