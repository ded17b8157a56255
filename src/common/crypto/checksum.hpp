// Non-cryptographic checksums that wire formats carry: CRC-32 and FNV-1a.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::common::crypto {

// crc32: the IEEE 802.3 CRC-32 (the one of Ethernet, zlib and gzip).
std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;

// fnv1a32: 32-bit FNV-1a (offset basis 0x811C9DC5, prime 0x01000193).
constexpr std::uint32_t fnv1a32(std::span<const std::uint8_t> data) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (const std::uint8_t b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

}  // namespace vesk::common::crypto
