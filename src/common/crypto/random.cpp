/*
 * Serves random bytes from two sources: the kernel, with small draws going through a per-thread
 * pool, and a ChaCha20 key stream fixed by a seed. The integer helpers draw through the virtual
 * fill, so they advance the same stream as byte draws and the order of calls decides the values.
 */
#include "common/crypto/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/chacha.h>
#include <openssl/mem.h>

namespace vesk::common::crypto {

namespace {

// Draws of at most this many bytes come from the thread's pool; larger ones
// go straight to the kernel.
constexpr std::size_t kPoolSize = 4096;

void getrandom_all(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // getrandom may return fewer bytes than asked, so the next pass resumes after those already
    // written.
    done += static_cast<std::size_t>(n);
  }
}

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (out.size() > kPoolSize) {
      getrandom_all(out);
      return;
    }
    struct Pool {
      std::uint8_t bytes[kPoolSize];
      // Starts as fully used, so a thread's first draw fills the pool.
      std::size_t used = kPoolSize;
      ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
    };
    thread_local Pool pool;
    std::size_t done = 0;
    while (done < out.size()) {
      if (pool.used == kPoolSize) {
        getrandom_all(pool.bytes);
        // Reset only after the refill succeeds: if it throws, the pool still counts as used up.
        pool.used = 0;
      }
      // A draw may straddle a refill: with 96 bytes left, a request for 100 copies 96, refills,
      // then copies 4.
      const std::size_t n = std::min(out.size() - done, kPoolSize - pool.used);
      std::memcpy(out.data() + done, pool.bytes + pool.used, n);
      // Handed-out bytes are not kept.
      OPENSSL_cleanse(pool.bytes + pool.used, n);
      pool.used += n;
      done += n;
    }
  }
};

}  // namespace

std::uint32_t RandomSource::next_u32() {
  std::uint8_t b[4];
  fill(b);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t RandomSource::next_u64() {
  // Drawn in its own statement because operands of | have no fixed evaluation order; the low half
  // must come first.
  const std::uint64_t lo = next_u32();
  return lo | static_cast<std::uint64_t>(next_u32()) << 32;
}

RandomSource& system_random() noexcept {
  static SystemRandom source;
  return source;
}

SeededRandom::SeededRandom(std::uint64_t seed) noexcept {
  for (int i = 0; i < 8; ++i) key_[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  static constexpr std::uint8_t kNonce[12] = {};
  static constexpr std::uint8_t kZeros[64] = {};
  for (std::uint8_t& b : out) {
    if (used_ == sizeof block_) {
      // Encrypting zeros yields the bare key stream.
      CRYPTO_chacha_20(block_, kZeros, sizeof block_, key_, kNonce, counter_++);
      used_ = 0;
    }
    b = block_[used_++];
  }
}

}  // namespace vesk::common::crypto
