#include "config/yaml/nesting.hpp"

#include "common/unicode_text.hpp"

namespace vesk::config::yaml {

bool check_yaml_nesting(std::string_view text) noexcept {
  // Brackets are ASCII and never occur inside a multi-byte UTF-8 sequence,
  // so a byte walk counts exactly what a character walk would.
  std::size_t depth = 0;
  for (char c : text) {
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
