// Compiled regular expressions of the rules and geosite categories: RE2
// objects, compiled once and shared; RE2 allows concurrent searches on one
// object. The RE2 header stays in the .cpp files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vesk::rules {

using RegexPtr = std::shared_ptr<const re2::RE2>;

// kRuleRegexMaxMem: the engine's memory budget (compiled program and match
// cache) for each expression of a rule line, which may come from a
// downloaded rule set. It admits about 87,000 program instructions (an
// alternation of 2,000 domain names takes 26,000); the engine's own default
// is 8 MiB.
inline constexpr std::int64_t kRuleRegexMaxMem = std::int64_t{1} << 20;

// compile_regex compiles `pattern` as written (UTF-8, no anchors or flags
// added), or gives the engine's error message ("pattern too large - compile
// failed" past the budget). `max_mem` 0 keeps the engine's default budget.
std::expected<RegexPtr, std::string> compile_regex(std::string_view pattern,
                                                   std::int64_t max_mem = 0);

// glob_to_regex turns a glob into an anchored pattern: every character is
// literal except "*", which becomes `star`; "(?i)" follows the "^" when
// `ignore_case`.
std::string glob_to_regex(std::string_view glob, std::string_view star, bool ignore_case);

// regex_search: the expression finds a match anywhere in `text`.
bool regex_search(const re2::RE2& re, std::string_view text) noexcept;

}  // namespace vesk::rules
