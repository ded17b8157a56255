/*
 * Renders each byte as two digits by table lookup, high nibble first, so 0xa5 becomes "a5".
 */
#include "common/bytes/hex.hpp"

namespace vesk::common {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace vesk::common
