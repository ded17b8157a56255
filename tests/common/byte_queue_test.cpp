/*
 * Checks a byte queue that is consumed at the front and extended or trimmed at the back, including
 * how its content travels through moves and swap. Each test consumes something first, so the read
 * position is not at the start when the later operations run.
 */
#include "common/stream/byte_queue.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes contents(const ByteQueue& q) { return {q.front().begin(), q.front().end()}; }

// Framing in place: space appended, filled, and given back when the framing fails.
TEST(ByteQueue, AppendSpaceAndDropBack) {
  ByteQueue q(Bytes{1, 2, 3});
  q.consume(2);
  auto space = q.append_space(4);
  ASSERT_EQ(space.size(), 4u);
  std::memcpy(space.data(), "\x04\x05\x06\x07", 4);
  EXPECT_EQ(contents(q), (Bytes{3, 4, 5, 6, 7}));
  q.drop_back(2);
  EXPECT_EQ(contents(q), (Bytes{3, 4, 5}));
  q.consume(1);
  // Two bytes, 4 and 5, are left at this point, so trimming from the back meets the consumed front
  // exactly.
  q.drop_back(2);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  q.append(Bytes{9});
  EXPECT_EQ(contents(q), Bytes{9});
}

TEST(ByteQueue, MovedFromIsEmptyAndSwapExchanges) {
  ByteQueue a(Bytes{1, 2, 3});
  a.consume(1);
  ByteQueue b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(contents(b), (Bytes{2, 3}));
  ByteQueue c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  // A moved-from queue must accept new data, not merely report itself empty.
  b.append(Bytes{7});
  swap(b, c);
  EXPECT_EQ(contents(b), (Bytes{2, 3}));
  EXPECT_EQ(contents(c), Bytes{7});
}

}  // namespace
}  // namespace vesk::common
