/*
 * Tests decoding a configuration passed as one base64 string. The text goes through strict base64,
 * UTF-8 validation with one leading byte-order mark dropped, and then the configuration parser;
 * the first step that fails supplies the message behind a common prefix.
 */
#include "config/config_string.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

std::string b64(std::string_view text) { return common::base64_encode(text); }

TEST(DecodeConfigString, ReadsCanonicalBase64OfUtf8Yaml) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The plain text is 28 bytes long, and "#" and "#x" make it 29 and 30, so the rows cover each
  // remainder modulo 3. The added characters form a YAML comment and leave the parsed values
  // unchanged.
  const Case cases[] = {
      {"plain", b64("mixed-port: 7890\nsecret: s3\n")},
      {"byte-order mark dropped", b64("\xEF\xBB\xBFmixed-port: 7890\nsecret: s3\n")},
      {"padding of one", b64("mixed-port: 7890\nsecret: s3\n#")},
      {"padding of two", b64("mixed-port: 7890\nsecret: s3\n#x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = decode_config_string(c.text);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(raw->mixed_port, 7890);
    EXPECT_EQ(raw->secret, "s3");
  }
}

TEST(DecodeConfigString, FirstFailingStepNamesItself) {
  const std::string bad_yaml = "mixed-port: [\n";
  // Taken from the parser itself, so the table pins the prefix and not the parser's wording.
  const std::string parser_message = parse_raw_config(bad_yaml).error().message;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The length is checked before the bytes: 14 bytes encode to 20 characters, and the line break
  // makes 21. With a length divisible by 4 the bad byte is named instead. In "YWJ=" the J stands
  // for 9, binary 001001, whose two low bits belong to no byte and must be zero.
  const Case cases[] = {
      {"trailing line break", b64("mixed-port: 1\n") + "\n",
       "--config-string: invalid base64: invalid length 21: not a multiple of 4"},
      {"line break inside", "bWl4\nZWQ", "--config-string: invalid base64: invalid byte 0x0a at offset 4"},
      {"trailing space", "bWl4ZWQt    ", "--config-string: invalid base64: invalid byte 0x20 at offset 8"},
      {"padding left out", "YWI", "--config-string: invalid base64: invalid length 3: not a multiple of 4"},
      {"trailing bits", "YWJ=", "--config-string: invalid base64: non-zero trailing bits in the symbol at offset 2"},
      {"not UTF-8", b64("a: \xff\n"),
       "--config-string: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a second mark is text", b64("\xEF\xBB\xBF\xEF\xBB\xBF" + bad_yaml),
       "--config-string: " + parse_raw_config("\xEF\xBB\xBF" + bad_yaml).error().message},
      {"not a configuration", b64(bad_yaml), "--config-string: " + parser_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = decode_config_string(c.text);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().message, c.message);
  }
}

// Empty text passes through the steps without an error and gives the default configuration.
TEST(DecodeConfigString, EmptyTextIsAnEmptyConfiguration) {
  const auto raw = decode_config_string("");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, RawConfig{});
}

}  // namespace
}  // namespace vesk::config
