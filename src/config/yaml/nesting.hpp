// Cheap guards and line helpers shared by every YAML reader of the system
// (the configuration, provider and subscription documents, rule-set payloads).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::config::yaml {

// Flow brackets may nest this deep; the pre-scan fails at one more.
inline constexpr std::size_t kYamlNestingLimit = 128;
// A line may start with this many spaces; the pre-scan fails at one more.
inline constexpr std::size_t kYamlMaxIndent = 256;

// check_yaml_nesting: true when `text` passes the pre-scan that runs before a
// YAML reader sees it. "{" and "[" count one level up and "}" and "]" one
// down (never below 0), wherever they stand, quotes and comments included;
// reaching kYamlNestingLimit + 1 fails. A line that starts with more than
// kYamlMaxIndent spaces (U+0020 only) fails. One pass, no allocation.
bool check_yaml_nesting(std::string_view text) noexcept;

// TextLines walks a text line by line: lines end at "\n", and one trailing
// "\r" is removed from each. A text ending in "\n" has no empty last line.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}
  // next: the next line, or nothing at the end of the text.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// first_content_line advances `lines` to the first line that is neither empty
// after trimming white space (Unicode White_Space) at both ends nor starts
// with "#", and returns it trimmed. Nothing when no such line remains.
std::optional<std::string> first_content_line(TextLines& lines);

}  // namespace vesk::config::yaml
