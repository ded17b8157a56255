#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace vesk::common {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code points with the White_Space property (Unicode PropList.txt).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(p[i + k])) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_at(text, start, len))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // A fault at `at` of the sequence starting at i: `len` bytes were bad, or
  // the text ended (len 0) before the sequence did.
  auto fault = [&](std::size_t len) {
    if (len == 0) return Utf8Fault{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
    return Utf8Fault{i, fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i)};
  };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return fault(1);
    if (i + 1 >= n) return fault(0);
    unsigned char c1 = s[i + 1];
    bool second_ok = false;
    if (width == 2) {
      second_ok = is_continuation(c1);
    } else if (width == 3) {
      second_ok = (b == 0xE0 && c1 >= 0xA0 && c1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && is_continuation(c1)) ||
                  (b == 0xED && c1 >= 0x80 && c1 <= 0x9F) || (b >= 0xEE && is_continuation(c1));
    } else {
      second_ok = (b == 0xF0 && c1 >= 0x90 && c1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && is_continuation(c1)) ||
                  (b == 0xF4 && c1 >= 0x80 && c1 <= 0x8F);
    }
    if (!second_ok) return fault(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fault(0);
      if (!is_continuation(s[i + k])) return fault(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace vesk::common
