/*
 * Feeds decimal text to the integer parser and compares the outcome, number or error, as a string.
 * Rendering both outcomes to text lets one table mix good and bad input. The cases sit mostly at
 * the limits of each width, where a value fits and its neighbour does not, and they also fix which
 * error is reported when the input has two faults.
 */
#include "common/parse_int.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

// Expected result: a value, or the error text.
struct ParseIntCase {
  std::string_view input;
  std::string expected;
};

template <typename T>
std::string parse_int_render(std::string_view input) {
  auto r = parse_int<T>(input);
  if (!r) return std::string(fmt_parse_int_error(r.error()));
  // Casting to the widest type of the same signedness picks one to_string overload for each
  // branch, whatever the width of T.
  if constexpr (std::is_signed_v<T>) return std::to_string(static_cast<long long>(*r));
  else return std::to_string(static_cast<unsigned long long>(*r));
}

// The tests compare the full wording, so a changed error message fails here.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kDigit = "invalid digit found in string";
constexpr std::string_view kLarge = "number too large to fit in target type";
constexpr std::string_view kSmall = "number too small to fit in target type";

// One leading plus and leading zeros are accepted. For an unsigned type the minus is simply a bad
// digit, so "-0" is refused although its value would fit. In "999x" the third 9 already takes 99
// to 999, past 255, so the "x" is not reached.
TEST(ParseInt, U8) {
  const ParseIntCase cases[] = {
      {"0", "0"},           {"255", "255"},     {"+255", "255"},    {"007", "7"},
      {"256", std::string(kLarge)},             {"", std::string(kEmpty)},
      {"+", std::string(kDigit)},               {"-", std::string(kDigit)},
      {"-0", std::string(kDigit)},              {"-1", std::string(kDigit)},
      {"++1", std::string(kDigit)},             {"+-1", std::string(kDigit)},
      {" 1", std::string(kDigit)},              {"1 ", std::string(kDigit)},
      {"0x10", std::string(kDigit)},            {"1_000", std::string(kDigit)},
      // First failure wins: overflow at the third digit before the "x"...
      {"2560x", std::string(kLarge)},           {"999x", std::string(kLarge)},
      // ...but a bad character at the overflowing position is a bad digit.
      {"255x", std::string(kDigit)},            {"25x9", std::string(kDigit)},
      {"\xd9\xa1", std::string(kDigit)},  // Arabic-Indic one is not a digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_int_render<std::uint8_t>(c.input), c.expected);
  }
}

TEST(ParseInt, SignedBounds) {
  // The minimum has no positive counterpart in its type: 128 does not fit in int8_t, so the parser
  // can't build the positive value first and then negate it.
  EXPECT_EQ(parse_int_render<std::int8_t>("-128"), "-128");
  EXPECT_EQ(parse_int_render<std::int8_t>("127"), "127");
  EXPECT_EQ(parse_int_render<std::int8_t>("+127"), "127");
  EXPECT_EQ(parse_int_render<std::int8_t>("128"), kLarge);
  // -12 times ten minus 9 is -129, one below the minimum, so the error is "too small" rather than
  // "too large".
  EXPECT_EQ(parse_int_render<std::int8_t>("-129"), kSmall);
  EXPECT_EQ(parse_int_render<std::int8_t>("-"), kDigit);
  EXPECT_EQ(parse_int_render<std::int8_t>("--1"), kDigit);
  EXPECT_EQ(parse_int_render<std::int8_t>("-+1"), kDigit);
  // Signed types accept a negative zero and return plain 0, unlike the unsigned case above.
  EXPECT_EQ(parse_int_render<std::int8_t>("-0"), "0");
  EXPECT_EQ(parse_int_render<std::int16_t>("-32768"), "-32768");
  EXPECT_EQ(parse_int_render<std::int16_t>("32768"), kLarge);
  EXPECT_EQ(parse_int_render<std::int32_t>("-2147483648"), "-2147483648");
  EXPECT_EQ(parse_int_render<std::int32_t>("-2147483649"), kSmall);
  EXPECT_EQ(parse_int_render<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(parse_int_render<std::int64_t>("9223372036854775807"), "9223372036854775807");
  // One past each 64-bit limit, where no wider standard integer is left to catch the overflow.
  EXPECT_EQ(parse_int_render<std::int64_t>("9223372036854775808"), kLarge);
  EXPECT_EQ(parse_int_render<std::int64_t>("-9223372036854775809"), kSmall);
}

TEST(ParseInt, UnsignedWidths) {
  EXPECT_EQ(parse_int_render<std::uint16_t>("65535"), "65535");
  EXPECT_EQ(parse_int_render<std::uint16_t>("65536"), kLarge);
  EXPECT_EQ(parse_int_render<std::uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(parse_int_render<std::uint32_t>("4294967296"), kLarge);
  EXPECT_EQ(parse_int_render<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(parse_int_render<std::uint64_t>("18446744073709551616"), kLarge);
  // The text is longer than the twenty digits of the largest value, yet it parses: overflow
  // depends on the value, not on the length.
  EXPECT_EQ(parse_int_render<std::uint64_t>("000000000000000000000000000001"), "1");
  EXPECT_EQ(parse_u16("443").value(), 443);
  EXPECT_EQ(parse_i32("-7").value(), -7);
  // The named wrappers return the same error enum, checked here directly rather than through its
  // text.
  EXPECT_EQ(parse_u64("").error(), ParseIntError::Empty);
  // Formatting the enum with fmt gives the same wording as fmt_parse_int_error.
  EXPECT_EQ(fmt::format("{}", ParseIntError::PosOverflow), kLarge);
}

}  // namespace
}  // namespace vesk::common
