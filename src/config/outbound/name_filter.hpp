// Member-name filters of proxy groups and proxy providers: the `filter` and
// `exclude-filter` patterns (RE2, so matching is linear in the name and a
// pattern's memory is capped) and the `exclude-type` names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outbound/outbound.hpp"
#include "rules/regex.hpp"

namespace vesk::config {

// A configured pattern compiles within the same budget as a rule-line one.
inline constexpr std::int64_t kNameFilterMaxMem = rules::kRuleRegexMaxMem;

// compile_name_filter: null for an absent pattern, else the compiled
// expression (an empty pattern matches every name), or "{key} regex error:
// {engine message}{advice}", the advice pointing at filter + exclude-filter
// when the pattern holds a look-around the engine lacks.
std::expected<rules::RegexPtr, std::string> compile_name_filter(std::string_view key,
                                                                const std::optional<std::string>& pattern);

// split_exclude_type: every element split at "|", each name trimmed and
// lower-cased, empty names dropped.
std::vector<std::string> split_exclude_type(const std::optional<std::vector<std::string>>& elements);

// NameFilters: what a group asks of its provider members.
struct NameFilters {
  rules::RegexPtr filter;          // null: every name passes
  rules::RegexPtr exclude_filter;  // null: no name is dropped
  std::vector<std::string> exclude_types;  // lower-case type names

  // is_empty: no filter, exclusion pattern or excluded type is set.
  bool is_empty() const noexcept { return !filter && !exclude_filter && exclude_types.empty(); }
  // passes: `filter` matches somewhere in the name, `exclude-filter` nowhere,
  // and the type display ("ss" too for Shadowsocks) is not excluded.
  bool passes(const common::OutboundProxy& node) const;
};

}  // namespace vesk::config
