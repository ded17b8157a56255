// The rule line grammar: one line of the "rules" list, of a sub-rule block
// or of a classical rule set becomes a shared, immutable Rule.
//
//   DOMAIN-SUFFIX,example.com,PROXY
//   IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
//   AND,((NETWORK,udp),(DST-PORT,443)),REJECT
//   MATCH,DIRECT
//
// Lines may come from downloaded rule sets: the parser takes any bytes,
// bounds line length and nesting, and charges every expression it compiles
// to the regex budget of the list the line belongs to. RULE-SET and
// SUB-RULE lines are recognised by the caller and never reach it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rules/geo_index.hpp"
#include "rules/regex.hpp"
#include "rules/rule.hpp"

namespace vesk::rules {

// kMaxRuleLineBytes: the longest line accepted, at every nesting level.
inline constexpr std::size_t kMaxRuleLineBytes = 65536;
// kMaxLogicDepth: AND, OR and NOT nest at most this many levels.
inline constexpr std::size_t kMaxLogicDepth = 64;
// kLogicInnerTarget: the target the members of a logic rule carry.
inline constexpr std::string_view kLogicInnerTarget = "LOGIC-INNER-PLACEHOLDER";

// RuleContext: what building a rule reads and charges, borrowed for the
// call: the geodata indexes, and the regex budget of the list being parsed.
struct RuleContext {
  const GeodataIndexes& indexes;
  RegexBudget& regexes;
};

// parse_rule turns `line` into a rule, or gives the error text that names
// what is wrong (errors of logic members come back unchanged). GEOIP,
// SRC-GEOIP, IP-ASN and SRC-IP-ASN fail when `indexes` lacks their index; a
// GEOSITE rule without a geosite database never matches. An expression past
// the budget fails with the budget's text. Targets are interned
// (intern_target). Safe on any input; never throws except std::bad_alloc.
std::expected<RulePtr, std::string> parse_rule(std::string_view line, const RuleContext& ctx);
// The same for a line that stands alone, with a budget of its own (owner
// "rule"). Every line of a list must share the list's budget instead.
std::expected<RulePtr, std::string> parse_rule(std::string_view line,
                                               const GeodataIndexes& indexes);

// rule_target_field: the target field of a rule line as parse_rule splits
// it, trimmed: the third field of a simple or RULE-SET line, the second of
// MATCH, the field after the parenthesised payload of AND, OR and NOT.
// Nothing for a SUB-RULE line (its target is a block), a comment, or a line
// the grammar cannot split that far. Borrows from `line`.
std::optional<std::string_view> rule_target_field(std::string_view line) noexcept;

// RuleOptions: the flags of a rule's options field.
struct RuleOptions {
  bool no_resolve = false;
  // Test the source address instead of the destination; implies no_resolve.
  bool src = false;

  friend bool operator==(const RuleOptions&, const RuleOptions&) = default;
};

// parse_rule_options reads a comma-separated options text: "no-resolve"
// and "src" in any ASCII letter case, each piece trimmed; anything else is
// ignored.
RuleOptions parse_rule_options(std::string_view options);

}  // namespace vesk::rules
