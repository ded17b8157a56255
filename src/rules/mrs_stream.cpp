/*
 * Decodes big-endian integers, text and skipped spans from a compressed body. The integer, text
 * and skip calls go through one bounded read, which applies the size cap and turns short reads
 * into errors. Position lives in the decompressor, so fields must be requested in file order,
 * after open().
 */
#include "rules/mrs_stream.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "rules/mrs_reader.hpp"

namespace vesk::rules {

std::expected<void, MrsError> MrsStream::open() {
  if (auto o = z_.open(); !o) return std::unexpected(MrsError::decompression(o.error()));
  return {};
}

std::expected<bool, MrsError> MrsStream::read(MrsField field, std::span<std::uint8_t> out,
                                              bool end_ok) {
  const std::uint64_t before = z_.consumed();
  // Checked before decoding, so an oversized request consumes nothing; landing exactly on the cap
  // is allowed.
  if (before + out.size() > mrs_max_decompressed())
    return std::unexpected(MrsError::length_unsigned(MrsField::DecompressedPayload, mrs_max_decompressed()));
  auto got = z_.read(out);
  if (!got) return std::unexpected(MrsError::decompression(got.error()));
  if (*got == out.size()) return true;
  if (*got == 0 && end_ok) return false;
  // A length starting at 10 and cut after one byte reports offset 11, have 1.
  if (out.size() == 2 && *got == 1) return std::unexpected(MrsError::truncated(field, before + 1, 2, 1));
  return std::unexpected(MrsError::truncated(field, before, out.size(), 0));
}

std::expected<bool, MrsError> MrsStream::read_u16(MrsField field, std::uint16_t& v, bool end_ok) {
  std::array<std::uint8_t, 2> b{};
  auto r = read(field, b, end_ok);
  // High byte first: 0x01 0x02 gives 258. At a clean end or on error, `v` keeps its old value.
  if (r && *r) v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return r;
}

std::expected<void, MrsError> MrsStream::read_u32(MrsField field, std::uint32_t& v) {
  std::array<std::uint8_t, 4> b{};
  if (auto r = read(field, b, /*end_ok=*/false); !r) return std::unexpected(std::move(r.error()));
  v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return {};
}

std::expected<void, MrsError> MrsStream::read_text(MrsField field, std::size_t n, std::string& out) {
  out.resize(n);
  auto bytes = std::span(reinterpret_cast<std::uint8_t*>(out.data()), n);
  if (auto r = read(field, bytes, /*end_ok=*/false); !r) return std::unexpected(std::move(r.error()));
  // Checked only once all `n` bytes have arrived, so a character cut by the stream's end reports
  // truncation instead.
  if (auto fault = common::utf8_fault(out)) return std::unexpected(MrsError::utf8(field, fault->description));
  return {};
}

std::expected<void, MrsError> MrsStream::skip(MrsField field, std::size_t n) {
  // Saved before the loop because each piece advances the position: skipping 600 bytes reads 256,
  // 256, 88, and a cut in the last would otherwise report an offset 512 too far.
  const std::uint64_t before = z_.consumed();
  for (std::size_t left = n; left > 0;) {
    const std::size_t piece = std::min(left, scratch_.size());
    if (auto r = read(field, std::span(scratch_).first(piece), /*end_ok=*/false); !r) {
      // A cut names the whole field, as a read of it would.
      if (r.error().kind() == MrsErrorKind::Truncated)
        return std::unexpected(MrsError::truncated(field, before, n, 0));
      return std::unexpected(std::move(r.error()));
    }
    left -= piece;
  }
  return {};
}

}  // namespace vesk::rules
