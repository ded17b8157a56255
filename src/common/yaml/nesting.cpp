/*
 * Limits and line helpers for YAML text. check_yaml_nesting scans raw bytes for excessive bracket
 * depth or indentation, while first_content_line pulls lines from a TextLines, trims them and
 * skips blank and comment lines. The read position lives in the TextLines object, so a later call
 * goes on after the line found. Malformed UTF-8 does not raise an error: decode_at reports length
 * 0 and trimming stops there.
 */
#include "common/yaml/nesting.hpp"

namespace vesk::common::yaml {
namespace {

// Decodes the UTF-8 character at s[i]; returns its length, 0 for a malformed
// sequence.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool check_yaml_nesting(std::string_view text) noexcept {
  // Brackets are ASCII and never occur inside a multi-byte UTF-8 sequence,
  // so a byte walk counts exactly what a character walk would.
  std::size_t depth = 0;
  for (char c : text) {
    // Brackets inside quoted strings and comments count as well. A depth equal to the limit still
    // passes, and a closing bracket at depth 0 is ignored.
    if (c == '{' || c == '[') {
      if (++depth > kYamlNestingLimit) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  std::size_t spaces = 0;
  bool at_line_start = true;
  for (char c : text) {
    if (c == '\n') {
      spaces = 0;
      at_line_start = true;
    } else if (at_line_start && c == ' ') {
      if (++spaces > kYamlMaxIndent) return false;
    } else {
      at_line_start = false;
    }
  }
  return true;
}

std::optional<std::string_view> TextLines::next() {
  // A final line break adds no empty line: "a\n" gives "a" and then nothing, while "\n\n" gives
  // two empty lines.
  if (done_ || rest_.empty()) {
    done_ = true;
    return std::nullopt;
  }
  std::string_view line;
  std::size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    line = rest_;
    rest_ = {};
    done_ = true;
  } else {
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    // At most three steps back, as a UTF-8 character has no more than three continuation bytes.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    char32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    // For the bytes 20 80, start lands on the space but its length of 1 stops short of the end.
    // The stray 80 is not white space, so trimming ends.
    if (len == 0 || start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<std::string> first_content_line(TextLines& lines) {
  while (auto line = lines.next()) {
    std::string_view t = trim_white_space(*line);
    if (t.empty() || t.front() == '#') continue;
    return std::string(t);
  }
  return std::nullopt;
}

}  // namespace vesk::common::yaml
