// Hexadecimal rendering of bytes, for logs and error texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::common {

// hex_lower renders `bytes` as lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vesk::common
