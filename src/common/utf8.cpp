/*
 * Two separate walks over UTF-8 serve different needs. utf8_step judges possibly broken bytes one
 * character at a time for utf8_fault and utf8_lossy, while decode_at reads code points without
 * checks for the trimming and splitting functions. Text must therefore be known to be valid before
 * it reaches trim_unicode_space or split_unicode_space, because decode_at reads as many bytes as
 * the lead byte announces. is_valid_utf8 has its own loop and gives only a yes or no. No state is
 * kept between calls, and returned views point into the caller's text.
 */
#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vesk::common {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Utf8Step: one character at the front of a text, or the maximal
// subpart of an ill-formed sequence there (what one U+FFFD replaces).
struct Utf8Step {
  bool valid = false;
  bool incomplete = false;  // a well-formed prefix cut by the end of the text
  std::size_t length = 0;
};

// utf8_step reads the front of `s` (not empty) by the well-formed byte
// sequences of Unicode table 3-7, which rule out overlongs, surrogates and
// code points above U+10FFFF.
Utf8Step utf8_step(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {true, false, 1};
  std::size_t need = 0;
  // lo and hi bound the second byte only, since some lead bytes narrow its range. After E0 it
  // starts at A0, as E0 80 80 would be an overlong form; after ED it ends at 9F, which keeps out
  // U+D800 and up.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, false, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Here i counts the good bytes so far. E2 82 at the end of the text is incomplete with length
    // 2; E2 82 41 is invalid with length 2, so the 41 is read afresh as its own character.
    if (i >= s.size()) return {false, true, i};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {false, false, i};
  }
  return {true, false, need + 1};
}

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
  // The mask keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F, so
  // c goes 0x2, 0x82, 0x20AC.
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
    // i < n holds, so the subtraction cannot wrap. The check also covers the reads of p[i + k]
    // below.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(p[i + k])) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The lead byte ranges alone let through E0 80 80, ED A0 80 and F4 90 80 80. The decoded value
    // shows them to be overlong, a surrogate and above U+10FFFF.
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

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  std::size_t len = 0;
  while (i < text.size()) {
    if (is_white_space(decode_at(text, i, len))) {
      // Two separators in a row leave i equal to start, so no empty word is stored.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::optional<Utf8Fault> utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Configuration files are mostly ASCII: eight such bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set top bit in any of the eight bytes marks non-ASCII, whatever the byte order of the
      // machine. One character is then stepped over and the fast path is tried again.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (step.incomplete) return Utf8Fault{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
    if (!step.valid) return Utf8Fault{i, fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, i)};
    i += step.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes, std::size_t max_chars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t chars = 0; !bytes.empty() && chars < max_chars; ++chars) {
    const Utf8Step step = utf8_step(bytes);
    if (step.valid)
      out += bytes.substr(0, step.length);
    else
      out += kReplacement;
    // The length is at least 1 for faulty steps too, so the loop always advances.
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace vesk::common
