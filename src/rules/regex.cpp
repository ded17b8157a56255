#include "rules/regex.hpp"

#include <re2/re2.h>

namespace vesk::rules {

std::expected<RegexPtr, std::string> compile_regex(std::string_view pattern,
                                                   std::int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports the message
  if (max_mem > 0) options.set_max_mem(max_mem);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                             options);
  if (!re->ok()) return std::unexpected(re->error());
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
