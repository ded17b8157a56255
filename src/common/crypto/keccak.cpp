/*
 * Runs the Keccak permutation and the byte-wise sponge around it. absorb XORs input into the first
 * rate_ bytes of the state and permutes after each full block; the first squeeze pads and
 * permutes, then output is read from the same bytes. pos_ serves both phases, so absorbing must be
 * over before squeezing starts.
 */
#include "common/crypto/keccak.hpp"

#include <bit>

namespace vesk::common::crypto {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};
// Rotation of each lane along the pi walk, and the walk itself.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
// The walk starts from lane 1 and ends there, visiting each lane but 0, which rho and pi leave in
// place.
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& a) noexcept {
  std::uint64_t c[5];
  for (const std::uint64_t rc : kRoundConstants) {
    // theta
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      // Saved before it is overwritten, since this lane is the next one to move.
      const std::uint64_t next = a[j];
      a[j] = std::rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      // chi needs the row's old values, so it works from a copy.
      for (int x = 0; x < 5; ++x) c[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] ^= ~c[(x + 1) % 5] & c[(x + 2) % 5];
    }
    // iota
    a[0] ^= rc;
  }
}

void Keccak::xor_byte(std::size_t i, std::uint8_t b) noexcept {
  // Lanes are little-endian: byte 10 goes into lane 1, shifted by 16 bits.
  lanes_[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}

std::uint8_t Keccak::byte(std::size_t i) const noexcept {
  return static_cast<std::uint8_t>(lanes_[i / 8] >> (8 * (i % 8)));
}

void Keccak::absorb(std::span<const std::uint8_t> data) noexcept {
  for (const std::uint8_t b : data) {
    xor_byte(pos_++, b);
    // Permuting at once keeps pos_ below rate_, so padding finds a free byte.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void Keccak::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) {
    xor_byte(pos_, domain_);
    // If just one byte was free, both marks share it: 0x06 ^ 0x80 = 0x86.
    xor_byte(rate_ - 1, 0x80);
    keccak_f1600(lanes_);
    squeezing_ = true;
    pos_ = 0;
  }
  for (std::uint8_t& b : out) {
    // Checked before reading, so no permutation is spent unless more output is wanted.
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    b = byte(pos_++);
  }
}

}  // namespace vesk::common::crypto
