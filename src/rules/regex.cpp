#include "rules/regex.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

namespace vesk::rules {
namespace {

// What a compiled expression holds, estimated from its program size: the
// objects, the parsed pattern and the program's tables take 1.1 to 3.3 KiB
// for a domain pattern of a few dozen instructions; the program then
// grows by 8 to 27 bytes an instruction ("[^a]{1000}", 8,004 instructions:
// 64 KiB; an alternation of 2,000 names, 28,689: 750 KiB), measured with
// the allocator's counters. Both figures are rounded up.
constexpr std::int64_t kRegexBaseCost = 4096;
constexpr std::int64_t kRegexInstructionCost = 32;

std::int64_t estimated_cost(const re2::RE2& re) {
  return kRegexBaseCost + kRegexInstructionCost * re.ProgramSize();
}

std::shared_ptr<const re2::RE2> compile_with(std::string_view pattern, std::int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports the message
  if (max_mem > 0) options.set_max_mem(max_mem);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

}  // namespace

std::expected<RegexPtr, std::string> compile_regex(std::string_view pattern,
                                                   std::int64_t max_mem) {
  RegexPtr re = compile_with(pattern, max_mem);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

std::expected<RegexPtr, RegexError> RegexBudget::compile(std::string_view pattern) {
  const auto over = [&] {
    return std::unexpected(RegexError{
        RegexError::Kind::OverBudget,
        fmt::format("{}: the regular expressions exceed their memory budget of {} bytes", owner_, limit_)});
  };
  const std::int64_t left = limit_ - used_;
  if (left < kRegexBaseCost) return over();
  const std::int64_t grant = std::min(kRuleRegexMaxMem, left);
  RegexPtr re = compile_with(pattern, grant);
  if (!re->ok()) {
    // Too large for what was left, though not for a whole grant.
    if (re->error_code() == RE2::ErrorPatternTooLarge && grant < kRuleRegexMaxMem) return over();
    return std::unexpected(RegexError{RegexError::Kind::Invalid, re->error()});
  }
  const std::int64_t cost = estimated_cost(*re);
  if (cost > left) return over();
  used_ += cost;
  return re;
}

std::string glob_to_regex(std::string_view glob, std::string_view star, bool ignore_case) {
  std::string out = ignore_case ? "^(?i)" : "^";
  // Quote each run between stars on its own, so that an escaped "*" can
  // never be confused with the escape of a preceding backslash.
  for (;;) {
    const std::size_t pos = glob.find('*');
    const std::string_view run = glob.substr(0, pos);
    out += RE2::QuoteMeta(re2::StringPiece(run.data(), run.size()));
    if (pos == std::string_view::npos) break;
    out += star;
    glob.remove_prefix(pos + 1);
  }
  out += '$';
  return out;
}

bool regex_search(const re2::RE2& re, std::string_view text) noexcept {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace vesk::rules
