/*
 * Checks the text form of a log line: UTC timestamp, level, target, message and then key=value
 * fields, ended by one newline. Message and field values are escaped so that foreign text cannot
 * start a new line or send terminal codes. Colour is a separate switch, taken from the environment
 * by colour_from_env.
 */
#include "common/log/line.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/log/escape.hpp"

namespace vesk::common::log {
namespace {

using namespace std::chrono;

// Has nonzero microseconds so that all six decimals are visible in the expected text.
const system_clock::time_point kTime =
    sys_days{2025y / March / 1} + 12h + 34min + 56s + 123456us;

TEST(LogLine, PlainLayout) {
  // The level is right-aligned to five characters, so INFO gets one more space than ERROR.
  EXPECT_EQ(format_log_line(kTime, Level::Info, "vesk", "vesk starting...", {}, false),
            "2025-03-01T12:34:56.123456Z  INFO vesk: vesk starting...\n");
  EXPECT_EQ(format_log_line(kTime, Level::Error, "vesk", "vesk stopped with an error",
                            {{"error", "boom"}, {"code", "7"}}, false),
            "2025-03-01T12:34:56.123456Z ERROR vesk: vesk stopped with an error error=boom "
            "code=7\n");
}

TEST(LogLine, ColourOnlyAroundParts) {
  const std::string line =
      format_log_line(kTime, Level::Warn, "vesk_dns", "slow", {{"ms", "9"}}, true);
  // The padding space sits inside the colour codes, together with the level name.
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("slow"), std::string::npos);
  // The equals sign and the value carry no colour, so the line ends in plain text.
  EXPECT_TRUE(line.ends_with("=9\n"));
}

TEST(LogLine, NetworkTextCannotBreakTheLine) {
  const std::string line = format_log_line(kTime, Level::Info, "vesk", "host a\nFAKE b",
                                           {{"sni", "x\x1b[2Jy"}}, false);
  // The line feed becomes a backslash and an n, and the escape byte becomes \x1b in text, so the
  // only real newline is the final one.
  EXPECT_EQ(line,
            "2025-03-01T12:34:56.123456Z  INFO vesk: host a\\nFAKE b sni=x\\x1b[2Jy\n");
}

TEST(LogLine, EscapeTable) {
  // Valid UTF-8 passes unchanged except for control characters, while each byte of an invalid
  // sequence is escaped on its own. The row with a zero byte gives its length, since a plain
  // literal would end there. A backslash is left as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\there"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"bell\x07", "bell\\x07"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},  // valid UTF-8 kept
      {"c1 \xc2\x85", "c1 \\u{85}"},                            // NEL
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},        // truncated sequence
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(std::string(out));
    EXPECT_EQ(escape_for_log(in), out);
    // The quick check must agree with the escaper: true exactly when the text would change.
    EXPECT_EQ(needs_log_escape(in), in != out);
  }
}

TEST(LogLine, Timestamp) {
  // The last microsecond of a year must not round up into the next one.
  EXPECT_EQ(format_utc_timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999us),
            "1999-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_utc_timestamp(sys_days{2024y / February / 29}), "2024-02-29T00:00:00.000000Z");
}

// The variable changes between calls, so each call has to read the environment again.
TEST(LogLine, NoColorVariable) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_from_env());  // set but empty: colours stay
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_env());
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace vesk::common::log
