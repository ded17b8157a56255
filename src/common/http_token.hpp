// The token of HTTP/1.1 message syntax (RFC 9110, 5.6.2): methods, header
// names, coding and protocol names.
#pragma once

#include <string_view>

namespace vesk::common {

// is_tchar: letters, digits and !#$%&'*+-.^_`|~
constexpr bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// is_token: one or more tchar.
constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

}  // namespace vesk::common
