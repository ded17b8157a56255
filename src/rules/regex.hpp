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

// kRegexListMaxMem: the memory all the expressions of one list may hold
// together (RegexBudget): a rule set, one geosite category, or the
// configuration's "rules" with its sub-rule blocks. The largest
// public-style list we could make (bench/rule_match: 10,000 DOMAIN-REGEX
// lines in the shapes blocking lists use, more than any such list holds)
// is charged 47.6 MiB, for 30 MiB the allocator really holds. Without a
// budget, one 64 KiB logic line of 2,500 "[^a]{1000}" members held 160 MiB.
inline constexpr std::int64_t kRegexListMaxMem = std::int64_t{64} << 20;

// compile_regex compiles `pattern` as written (UTF-8, no anchors or flags
// added), or gives the engine's error message ("pattern too large - compile
// failed" past the budget). `max_mem` 0 keeps the engine's default budget.
std::expected<RegexPtr, std::string> compile_regex(std::string_view pattern,
                                                   std::int64_t max_mem = 0);

// RegexError: why RegexBudget::compile gave no expression.
struct RegexError {
  enum class Kind : std::uint8_t {
    Invalid,     // `text` is the engine's message
    OverBudget,  // `text` names the list and its budget
  };
  Kind kind;
  std::string text;
};

// RegexBudget: what is left of one list's memory for its expressions. Each
// expression gets at most kRuleRegexMaxMem, and never more than is left;
// it is charged an estimate of what it holds once compiled. An expression
// that does not fit fails with OverBudget:
//   "{owner}: the regular expressions exceed their memory budget of {} bytes"
// and is charged nothing, so a smaller one later may still fit. One list is
// built by one thread: not thread-safe.
class RegexBudget {
 public:
  // `owner` names the list: "rules and sub-rules", "rule-set 'ads'".
  explicit RegexBudget(std::string owner, std::int64_t limit = kRegexListMaxMem)
      : owner_(std::move(owner)), limit_(limit) {}

  // compile: compile_regex within the budget.
  std::expected<RegexPtr, RegexError> compile(std::string_view pattern);
  // used: bytes charged so far.
  std::int64_t used() const noexcept { return used_; }

 private:
  std::string owner_;
  std::int64_t limit_;
  std::int64_t used_ = 0;
};

// glob_to_regex turns a glob into an anchored pattern: every character is
// literal except "*", which becomes `star`; "(?i)" follows the "^" when
// `ignore_case`.
std::string glob_to_regex(std::string_view glob, std::string_view star, bool ignore_case);

// regex_search: the expression finds a match anywhere in `text`.
bool regex_search(const re2::RE2& re, std::string_view text) noexcept;

}  // namespace vesk::rules
