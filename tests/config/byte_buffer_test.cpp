#include "config/internal_http/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/stream_pipe.hpp"

namespace vesk::config {
namespace {

// append grows `b` the way the download client does (doubling, held to the
// ceiling unless the bytes need more, backing the room ahead) and copies
// `bytes` in.
void append(ByteBuffer& b, std::span<const std::uint8_t> bytes, std::size_t ceiling) {
  const std::size_t needed = b.size() + bytes.size();
  if (b.tail().size() < bytes.size()) {
    const std::size_t doubled = std::max(b.capacity() * 2, needed);
    b.reserve(ceiling == 0 ? doubled : std::min(doubled, std::max(ceiling, needed)), ceiling);
  }
  b.prefault(bytes.size());
  std::memcpy(b.tail().data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(ByteBufferTest, KeepsEveryByteAcrossTheMoveIntoItsReservation) {
  const auto payload = test::pattern_bytes(5 * ByteBuffer::kReservationFloor + 3);
  const std::size_t step = 100'000;
  struct Case {
    const char* name;
    std::size_t ceiling;  // 0: none, the heap serves throughout
  };
  for (const Case c : {Case{"no ceiling", 0}, Case{"ceiling", payload.size()},
                       // Past the ceiling the reservation itself has to grow.
                       Case{"ceiling too small", 2 * ByteBuffer::kReservationFloor}}) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    for (std::size_t at = 0; at < payload.size(); at += step)
      append(b, std::span(payload).subspan(at, std::min(step, payload.size() - at)), c.ceiling);
    ASSERT_EQ(b.size(), payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), b.data()));

    // The kept range stays where it lies and survives a move.
    b.keep_range(7, 1000);
    ByteBuffer moved = std::move(b);
    EXPECT_TRUE(b.empty());
    ASSERT_EQ(moved.size(), 1000u);
    EXPECT_TRUE(std::equal(payload.begin() + 7, payload.begin() + 1007, moved.data()));
    b = std::move(moved);
    EXPECT_EQ(b.view().substr(0, 5), std::string_view(reinterpret_cast<const char*>(payload.data()) + 7, 5));
  }
}

}  // namespace
}  // namespace vesk::config
