/*
 * Writes JSON strings and numbers straight onto the end of a caller's string. The string writer
 * walks its text once and leaves bytes that need no change in a pending run, which it copies in
 * one append when it meets a byte to escape or replace. Bytes from 0x80 up go to a helper that
 * tells whether they begin a well-formed sequence and may stay in the run.
 */
#include "api/json_text.hpp"

#include <charconv>

namespace vesk::api {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s`
// (s non-empty, s[0] >= 0x80), or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s) {
  // Plain char may be signed, in which case 0xC2 would be negative and fail the range tests below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bound is tested first, so a sequence cut off by the end of the text counts as ill-formed
  // and is not read past.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  // 0xC0 and 0xC1 could begin nothing but overlong forms of ASCII, so the two-byte range starts at
  // 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = utf8_sequence(text.substr(i))) {
        i += n;
        continue;
      }
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append(kReplacement);  // one ill-formed byte
        }
    }
    // An ill-formed sequence is left one byte at a time: E2 82 41 gives two U+FFFD and then A.
    run = ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_json_uint(std::string& out, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
  // out of room and ec needs no check.
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace vesk::api
