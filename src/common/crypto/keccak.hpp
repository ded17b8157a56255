// The Keccak sponge (FIPS 202) in the four forms ML-KEM uses: SHA3-256,
// SHA3-512, SHAKE128 and SHAKE256. Constant time: nothing depends on the
// bytes absorbed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::common::crypto {

class Keccak {
 public:
  static Keccak sha3_256() noexcept { return Keccak(136, 0x06); }
  static Keccak sha3_512() noexcept { return Keccak(72, 0x06); }
  static Keccak shake128() noexcept { return Keccak(168, 0x1f); }
  static Keccak shake256() noexcept { return Keccak(136, 0x1f); }

  // absorb takes input; only before the first squeeze.
  void absorb(std::span<const std::uint8_t> data) noexcept;
  // squeeze writes the next out.size() bytes of output (for SHA3, only the
  // first digest-size bytes are the digest). The first call pads the input.
  void squeeze(std::span<std::uint8_t> out) noexcept;

  std::size_t rate() const noexcept { return rate_; }

 private:
  Keccak(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}
  void xor_byte(std::size_t i, std::uint8_t b) noexcept;
  std::uint8_t byte(std::size_t i) const noexcept;

  std::array<std::uint64_t, 25> lanes_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // absorbing: bytes taken into the block; squeezing: bytes read from it
  std::uint8_t domain_;
  bool squeezing_ = false;
};

// keccak_f1600 applies the 24-round permutation to a state of 25 lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept;

}  // namespace vesk::common::crypto
