#include "common/stream/frame_reader.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A header of a type byte and a big-endian u16 body length, capped at 16.
constexpr std::size_t kHeaderLen = 3;
constexpr std::uint64_t kMaxBody = 16;

ReadResult body_len_of(ByteReader& header, std::size_t& body_len) {
  std::uint8_t type = 0;
  std::uint16_t len = 0;
  if (!header.read_u8(type) || !header.read_u16(len)) return ReadError::Truncated;
  if (len > kMaxBody) return ReadError::OverCap;
  body_len = len;
  return {};
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Bytes arrive a few at a time; the reader asks for exactly what is missing
// and hands out each frame where it lies in the queue.
TEST(FrameReader, NeedsExactlyTheMissingBytesThenFramesInPlace) {
  const Bytes stream = {7, 0, 2, 'h', 'i', 8, 0, 0, 9, 0, 1, 'x'};
  ByteQueue queue;
  FrameReader reader(queue);
  struct Seen {
    std::size_t fed;
    std::size_t need;
  };
  std::vector<Seen> needs;
  std::vector<Bytes> bodies;
  std::vector<std::uint8_t> types;
  for (std::size_t fed = 0; fed <= stream.size(); ++fed) {
    if (fed > 0) queue.append(std::span(stream).subspan(fed - 1, 1));
    for (;;) {
      const FrameStep step = reader.next(kHeaderLen, body_len_of);
      ASSERT_TRUE(step.header);
      if (!step.ready()) {
        needs.push_back({fed, step.need});
        break;
      }
      // The views point into the queue: nothing was copied.
      EXPECT_EQ(step.frame.header().data(), queue.front().data());
      types.push_back(step.frame.header()[0]);
      bodies.push_back(bytes_of(step.frame.body()));
      reader.consume(step.frame);
    }
  }
  EXPECT_EQ(types, (Bytes{7, 8, 9}));
  EXPECT_EQ(bodies, (std::vector<Bytes>{{'h', 'i'}, {}, {'x'}}));
  // Before each frame: 3, 2, 1 for the header, then the body's count.
  const std::vector<std::size_t> expected = {3, 2, 1, 2, 1, 3, 2, 1, 3, 2, 1, 1, 3};
  ASSERT_EQ(needs.size(), expected.size());
  for (std::size_t i = 0; i < needs.size(); ++i) EXPECT_EQ(needs[i].need, expected[i]) << "after " << needs[i].fed;
  EXPECT_TRUE(queue.empty());
}

TEST(FrameReader, HeaderErrorsAndNeedCounts) {
  ByteQueue queue(Bytes{1, 0, 17, 0});
  FrameReader reader(queue);
  const FrameStep over = reader.next(kHeaderLen, body_len_of);
  ASSERT_FALSE(over.header);
  EXPECT_EQ(over.header.error(), ReadError::OverCap);
  EXPECT_EQ(over.need, 0u);
  EXPECT_FALSE(over.ready());
  EXPECT_EQ(queue.size(), 4u);  // nothing consumed
  EXPECT_EQ(reader.need(4), 0u);
  EXPECT_EQ(reader.need(10), 6u);
}

}  // namespace
}  // namespace vesk::common
