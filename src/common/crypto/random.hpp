// RandomSource: where salts, IVs, keys, nonces and padding come from. Every
// codec that draws random bytes takes one by reference, so that tests can
// hand in a SeededRandom and get the same bytes on every run.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::common::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // fill overwrites every byte of `out`. The system source throws
  // std::system_error only when the kernel's generator fails (it does not on
  // any kernel vesk runs on); a seeded source never throws.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  // next_u32 / next_u64: the next 4 or 8 bytes, read little-endian.
  std::uint32_t next_u32();
  std::uint64_t next_u64();
};

// system_random is the process's cryptographic source: getrandom(2), drawn in
// batches into a pool per thread, so one system call serves many small draws.
// The returned object holds no state of its own and may be used from any
// thread (each call reads the calling thread's pool); bytes handed out are
// wiped from the pool. A process that forks must not draw in the child
// before exec (the child would repeat the parent's pool).
RandomSource& system_random() noexcept;

// SeededRandom is a deterministic stream for tests: the ChaCha20 key stream
// under a key made from `seed`. Equal seeds give equal bytes, split across
// fill calls in any way. Not for production use.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) noexcept;
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint8_t key_[32] = {};
  std::uint32_t counter_ = 0;  // the next ChaCha20 block
  std::uint8_t block_[64] = {};
  std::size_t used_ = sizeof block_;
};

}  // namespace vesk::common::crypto
