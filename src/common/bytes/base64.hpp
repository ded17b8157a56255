// Base64 with the standard alphabet and padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {

// base64_encode returns the padded encoding of `bytes`.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view text);

// base64_decode reads the standard alphabet; the final "=" padding may be
// present (then complete) or left out. Nothing for any other byte, a length
// that no encoding has, or non-zero bits after the last byte.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vesk::common
