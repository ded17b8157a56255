/*
 * Maps a rule kind to its keyword through a table indexed by the enum's numeric value.
 */
#include "rules/rule.hpp"

#include <array>

namespace vesk::rules {
namespace {

// Order must follow RuleType's values: IpCidr is 7, so "IP-CIDR" sits at index 7. Raising the
// count without adding a text compiles, leaving an empty last entry.
constexpr std::array<std::string_view, kRuleTypeCount> kRuleTypeTexts = {
    "DOMAIN",          "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "GEOSITE",
    "GEOIP",           "SRC-GEOIP",     "IP-CIDR",        "SRC-IP-CIDR",  "SRC-PORT",
    "DST-PORT",        "IN-PORT",       "DSCP",           "PROCESS-NAME", "PROCESS-PATH",
    "NETWORK",         "UID",           "MATCH",          "RULE-SET",     "AND",
    "OR",              "NOT",           "DOMAIN-WILDCARD", "IP-SUFFIX",   "SRC-IP-SUFFIX",
    "IP-ASN",          "SRC-IP-ASN",    "SUB-RULE",       "IN-NAME",      "IN-TYPE",
    "IN-USER",
};

}  // namespace

std::string_view fmt_rule_type(RuleType t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  // Guards against values cast from outside the enum's range.
  return i < kRuleTypeTexts.size() ? kRuleTypeTexts[i] : std::string_view("UNKNOWN");
}

}  // namespace vesk::rules
