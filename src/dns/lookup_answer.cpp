/*
 * Answers questions about one lookup's IPv4 and IPv6 results and bounds their TTLs. The private
 * helpers judge a single family and count an absent one as neither holding addresses nor negative;
 * the public functions combine the two families. No state is kept between calls.
 */
#include "dns/lookup_answer.hpp"

namespace vesk::dns {
namespace {

bool holds_addresses(const std::optional<FamilyAnswer>& f) noexcept {
  return f && f->kind == FamilyAnswer::Kind::Addresses && !f->addresses.empty();
}

bool is_negative(const std::optional<FamilyAnswer>& f) noexcept {
  return f && (f->kind == FamilyAnswer::Kind::NoData || f->kind == FamilyAnswer::Kind::NxDomain);
}

void clamp(std::optional<FamilyAnswer>& f) noexcept {
  if (!f || f->kind == FamilyAnswer::Kind::Failed) return;
  if (f->ttl < kMinAnswerTtl) f->ttl = kMinAnswerTtl;
  if (f->ttl > kMaxAnswerTtl) f->ttl = kMaxAnswerTtl;
}

}  // namespace

bool has_addresses(const LookupAnswer& answer) noexcept {
  return holds_addresses(answer.ipv4) || holds_addresses(answer.ipv6);
}

std::vector<common::IpAddr> all_addresses(const LookupAnswer& answer) {
  std::vector<common::IpAddr> out;
  for (const auto* f : {&answer.ipv4, &answer.ipv6})
    if (*f && (*f)->kind == FamilyAnswer::Kind::Addresses)
      out.insert(out.end(), (*f)->addresses.begin(), (*f)->addresses.end());
  return out;
}

bool is_negative_for(const LookupAnswer& answer, QueryFamilies families) noexcept {
  // An address in either family rules out a negative result, even outside the asked set: asking
  // for IPv6, which holds NoData, still gives false when IPv4 has an address.
  if (families.empty() || has_addresses(answer)) return false;
  if (families.contains(QueryFamilies::ipv4()) && !is_negative(answer.ipv4)) return false;
  if (families.contains(QueryFamilies::ipv6()) && !is_negative(answer.ipv6)) return false;
  return true;
}

void clamp_ttl(LookupAnswer& answer) noexcept {
  clamp(answer.ipv4);
  clamp(answer.ipv6);
}

}  // namespace vesk::dns
