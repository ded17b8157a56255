// The keyword table of simple rules: each keyword's payload checks,
// preparation and built kind. Used by the line grammar (rule_parser.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rules/kinds/port_rules.hpp"
#include "rules/rule.hpp"
#include "rules/rule_parser.hpp"

namespace vesk::rules {

// SimpleRuleLine: the fields of "KEYWORD,payload,target[,options]", each
// trimmed; views into the line.
struct SimpleRuleLine {
  std::string_view keyword;
  std::string_view payload;
  std::string_view target;
  std::optional<std::string_view> options;
};

// build_simple_rule builds the kind that `line.keyword` names (exact bytes),
// or gives its error text ("unknown rule type: ..." for a keyword outside
// the table). MATCH, the logic keywords, RULE-SET and SUB-RULE are not in
// the table.
std::expected<RulePtr, std::string> build_simple_rule(const SimpleRuleLine& line,
                                                      const RuleContext& ctx);

// parse_port_list: the ranges of a SRC-PORT, DST-PORT or IN-PORT payload
// in written order, or the error text (IN-PORT words its errors its own
// way).
std::expected<std::vector<PortRange>, std::string> parse_port_list(std::string_view payload,
                                                                   bool in_port);

}  // namespace vesk::rules
