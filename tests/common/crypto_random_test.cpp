// RandomSource: the seeded stream is the same however it is split; the
// system source fills draws of every size and never repeats itself.
#include "common/crypto/random.hpp"

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::common::crypto {
namespace {

TEST(CryptoRandom, SeededStreamIsTheSameHoweverItIsDrawn) {
  SeededRandom whole(42);
  std::vector<std::uint8_t> all(1000);
  whole.fill(all);

  SeededRandom pieces(42);
  std::vector<std::uint8_t> drawn;
  for (std::size_t n = 0; drawn.size() < all.size(); ++n) {
    std::vector<std::uint8_t> piece(std::min(n % 70, all.size() - drawn.size()));
    pieces.fill(piece);
    drawn.insert(drawn.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(drawn, all);

  SeededRandom other(43);
  std::vector<std::uint8_t> different(1000);
  other.fill(different);
  EXPECT_NE(different, all);

  SeededRandom numbers(42);
  EXPECT_EQ(numbers.next_u32(), static_cast<std::uint32_t>(all[0] | all[1] << 8 | all[2] << 16 | all[3] << 24));
}

TEST(CryptoRandom, SystemSourceFillsEverySizeWithFreshBytes) {
  RandomSource& random = system_random();
  std::set<std::vector<std::uint8_t>> seen;
  // Sizes inside the pool, across its refill, and past it.
  for (const std::size_t n : {16u, 16u, 3000u, 3000u, 5000u, 70000u}) {
    std::vector<std::uint8_t> out(n);
    random.fill(out);
    EXPECT_TRUE(seen.insert(out).second) << n << " bytes repeated";
    // A run of 16 zero bytes means an unfilled buffer, not chance.
    EXPECT_NE(std::vector<std::uint8_t>(out.begin(), out.begin() + 16), std::vector<std::uint8_t>(16, 0));
  }
  // Threads draw from pools of their own.
  std::vector<std::uint8_t> a(32), b(32);
  std::thread t1([&] { system_random().fill(a); });
  std::thread t2([&] { system_random().fill(b); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vesk::common::crypto
