// Small checks and digests shared by the obfuscating plugin glue.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::common {

inline constexpr std::size_t kMaxHostValueLen = 253;

// is_valid_host_value: true for a host value of 1 to 253 bytes with no byte
// at or below 0x20 (space, controls) and no 0x7F. Bytes from 0x80 up (UTF-8)
// are allowed. Callers report their own message for false.
bool is_valid_host_value(std::string_view host);

// sha256_concat returns SHA-256(a || b).
std::array<std::uint8_t, 32> sha256_concat(std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> b);

}  // namespace vesk::common
