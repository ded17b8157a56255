/*
 * Computes a CRC-32 with zlib, feeding it buffers of any length piece by piece.
 */
#include "common/crypto/checksum.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace vesk::common::crypto {

std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept {
  // Given a null buffer, zlib returns its start value, so empty input, which skips the loop, gives
  // 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length per call.
  constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();
  for (std::size_t at = 0; at < data.size(); at += kMaxPiece) {
    const std::size_t n = std::min(kMaxPiece, data.size() - at);
    crc = ::crc32(crc, data.data() + at, static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace vesk::common::crypto
