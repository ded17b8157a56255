// Rule list assembly: the parser for every configured rule line (top-level
// or in a "sub-rules" block), which adds RULE-SET and SUB-RULE to the
// single-line grammar, the test that finds a line's block reference, and
// the check that block references form no cycle.
//
// Calling order the callers keep: collect each block's references with
// sub_rule_reference; run check_sub_rule_cycles from every block name in
// byte order, all runs sharing one state map and one output order; build
// the blocks in that output order, entering each in the block map when
// done; parse the top-level lines last, against the complete block map.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rules/geo_index.hpp"
#include "rules/kinds/set_rules.hpp"
#include "rules/rule.hpp"
#include "rules/rule_parser.hpp"
#include "rules/rule_set.hpp"

namespace vesk::rules {

// ProviderMap: rule-provider name -> the provider as a matchable set.
using ProviderMap = std::unordered_map<std::string, RuleSetMatcherPtr, TextHash, std::equal_to<>>;
// BlockMap: sub-rule block name -> the built block.
using BlockMap = std::unordered_map<std::string, SubRuleBlockPtr, TextHash, std::equal_to<>>;

// parse_rule_set_or_sub_rule parses one configured rule line:
// - "RULE-SET,<name>,<target>[,<options>]" (case-sensitive keyword) against
//   `providers`; with src on a domain provider the rule is built and a
//   warning logged;
// - "SUB-RULE,<block>" (keyword in any ASCII case) against `blocks`;
// - anything else through parse_rule, charging the list's regex budget in
//   `ctx` (one budget for the top-level rules and every block).
std::expected<RulePtr, std::string> parse_rule_set_or_sub_rule(std::string_view line,
                                                               const ProviderMap& providers,
                                                               const BlockMap& blocks,
                                                               const RuleContext& ctx);

// sub_rule_reference: the block a "SUB-RULE,<block>..." line names (its
// first field after the keyword, trimmed), or nothing for any other line,
// an empty or "#" line, or one naming nothing. Borrows from `line`.
std::optional<std::string_view> sub_rule_reference(std::string_view line) noexcept;

// SubRuleGraph: block name -> the block names its lines reference, in line
// order.
using SubRuleGraph = std::map<std::string, std::vector<std::string>, std::less<>>;

// SubRuleVisit: a block's state during the cycle check.
enum class SubRuleVisit : std::uint8_t { NotVisited = 0, Visiting = 1, Done = 2 };
using SubRuleStates = std::map<std::string, SubRuleVisit, std::less<>>;

// check_sub_rule_cycles walks the references from `name` depth-first.
// `states` must hold every block (NotVisited before the first run);
// `path` is empty at the start of a run and again at its end on success;
// every block it finishes is appended to `order`, after all blocks it
// references. Fails with "sub-rule cycle detected: a -> b -> a" (the path
// from this run's root), or with the internal-error text for a name
// `states` lacks. Iterative: deep reference chains use no call stack.
std::expected<void, std::string> check_sub_rule_cycles(std::string_view name,
                                                       const SubRuleGraph& graph,
                                                       SubRuleStates& states,
                                                       std::vector<std::string>& path,
                                                       std::vector<std::string>& order);

}  // namespace vesk::rules
