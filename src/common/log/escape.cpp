/*
 * Decodes UTF-8 one sequence at a time to find control characters and malformed bytes.
 * needs_log_escape stops at the first one, with a shortcut for printable ASCII; escape_for_log
 * returns a plain copy when there is none and otherwise walks the text again to build the escaped
 * form. Both rest on utf8_sequence and is_control, which keeps their answers in agreement.
 */
#include "common/log/escape.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vesk::common::log {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` (1..4), or 0 when the
// first byte does not begin one (overlong forms and surrogates are invalid).
std::size_t utf8_sequence(std::string_view s, char32_t& cp) noexcept {
  // Needs a non-empty s; both callers test their index against the size first.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this length. Bytes C0 AF decode to 0x2F, which is below
  // 0x80, so this overlong form is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_control(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool needs_log_escape(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8_sequence(text.substr(i), cp);
    if (n == 0 || is_control(cp)) return true;
    i += n;
  }
  return false;
}

std::string escape_for_log(std::string_view text) {
  if (!needs_log_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = utf8_sequence(text.substr(i), cp);
    if (n == 0) {
      // Only one byte is consumed, so valid text after a broken lead byte survives: C3 41 becomes
      // \xc3A.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (!is_control(cp)) {
      out.append(text.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace vesk::common::log
