// The keyword table of simple rules: each keyword's payload checks,
// preparation and built kind. Used by the line grammar (rule_parser.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rules/geo_index.hpp"
#include "rules/rule.hpp"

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
                                                      const GeodataIndexes& indexes);

}  // namespace vesk::rules
