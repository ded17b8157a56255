/*
 * Trims Unicode white space and maps case on UTF-8 text through ICU. Trimming returns a view into
 * the caller's text, which must outlive it, while case mapping builds a new string. ICU counts
 * lengths in int32_t, so longer input takes an ASCII-only path when trimming and throws when
 * mapping case.
 */
#include "common/unicode_text.hpp"

#include <climits>
#include <stdexcept>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::common {
namespace {

// The empty locale id selects the root locale; a null id would pick up the
// process's default locale instead.
constexpr const char* kRootLocale = "";

// The range from tab to carriage return is 0x09 to 0x0d. With the space, these are the ASCII
// characters that have the Unicode White_Space property, so the shortcut agrees with the full
// lookup.
bool is_ascii_white_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

using Utf8CaseFn = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*,
                               int32_t, icu::Edits*, UErrorCode&);

std::string map_case(std::string_view text, Utf8CaseFn fn) {
  if (text.size() > static_cast<size_t>(INT32_MAX))
    throw std::length_error("text too long for case mapping");
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  // Most mappings keep the length; the first call reports the exact size when
  // they do not.
  out.resize(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = fn(kRootLocale, 0, text.data(), length, out.data(),
                      static_cast<int32_t>(out.size()), nullptr, status);
  // On overflow ICU still returns the full length needed. Lowercasing U+0130 turns 2 bytes into 3,
  // so the first call reports 3 and the second fills a buffer of that size.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(needed));
    // ICU functions return at once when the status passed in is already a failure, so it must be
    // reset before the retry.
    status = U_ZERO_ERROR;
    needed = fn(kRootLocale, 0, text.data(), length, out.data(),
                static_cast<int32_t>(out.size()), nullptr, status);
  }
  if (U_FAILURE(status)) throw std::length_error("text too long for case mapping");
  // The result can also shrink: the Kelvin sign U+212A takes 3 bytes and its lowercase k takes 1,
  // so the unused tail is cut off.
  out.resize(static_cast<size_t>(needed));
  return out;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's iteration macros index with int32_t; a text beyond that is trimmed
  // of ASCII blanks only.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && is_ascii_white_space(s[b])) ++b;
    while (e > b && is_ascii_white_space(s[e - 1])) --e;
    return text.substr(b, e - b);
  }
  int32_t begin = 0;
  auto end = static_cast<int32_t>(text.size());
  while (begin < end) {
    if (s[begin] < 0x80) {
      if (!is_ascii_white_space(s[begin])) break;
      ++begin;
      continue;
    }
    // Decoding advances a copy, so begin moves past a character only once it is known to be white
    // space.
    int32_t next = begin;
    UChar32 cp;
    U8_NEXT(s, next, end, cp);
    // A negative code point marks an ill-formed sequence, which counts as content and ends the
    // trimming.
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    begin = next;
  }
  while (end > begin) {
    if (s[end - 1] < 0x80) {
      if (!is_ascii_white_space(s[end - 1])) break;
      --end;
      continue;
    }
    int32_t prev = end;
    UChar32 cp;
    // Steps back over a whole character, never past begin. A trailing U+3000 moves prev by its 3
    // bytes at once.
    U8_PREV(s, begin, prev, cp);
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    end = prev;
  }
  // For text that is all white space, begin has reached end and the view is empty.
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToLower);
}

std::string to_upper_full(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper);
}

}  // namespace vesk::common
