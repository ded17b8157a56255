// Character classes and list helpers of HTTP/1.1 message syntax (RFC 9110,
// section 5.6), shared by the request and response head code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/ascii_case.hpp"
#include "common/http_token.hpp"

namespace vesk::listener::http {

using common::is_tchar;
using common::is_token;

// HTAB, SP..~ and obs-text: the bytes a field value may hold.
constexpr bool is_field_value_byte(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F); }

constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

using common::equals_ignore_ascii_case;

// for_each_list_element calls f(element) for each comma-separated element of
// `value`, trimmed of OWS (empty ones included); stops early when f returns
// false and then returns false.
template <class F>
constexpr bool for_each_list_element(std::string_view value, F&& f) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (!f(trim_ows(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// find_head_end: the length of the head (through CR LF CR LF) in `bytes`,
// searching from `from` (callers pass 3 bytes before the previous end, so a
// terminator split across reads is found); 0 when there is none yet.
std::size_t find_head_end(std::span<const std::uint8_t> bytes, std::size_t from) noexcept;

// first_bare_cr_lf: the offset of the first bare CR or LF in
// bytes[from, end) (a CR not followed by LF, an LF not preceded by CR, an LF
// at offset 0), or npos. A CR that is the last byte of `bytes` counts as
// bare only when `cr_at_end_is_bare`.
std::size_t first_bare_cr_lf(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end,
                             bool cr_at_end_is_bare) noexcept;

inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace vesk::listener::http
