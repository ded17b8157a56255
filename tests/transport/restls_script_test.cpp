// restls script grammar, limits and error texts, the drawing of '?' and '~'
// lengths, and the record planner's padding, caps and waiting data.
#include "transport/restls_script.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::transport {
namespace {

using common::crypto::SeededRandom;
using Line = RestlsScriptLine;

// Throwing on a refused script turns a bad case into a test failure that shows the parser's own
// text; dereferencing the failed result would be undefined. The fixed seed makes any '?' draw
// repeat from run to run.
RestlsScript parse_ok(std::string_view text) {
  SeededRandom random(7);
  auto script = parse_restls_script(text, random);
  if (!script) throw std::runtime_error(script.error().display());
  return *script;
}

TEST(RestlsScript, ParsesLinesIgnoringSpacesAndEmptyPieces) {
  struct Case {
    std::string_view text;
    RestlsScript want;
  };
  // Spaces vanish even inside a number, so " 1 0 0 ~ 5 0 < 2 " equals "100~50<2", and a missing
  // length counts as zero, so "~" is still a line. "100<0" keeps a response of zero, distinct from
  // no response at all. "32767~1" reaches the largest accepted sum, 32768.
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,, ", {}},
      {"100~50<2", {{100, 50, 2}}},
      {" 1 0 0 ~ 5 0 < 2 ", {{100, 50, 2}}},
      {"32767", {{32767, 0, std::nullopt}}},
      {"32767~1", {{32767, 1, std::nullopt}}},
      {"100<254", {{100, 0, 254}}},
      {"~", {{0, 0, std::nullopt}}},
      {"<3", {{0, 0, 3}}},
      {"100<0", {{100, 0, 0}}},
      {"100?0", {{100, 0, std::nullopt}}},
      {",5,,6<1,", {{5, 0, std::nullopt}, {6, 0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text), c.want) << c.text;
}

TEST(RestlsScript, RefusesWithLineAndReason) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The sum is checked as well as each number: 32767 + 2 passes 32768, though both parts are in
  // range alone. A number just past its limit and one far past it get different texts. In
  // "100<300x" the stray character is reported before the count of 300. A tab, unlike a space, is
  // not skipped.
  const std::vector<Case> cases = {
      {"32768", "32768: target len > 32767"},
      {"99999", "99999: target len overflow"},
      {"32767~2", "32767~2: random target len > 32768"},
      {"1~32768", "1~32768: random target range > 32767"},
      {"1~99999", "1~99999: random range overflow"},
      {"100<255", "100<255: response count >= 255"},
      {"100<99999", "100<99999: response count overflow"},
      {"100<300x", "100<300x: trailing garbage after '<'"},
      {"100x", "100x: unexpected content"},
      {"10\t0", "10\t0: unexpected content"},
      // The failing line is named, not the whole script.
      {"5, 1 0 0 x ,6", "100x: unexpected content"},
  };
  for (const auto& c : cases) {
    const auto got = parse_restls_script(c.text);
    // This must stop the test, since error() may not be read from a result that holds a script.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), common::TransportError::Kind::Config);
    EXPECT_EQ(got.error().text(), fmt::format("restls: invalid script {}", c.want)) << c.text;
  }
}

TEST(RestlsScript, QuestionMarkDrawsOnceTildeAtEachUse) {
  SeededRandom random(1);
  const auto script = parse_restls_script(kRestlsDefaultScript, random);
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(script->size(), 5u);
  const auto& first = (*script)[0];
  EXPECT_GE(first.target_len, 250u);
  EXPECT_LT(first.target_len, 350u);
  // The '?' draw is already folded into target_len at parsing, so no range is left for the planner
  // to draw from.
  EXPECT_EQ(first.random_range, 0u);
  EXPECT_EQ(first.response, 1);
  EXPECT_EQ((*script)[1], (Line{350, 100, 1}));
  EXPECT_EQ((*script)[3], (Line{300, 200, std::nullopt}));

  // The '?' line is the same at every use; the '~' line spreads over its range.
  std::set<std::size_t> firsts, seconds;
  // The line index is passed in by the caller, so one line can be planned repeatedly. With 400
  // draws over 100 possible lengths, about 98 distinct ones are expected; the bound of 60 leaves
  // wide room.
  for (int i = 0; i < 400; ++i) {
    firsts.insert(restls_plan_record(0, 0, *script, kRestlsOverhead13, random).record_len);
    const auto len = restls_plan_record(0, 1, *script, kRestlsOverhead13, random).record_len;
    EXPECT_GE(len, 12u + 350);
    EXPECT_LT(len, 12u + 450);
    seconds.insert(len);
  }
  EXPECT_EQ(firsts.size(), 1u);
  EXPECT_GT(seconds.size(), 60u);
}

TEST(RestlsScript, PlansRecords) {
  const RestlsScript script = {{250, 0, 1}, {0, 0, std::nullopt}, {300, 0, 2}};
  struct Case {
    std::size_t waiting;
    std::uint64_t index;
    std::size_t overhead;
    RecordPlan want;
  };
  // The wanted fields are record length, data, padding, whether a response is asked for, and its
  // count. Ten bytes against a target of 250 take 240 of padding, and the length adds the
  // overhead: 262 with 12 bytes, 270 with 20. At the 16384 cap the overhead comes out of the data,
  // leaving 16372 or 16364.
  const std::vector<Case> cases = {
      // Padded up to the target, asking for the line's response.
      {10, 0, kRestlsOverhead13, {262, 10, 240, true, 1}},
      {10, 0, kRestlsOverhead12, {270, 10, 240, true, 1}},
      // Data beyond the target waits for the next record.
      {1000, 0, kRestlsOverhead13, {262, 250, 0, true, 1}},
      {300, 2, kRestlsOverhead13, {312, 300, 0, true, 2}},
      // Past the script: unpadded, capped at one record.
      {5000, 3, kRestlsOverhead13, {5012, 5000, 0, false, 0}},
      {20000, 3, kRestlsOverhead13, {16384, 16372, 0, false, 0}},
      {20000, 9, kRestlsOverhead12, {16384, 16364, 0, false, 0}},
  };
  SeededRandom random(3);
  for (const auto& c : cases)
    EXPECT_EQ(restls_plan_record(c.waiting, c.index, script, c.overhead, random), c.want)
        << c.waiting << " at " << c.index;

  // A target larger than a record fills it with padding; the data waits.
  const RestlsScript big = {{32767, 0, std::nullopt}};
  EXPECT_EQ(restls_plan_record(10, 0, big, kRestlsOverhead13, random), (RecordPlan{16384, 0, 16372, false, 0}));
}

// The range in the name is the padding alone; the record lengths checked below include the 12-byte
// overhead.
TEST(RestlsScript, PaddingOnlyRecordsSpanNineteenToOneHundredEighteen) {
  const RestlsScript script = {{0, 0, 4}};
  SeededRandom random(5);
  std::set<std::size_t> seen;
  for (int i = 0; i < 3000; ++i) {
    // A zero target carries no data even when some waits.
    const auto scripted = restls_plan_record(50, 0, script, kRestlsOverhead13, random);
    EXPECT_EQ(scripted.data_len, 0u);
    EXPECT_TRUE(scripted.response);
    EXPECT_EQ(scripted.response_count, 4);
    // Index 1 lies past the one-line script and nothing waits, which must give random padding too,
    // not a bare 12-byte record.
    const auto past = restls_plan_record(0, 1, script, kRestlsOverhead13, random);
    EXPECT_EQ(past.data_len, 0u);
    EXPECT_EQ(past.record_len, 12 + past.padding_len);
    seen.insert(past.record_len);
    seen.insert(scripted.record_len);
  }
  EXPECT_EQ(*seen.begin(), 31u);
  EXPECT_EQ(*seen.rbegin(), 130u);
  // Between 31 and 130 there are exactly 100 lengths, so this size proves that each one occurred.
  // The 6000 draws make a missing length vanishingly unlikely.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vesk::transport
