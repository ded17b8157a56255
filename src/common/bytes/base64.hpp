// Base64 with the standard alphabet and padding (RFC 4648, section 4), and
// the URL-safe alphabet without padding (section 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

// base64url_encode: the URL-safe alphabet ("-" and "_" for "+" and "/"),
// without "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// base64url_decode reads what base64url_encode writes: the URL-safe
// alphabet, no padding. Nothing for any other byte ("=" included), a length
// that no encoding has, or non-zero bits after the last byte.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Why base64_decode_canonical refused its input; `offset` counts input bytes.
struct Base64Error {
  enum class Kind : std::uint8_t {
    Length,        // "invalid length {}: not a multiple of 4"
    Byte,          // "invalid byte 0x{:02x} at offset {}"
    Padding,       // "invalid padding at offset {}"
    TrailingBits,  // "non-zero trailing bits in the symbol at offset {}"
  };
  Kind kind;
  std::size_t offset = 0;  // Length: the input length
  std::uint8_t byte = 0;   // Byte only

  std::string message() const;
  bool operator==(const Base64Error&) const = default;
};

// base64_decode_canonical accepts exactly what base64_encode produces: the
// standard alphabet in groups of four, one or two "=" only at the very end,
// and zero bits after the last byte. Whitespace and line breaks are errors,
// so two texts that decode alike are equal.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode_canonical(std::string_view text);

}  // namespace vesk::common
