// Unicode text helpers over UTF-8: White_Space trimming and the full
// (context-sensitive, possibly length-changing) case mappings of the root
// locale. Ill-formed UTF-8 is never rejected: its bytes are not white space
// and pass through the case mappings unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vesk::common {

// is_unicode_white_space tells whether the code point has the Unicode
// White_Space property (the ASCII blanks 0x09-0x0D and 0x20, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp) noexcept;

// trim_white_space returns `text` without the White_Space code points at
// either end. The result views `text`; nothing is copied.
std::string_view trim_white_space(std::string_view text) noexcept;

// to_lower_full returns the full Unicode lower-case form of `text` in the
// root locale ("İ" becomes "i̇", a word-final "Σ" becomes "ς").
// Throws std::length_error for a text of 2^31 bytes or more.
std::string to_lower_full(std::string_view text);

// to_upper_full returns the full Unicode upper-case form of `text` in the
// root locale ("ß" becomes "SS"). Throws std::length_error like to_lower_full.
std::string to_upper_full(std::string_view text);

}  // namespace vesk::common
