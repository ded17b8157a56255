// MrsStream: field-by-field reads from the decoded body of an own-layout
// ".mrs" file (rule sets and geosite.mrs), with the format's truncation,
// UTF-8 and size-cap errors. The body is decoded as it is read; the total
// handed out never passes mrs_max_decompressed().
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "rules/mrs_error.hpp"
#include "rules/zstd_reader.hpp"

namespace vesk::rules {

class MrsStream {
 public:
  // Borrows `body`.
  explicit MrsStream(std::span<const std::uint8_t> body) : z_(body) {}

  std::expected<void, MrsError> open();

  // read fills `out` for `field`. true: filled; false: the stream ended
  // before the field's first byte and `end_ok` allows that. A field cut
  // later is a truncation at the bytes consumed before it, have 0 (a
  // 2-byte length cut after one byte: offset + 1, have 1).
  std::expected<bool, MrsError> read(MrsField field, std::span<std::uint8_t> out, bool end_ok);
  std::expected<bool, MrsError> read_u16(MrsField field, std::uint16_t& v, bool end_ok);
  std::expected<void, MrsError> read_u32(MrsField field, std::uint32_t& v);
  // read_text reads `n` bytes that must be UTF-8 into `out`.
  std::expected<void, MrsError> read_text(MrsField field, std::size_t n, std::string& out);
  // skip discards `n` bytes in small pieces.
  std::expected<void, MrsError> skip(MrsField field, std::size_t n);

 private:
  // Discards go through a small buffer: a skipped entry never costs more.
  static constexpr std::size_t kSkipPiece = 256;

  ZstdReader z_;
  std::array<std::uint8_t, kSkipPiece> scratch_{};
};

}  // namespace vesk::rules
