// Decimal integer parsing with the error texts that configuration and
// protocol messages quote: one optional leading "+" (and "-" for signed
// widths), then ASCII digits only; no whitespace, no "0x", no "_".
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string_view>

#include <fmt/format.h>

namespace vesk::common {

enum class ParseIntError : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};

std::string_view fmt_parse_int_error(ParseIntError e) noexcept;

// parse_int reads `text` as a decimal integer of type T.
//
// Digits are consumed left to right and the first failure wins: a bad
// character yields InvalidDigit even when the value had already overflowed
// at that point, while "999x" for a u8 reports PosOverflow at the third digit
// before the "x" is seen. A sign on its own ("+", "-") is InvalidDigit; for
// unsigned T a "-" is just an invalid digit.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, ParseIntError> parse_int(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(ParseIntError::Empty);
  if (text == "+" || text == "-") return std::unexpected(ParseIntError::InvalidDigit);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<T> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  T value = 0;
  for (char c : text) {
    T scaled;
    const bool mul_overflow = __builtin_mul_overflow(value, T{10}, &scaled);
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (mul_overflow || __builtin_sub_overflow(scaled, digit, &value))
        return std::unexpected(ParseIntError::NegOverflow);
    } else {
      if (mul_overflow || __builtin_add_overflow(scaled, digit, &value))
        return std::unexpected(ParseIntError::PosOverflow);
    }
  }
  return value;
}

inline std::expected<std::uint8_t, ParseIntError> parse_u8(std::string_view t) noexcept {
  return parse_int<std::uint8_t>(t);
}
inline std::expected<std::uint16_t, ParseIntError> parse_u16(std::string_view t) noexcept {
  return parse_int<std::uint16_t>(t);
}
inline std::expected<std::uint32_t, ParseIntError> parse_u32(std::string_view t) noexcept {
  return parse_int<std::uint32_t>(t);
}
inline std::expected<std::uint64_t, ParseIntError> parse_u64(std::string_view t) noexcept {
  return parse_int<std::uint64_t>(t);
}
inline std::expected<std::int8_t, ParseIntError> parse_i8(std::string_view t) noexcept {
  return parse_int<std::int8_t>(t);
}
inline std::expected<std::int16_t, ParseIntError> parse_i16(std::string_view t) noexcept {
  return parse_int<std::int16_t>(t);
}
inline std::expected<std::int32_t, ParseIntError> parse_i32(std::string_view t) noexcept {
  return parse_int<std::int32_t>(t);
}
inline std::expected<std::int64_t, ParseIntError> parse_i64(std::string_view t) noexcept {
  return parse_int<std::int64_t>(t);
}

}  // namespace vesk::common

template <>
struct fmt::formatter<vesk::common::ParseIntError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vesk::common::ParseIntError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::common::fmt_parse_int_error(e), ctx);
  }
};
