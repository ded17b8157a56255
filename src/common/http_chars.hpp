// Character classes of HTTP/1 heads (RFC 9110 section 5), kept below every
// module so the transport's upgrade readers and the protocol module's HTTP/1
// syntax share one copy.
#pragma once

#include <string_view>

namespace vesk::common::http {

// The token bytes of RFC 9110, 5.6.2: letters, digits and !#$%&'*+-.^_`|~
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

// One or more tchar.
constexpr bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// HTAB, SP..~ and obs-text: the bytes a field value (and a reason phrase)
// may hold.
constexpr bool is_field_value_byte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F); }

constexpr bool is_field_value(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (!is_field_value_byte(c)) return false;
  return true;
}

// Optional white space: SP and HTAB.
constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vesk::common::http
