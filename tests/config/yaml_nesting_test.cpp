/*
 * Runs tables of small inputs through a textual nesting check, a line splitter and a search for
 * the first line with content. The nesting check counts characters without regard to YAML quotes
 * or comments, so several cases sit just at and just past a limit. The splitter keeps its place
 * between calls, and the search advances that same splitter, so a caller can go on reading after
 * the line it found.
 */
#include "config/yaml/nesting.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vesk::config::yaml {
namespace {

std::string yaml_nesting_repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(YamlNestingTest, PreScanBounds) {
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  // The limits are 128 open brackets, square and curly counted together, and 256 leading spaces.
  // In "mixed 129", 64 pairs open 128 and the last bracket makes 129, which fails. The 10000
  // groups of "[[]]" pass because the depth is back at zero after each group.
  const Case cases[] = {
      {"empty", "", true},
      {"128 brackets", yaml_nesting_repeat("[", 128), true},
      {"129 brackets", yaml_nesting_repeat("[", 129), false},
      {"128 braces then a value", "a: " + yaml_nesting_repeat("{", 128) + "x", true},
      {"mixed 129", yaml_nesting_repeat("{[", 64) + "[", false},
      {"closed pairs side by side", yaml_nesting_repeat("[[]]", 10000), true},
      {"stray closer keeps zero", "}]" + yaml_nesting_repeat("[", 128), true},
      {"stray closer then 129", "}]" + yaml_nesting_repeat("[", 129), false},
      {"closers do not go below zero", yaml_nesting_repeat("]", 50) + yaml_nesting_repeat("[", 129), false},
      {"brackets inside quotes count", "a: \"" + yaml_nesting_repeat("[", 129) + "\"", false},
      {"brackets inside comments count", "# " + yaml_nesting_repeat("{", 129), false},
      {"256 spaces", yaml_nesting_repeat(" ", 256) + "a: 1", true},
      {"257 spaces", yaml_nesting_repeat(" ", 257) + "a: 1", false},
      {"257 spaces on a later line", "a:\n" + yaml_nesting_repeat(" ", 257) + "b: 1", false},
      {"257 spaces after CRLF", "a: 1\r\n" + yaml_nesting_repeat(" ", 257) + "b", false},
      {"257 spaces only", yaml_nesting_repeat(" ", 257), false},
      {"300 tabs", yaml_nesting_repeat("\t", 300) + "a", true},
      {"spaces after a tab do not lead", "\t" + yaml_nesting_repeat(" ", 300) + "a", true},
      {"spaces inside a line", "a:" + yaml_nesting_repeat(" ", 300) + "b", true},
      {"deep block nesting passes", yaml_nesting_repeat("- ", 1000) + "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_yaml_nesting(c.text), c.passes);
  }
}

TEST(YamlNestingTest, TextLinesSplitsAtNewlineAndDropsCarriageReturn) {
  // One carriage return is dropped per line end, so "c\r\r\n" gives "c\r". The newline after "d"
  // ends that line and does not start an empty one.
  TextLines lines("a\r\nb\n\nc\r\r\nd\n");
  std::vector<std::string> got;
  while (auto l = lines.next()) got.emplace_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c\r", "d"}));
  EXPECT_FALSE(lines.next());
}

TEST(YamlNestingTest, FirstContentLine) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> first;
    std::optional<std::string> after;  // the line the iterator gives next
  };
  const Case cases[] = {
      {"skips blank, white space and comments", "\n   \n\t# comment\n  # another\r\n  payload:  \r\nnext",
       "payload:", "next"},
      {"only blank and comments", "\n  \n# a\n   #b\n", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt, std::nullopt},
      {"hash later in the line", "  a # b  \n", "a # b", std::nullopt},
      {"unicode white space trimmed", "\xE3\x80\x80\xC2\xA0x\xE2\x80\x83\n", "x", std::nullopt},
      {"comment after unicode space", "\xC2\xA0# c\nreal", "real", std::nullopt},
      {"first line has content", "DOMAIN,a\nDOMAIN,b", "DOMAIN,a", "DOMAIN,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextLines lines(c.text);
    // This must run before the next() below: it moves the iterator past the line it returns, and
    // the `after` column checks where it stopped.
    EXPECT_EQ(first_content_line(lines), c.first);
    auto next = lines.next();
    EXPECT_EQ(next ? std::optional<std::string>(std::string(*next)) : std::nullopt, c.after);
  }
}

}  // namespace
}  // namespace vesk::config::yaml
