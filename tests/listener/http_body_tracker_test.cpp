/*
 * Feeds message bodies to a BodyTracker and checks how many bytes it counts as body, when it
 * reports the end and which ForwardError stops it. feed_all cuts an input into pieces and folds
 * the results into one Outcome. The table-driven and the random test compare Outcomes of different
 * cuts of the same input, so state carried between feeds must not depend on where a piece ends.
 * The remaining tests call feed directly to check fixed lengths, empty bodies and calls after an
 * error.
 */
#include "listener/http/body_tracker.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::listener::http {
namespace {

// The span points into the caller's text and copies nothing, so that text must outlive the feed
// call.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Outcome of feeding a whole input: body bytes taken (when no error), and
// the error if any.
struct Outcome {
  std::size_t body = 0;
  std::optional<ForwardError> error;
  bool done = false;
  // Equality covers done as well, so two cuts that take the same bytes but disagree on the body's
  // end count as different.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// feed_all feeds `input` in pieces of `step` bytes, stopping at the first
// error or at the body's end.
Outcome feed_all(BodyTracker tracker, std::string_view input, std::size_t step) {
  // The tracker came in by value, so each run works on its own copy. A step of 0 would never
  // advance through a non-empty input.
  Outcome out;
  for (std::size_t i = 0; i < input.size(); i += step) {
    const std::string_view piece = input.substr(i, step);
    auto r = tracker.feed(bytes_of(piece));
    if (!r) {
      // Nothing of a failing piece is forwarded; pieces before it were.
      out.error = r.error();
      // The count before an error depends on the cut: "3\r\nabcd" fails at once when whole, but
      // byte by byte six bytes pass before the "d" fails. Zeroing it keeps such outcomes
      // comparable.
      out.body = 0;
      break;
    }
    // The count may be smaller than the piece when the body ends inside it; the rest belongs to
    // what follows.
    out.body += *r;
    // Without this stop, small steps would go on to feed the bytes after the body, which a
    // whole-buffer run never feeds separately.
    if (tracker.done()) break;
  }
  out.done = tracker.done();
  return out;
}

BodyTracker chunked() { return BodyTracker(BodyFraming::Chunked, 0); }

struct Case {
  const char* name;
  std::string input;
  // Bytes of `input` that belong to the body, or the error.
  std::expected<std::size_t, ForwardError> want;
};

std::vector<Case> chunked_cases() {
  const std::string body = "5\r\nhello\r\n1a;ext=\"x\"\t\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n";
  const std::string trailers = "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-B:\t\xC3\xA9\r\n\r\n";
  // Expected sizes count framing too: "0000A" with its CRLF is 7 bytes, the data with its CRLF 12
  // and the ending 5, giving 24. Sixteen F digits are the largest 64-bit size, so that case is
  // merely unfinished after 16 + 2 + 3 = 21 bytes, while a 1 with sixteen zeros overflows. The
  // size line may hold 8192 bytes before its CRLF: "5;" plus 8190 fits, one more does not.
  return {
      {"chunks then a pipelined request", body + "GET / HTTP/1.1\r\n\r\n", body.size()},
      {"trailers", trailers + "tail", trailers.size()},
      {"upper-case hex and leading zeros", "0000A\r\n0123456789\r\n0\r\n\r\n", 24u},
      {"size overflow", "10000000000000000\r\n", std::unexpected(ForwardError::ChunkSizeTooLarge)},
      {"largest size", "FFFFFFFFFFFFFFFF\r\nabc", 21u},
      {"space before extension", "5 ;x\r\n", std::unexpected(ForwardError::InvalidChunkSize)},
      {"extension without size", ";x\r\n", std::unexpected(ForwardError::InvalidChunkSize)},
      {"control in extension", "5;a\x01\r\n", std::unexpected(ForwardError::InvalidChunkExtension)},
      {"bare LF in size", "5\n", std::unexpected(ForwardError::ChunkSizeBareLf)},
      {"CR without LF", "5\rx", std::unexpected(ForwardError::ChunkSizeCrWithoutLf)},
      {"empty size", "\r\n", std::unexpected(ForwardError::EmptyChunkSize)},
      {"size line too long", "5;" + std::string(8191, 'e') + "\r\n",
       std::unexpected(ForwardError::ChunkSizeLineTooLarge)},
      {"size line at the cap", "5;" + std::string(8190, 'e') + "\r\nhello\r\n0\r\n\r\n", 8192u + 2 + 7 + 5},
      {"data without CRLF", "3\r\nabcd", std::unexpected(ForwardError::ChunkDataWithoutCrlf)},
      {"data CR without LF", "3\r\nabc\rx", std::unexpected(ForwardError::ChunkDataWithoutCrlf)},
      {"control in trailer", "0\r\nX: \x01\r\n\r\n", std::unexpected(ForwardError::InvalidTrailerByte)},
      {"trailer CR without LF", "0\r\nX\rx", std::unexpected(ForwardError::TrailerCrWithoutLf)},
      {"trailer bare LF", "0\r\nX: 1\n", std::unexpected(ForwardError::TrailerBareLf)},
      {"trailers too large", "0\r\n" + std::string(8193, 't'), std::unexpected(ForwardError::TrailersTooLarge)},
  };
}

TEST(BodyTracker, ChunkedCasesWholeAndByteByByte) {
  for (const Case& c : chunked_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = feed_all(chunked(), c.input, c.input.size());
    if (c.want) {
      // The streamed message is evaluated only when the check fails, so the error is dereferenced
      // only when there is one.
      EXPECT_FALSE(whole.error.has_value()) << forward_error_text(*whole.error);
      EXPECT_EQ(whole.body, *c.want);
    } else {
      ASSERT_TRUE(whole.error.has_value());
      EXPECT_EQ(*whole.error, c.want.error());
    }
    // The same input in every split gives the same outcome.
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      // Step 1 puts a piece border between each CR and its LF; the other steps move the borders to
      // different places.
      SCOPED_TRACE(step);
      EXPECT_EQ(feed_all(chunked(), c.input, step), whole);
    }
  }
}

TEST(BodyTracker, FixedLengthAndBoundary) {
  BodyTracker fixed(BodyFraming::Fixed, 5);
  auto r = fixed.feed(bytes_of("hel"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3u);
  // Three of five bytes are already taken, so only "lo" counts and "EXTRA" is left over without an
  // error.
  r = fixed.feed(bytes_of("loEXTRA"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(fixed.done());
  r = fixed.feed(bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ForwardError::BytesAfterBoundary);

  // Both trackers are done before any feed. An empty feed must still succeed; value_or(99) turns
  // an error into a number that cannot match 0.
  for (auto [framing, length] : {std::pair{BodyFraming::None, 0u}, std::pair{BodyFraming::Fixed, 0u}}) {
    BodyTracker empty(framing, length);
    EXPECT_TRUE(empty.done());
    EXPECT_EQ(empty.feed({}).value_or(99), 0u);
    EXPECT_FALSE(empty.feed(bytes_of("x")).has_value());
  }
}

TEST(BodyTracker, ErrorsStick) {
  BodyTracker t = chunked();
  EXPECT_FALSE(t.feed(bytes_of("z")).has_value());
  // This would be a valid size line for a fresh tracker, yet the first error must come back.
  auto again = t.feed(bytes_of("5\r\n"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ForwardError::InvalidChunkSize);
}

// Differential: random chunked bodies, fed whole and byte by byte, with
// random corruption, must agree.
TEST(BodyTracker, ByteByByteAgreesWithWholeBuffer) {
  // The fixed seed makes every run generate the same inputs, so a failing round can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 400; ++round) {
    std::string input;
    const int chunks = static_cast<int>(next() % 4);
    for (int i = 0; i < chunks; ++i) {
      // The size runs from 1 to 40 and is never 0, because a zero size would be read as the last
      // chunk and end the body early.
      const std::size_t n = 1 + next() % 40;
      input += fmt::format("{:x}", n);
      if (next() % 3 == 0) input += ";k=v";
      input += "\r\n" + std::string(n, static_cast<char>('a' + i)) + "\r\n";
    }
    input += "0\r\n";
    if (next() % 2) input += "T: x\r\n";
    input += "\r\nnext";
    // About half the rounds overwrite one byte. It may land in chunk data or repeat the old value,
    // so the input can remain valid; the test therefore demands only that both cuts agree, not a
    // particular result.
    if (next() % 2) input[next() % input.size()] = static_cast<char>(next() % 256);
    SCOPED_TRACE(input);
    const Outcome whole = feed_all(chunked(), input, input.size());
    EXPECT_EQ(feed_all(chunked(), input, 1), whole);
  }
}

}  // namespace
}  // namespace vesk::listener::http
