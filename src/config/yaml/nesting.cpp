#include "config/yaml/nesting.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/unicode_text.hpp"

namespace vesk::config::yaml {

namespace {

// has_bracket: one of the eight bytes is '[', ']', '{' or '}'. Setting bit 5
// turns '[' into '{' and ']' into '}', and no other ASCII byte into either;
// the zero-byte test may also flag a byte beside a true one, never miss one.
bool has_bracket(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t folded = word | (kOnes * 0x20);
  const std::uint64_t open = folded ^ (kOnes * '{');
  const std::uint64_t close = folded ^ (kOnes * '}');
  return (((open - kOnes) & ~open) | ((close - kOnes) & ~close)) & kHigh;
}

}  // namespace

bool check_yaml_nesting(std::string_view text) noexcept {
  // Brackets are ASCII and never occur inside a multi-byte UTF-8 sequence,
  // so a byte walk counts exactly what a character walk would. Runs of
  // eight bytes without one are passed over whole: a large file is mostly
  // such runs.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.size(), i + 8);
    if (end - i == 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!has_bracket(word)) {
        i = end;
        continue;
      }
    }
    for (; i < end; ++i) {
      const char c = text[i];
      if (c == '{' || c == '[') {
        if (++depth > kYamlNestingLimit) return false;
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      }
    }
  }
  // The spaces that start each line.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t k = start;
    while (k < text.size() && text[k] == ' ') ++k;
    if (k - start > kYamlMaxIndent) return false;
    const void* nl = std::memchr(text.data() + k, '\n', text.size() - k);
    if (nl == nullptr) break;
    start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return true;
}

std::optional<std::string_view> TextLines::next() {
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

std::optional<std::string> first_content_line(TextLines& lines) {
  while (auto line = lines.next()) {
    std::string_view t = common::trim_white_space(*line);
    if (t.empty() || t.front() == '#') continue;
    return std::string(t);
  }
  return std::nullopt;
}

}  // namespace vesk::config::yaml
