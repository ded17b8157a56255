/*
 * Checks how an unquoted scalar is given its kind and value, and how integers are turned back into
 * decimal text. One large table goes through the resolver, and for each row the kind, the kept
 * source text and the typed value are compared, along with the yes-or-no helper that must agree
 * with the resolver. NaN and the ends of the 128-bit range have a test of their own, because the
 * table compares with == on doubles, which fails for NaN and cannot tell large neighbouring
 * integers apart.
 */
#include "config/yaml/scalar.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vesk::config::yaml {
namespace {

// One row of the resolver table. `number` stays 0 for nulls and strings, where it is not looked
// at, and booleans use 1 and 0.
struct Case {
  const char* text;
  Kind kind;
  double number = 0;  // the integer or float value where it fits a double
};

TEST(YamlScalarTest, ResolvesPlainScalarsByTheCoreForms) {
  // Near misses stand beside the accepted forms. A leading zero makes an integer form a string, as
  // in 007, but 012.5 and 012e1 are still floats. 1e400 is beyond the range of a double and stays
  // a string, not infinity.
  const Case cases[] = {
      // null
      {"", Kind::Null}, {"~", Kind::Null}, {"null", Kind::Null}, {"Null", Kind::Null}, {"NULL", Kind::Null},
      {"nULL", Kind::String}, {"none", Kind::String},
      // booleans: the YAML 1.2 words only
      {"true", Kind::Bool, 1}, {"True", Kind::Bool, 1}, {"TRUE", Kind::Bool, 1},
      {"false", Kind::Bool, 0}, {"False", Kind::Bool, 0}, {"FALSE", Kind::Bool, 0},
      {"tRUE", Kind::String}, {"yes", Kind::String}, {"no", Kind::String}, {"on", Kind::String},
      {"off", Kind::String}, {"y", Kind::String}, {"Yes", Kind::String},
      // decimal integers
      {"0", Kind::Int, 0}, {"-0", Kind::Int, 0}, {"+0", Kind::Int, 0}, {"7890", Kind::Int, 7890},
      {"+12", Kind::Int, 12}, {"-12", Kind::Int, -12}, {"18446744073709551615", Kind::Int, 18446744073709551615.0},
      {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
      // leading zeros are strings, not octal
      {"00", Kind::String}, {"007", Kind::String}, {"-012", Kind::String}, {"+0123", Kind::String},
      // other radices, signs allowed, lower-case prefixes only
      {"0x1F", Kind::Int, 31}, {"0x1f", Kind::Int, 31}, {"-0x10", Kind::Int, -16}, {"+0x10", Kind::Int, 16},
      {"0o17", Kind::Int, 15}, {"-0o17", Kind::Int, -15}, {"0b101", Kind::Int, 5}, {"-0b1", Kind::Int, -1},
      {"0x0001", Kind::Int, 1}, {"0X1F", Kind::String}, {"0O17", Kind::String}, {"0B1", Kind::String},
      {"0x", Kind::String}, {"0o", Kind::String}, {"0b", Kind::String}, {"0x-1", Kind::String},
      {"0xG", Kind::String}, {"0o8", Kind::String}, {"0b2", Kind::String}, {"017", Kind::String},
      {"++1", Kind::String}, {"+-1", Kind::String}, {"--1", Kind::String}, {"+", Kind::String},
      {"-", Kind::String},
      // digit separators make strings
      {"1_000", Kind::String}, {"0x1_F", Kind::String}, {"1,000", Kind::String}, {"1 000", Kind::String},
      // floats
      {"1.5", Kind::Float, 1.5}, {"-1.5", Kind::Float, -1.5}, {"+1.5", Kind::Float, 1.5},
      {"1.", Kind::Float, 1}, {".5", Kind::Float, 0.5}, {"-.5", Kind::Float, -0.5}, {"1e5", Kind::Float, 1e5},
      {"1E5", Kind::Float, 1e5}, {"2.5e-3", Kind::Float, 2.5e-3}, {"1e+2", Kind::Float, 100},
      {"012.5", Kind::Float, 12.5}, {"012e1", Kind::Float, 120}, {"80.0", Kind::Float, 80},
      {"1e", Kind::String}, {"e5", Kind::String}, {".", Kind::String}, {"1.2.3", Kind::String},
      {"1e400", Kind::String}, {"0x1p3", Kind::String}, {"1.5f", Kind::String},
      // special float words
      {".inf", Kind::Float, INFINITY}, {".Inf", Kind::Float, INFINITY}, {".INF", Kind::Float, INFINITY},
      {"+.inf", Kind::Float, INFINITY}, {"-.inf", Kind::Float, -INFINITY}, {"-.INF", Kind::Float, -INFINITY},
      {".iNF", Kind::String}, {"inf", Kind::String}, {"infinity", Kind::String}, {"nan", Kind::String},
      {"NaN", Kind::String}, {"-.nan", Kind::String}, {"+.nan", Kind::String},
      // strings
      {"hello", Kind::String}, {"1.2.3.4", Kind::String}, {"8080-8090", Kind::String},
      {"12:30", Kind::String}, {"2001-12-14", Kind::String}, {"=", Kind::String}, {"<<", Kind::String},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = resolve_plain_scalar(c.text);
    // Stops at a wrong kind, since the typed accessors further down are chosen by the expected
    // kind.
    ASSERT_EQ(v.kind(), c.kind) << kind_name(v.kind());
    // The text is kept as written, so 0x1F resolves to 31 and still reports "0x1F".
    EXPECT_EQ(v.text(), c.text);
    EXPECT_EQ(v.style(), ScalarStyle::Plain);
    if (c.kind == Kind::Bool) {
      EXPECT_EQ(v.as_bool(), c.number != 0);
    }
    if (c.kind == Kind::Int) {
      // Compared as doubles, which is exact for the small rows. 18446744073709551615 rounds to
      // 2^64 on both sides, so this row shows the size of the value and not its last digit.
      EXPECT_EQ(static_cast<double>(v.as_int()), c.number);
    }
    if (c.kind == Kind::Float) {
      EXPECT_EQ(v.as_float(), c.number);
    }
    if (c.kind == Kind::String) {
      EXPECT_EQ(v.as_string(), c.text);
    }
    // The helper must give the same verdict as the resolver on every row, or the two would
    // disagree about which plain texts are strings.
    EXPECT_EQ(reads_as_non_string(c.text), c.kind != Kind::String);
  }
}

TEST(YamlScalarTest, NanAndIntegerLimits) {
  Value nan = resolve_plain_scalar(".NaN");
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
  // NaN carries a sign bit that isnan ignores, so it is checked separately to be clear.
  EXPECT_FALSE(std::signbit(nan.as_float()));

  // The signed 128-bit range is the integer range; beyond it a decimal
  // number is a float and other radices are strings.
  EXPECT_EQ(format_int(resolve_plain_scalar("170141183460469231731687303715884105727").as_int()),
            "170141183460469231731687303715884105727");
  // The lower end is -2^127, whose magnitude is one more than the largest positive value. Parsing
  // the digits as a positive number and negating afterwards would overflow here.
  EXPECT_EQ(format_int(resolve_plain_scalar("-170141183460469231731687303715884105728").as_int()),
            "-170141183460469231731687303715884105728");
  // This is 2^127, one past the largest integer. It still fits a double, so it becomes a float,
  // with the loss of precision that brings.
  EXPECT_EQ(resolve_plain_scalar("170141183460469231731687303715884105728").kind(), Kind::Float);
  EXPECT_EQ(resolve_plain_scalar("0xffffffffffffffffffffffffffffffffff").kind(), Kind::String);
  // The largest positive value in hexadecimal, which must give the same integer as the decimal
  // form above.
  EXPECT_EQ(format_int(resolve_plain_scalar("0x7fffffffffffffffffffffffffffffff").as_int()),
            "170141183460469231731687303715884105727");
}

TEST(YamlScalarTest, FormatInt) {
  EXPECT_EQ(format_int(0), "0");
  EXPECT_EQ(format_int(-1), "-1");
  // The cast goes straight from the unsigned type to the wider signed one, so the value stays
  // positive. Going through a signed 64-bit type would give -1.
  EXPECT_EQ(format_int(static_cast<Int>(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(format_int(static_cast<Int>(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

}  // namespace
}  // namespace vesk::config::yaml
