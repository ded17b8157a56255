#include "common/bytes/byte_writer.hpp"

namespace vesk::common {
namespace {

constexpr std::uint32_t kMaxU24 = 0xFFFFFF;
constexpr std::uint64_t kMaxQuicVarint = (std::uint64_t{1} << 62) - 1;

// Encodes `v` as minimal LEB128 into `out`; returns the number of bytes.
std::size_t encode_varint(std::uint64_t v, std::uint8_t (&out)[10]) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

}  // namespace

std::string_view write_error_text(WriteError e) {
  switch (e) {
    case WriteError::PrefixOverflow: return "length prefix overflow";
    case WriteError::ValueOutOfRange: return "value out of range";
  }
  return "value out of range";
}

void ByteWriter::put_u24(std::uint32_t v) {
  if (v > kMaxU24) return fail(WriteError::ValueOutOfRange);
  put_be(3, v);
}

void ByteWriter::put_varint(std::uint64_t v) {
  if (failed()) return;
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  buf_.insert(buf_.end(), tmp, tmp + n);
}

void ByteWriter::put_quic_varint(std::uint64_t v) {
  if (v > kMaxQuicVarint) return fail(WriteError::ValueOutOfRange);
  if (v < (1u << 6)) {
    put_u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    put_u16(static_cast<std::uint16_t>(v | 0x4000));
  } else if (v < (1u << 30)) {
    put_u32(static_cast<std::uint32_t>(v | 0x80000000u));
  } else {
    put_u64(v | 0xC000000000000000ull);
  }
}

void ByteWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  if (failed()) return;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void ByteWriter::put_bytes(std::string_view text) {
  if (failed()) return;
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void ByteWriter::put_zeros(std::size_t n) {
  if (failed()) return;
  buf_.resize(buf_.size() + n, 0);
}

void ByteWriter::fill_prefix(std::size_t at, std::size_t width) {
  const std::size_t len = buf_.size() - at - width;
  if (width < sizeof(std::uint64_t) && len >> (8 * width) != 0)
    return fail(WriteError::PrefixOverflow);
  for (std::size_t i = 0; i < width; ++i)
    buf_[at + i] = static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
}

void ByteWriter::insert_varint_at(std::size_t at, std::uint64_t v) {
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(at), tmp, tmp + n);
}

std::expected<std::vector<std::uint8_t>, WriteError> ByteWriter::finish() {
  const std::uint8_t err = std::exchange(error_, 0);
  std::vector<std::uint8_t> out = std::move(buf_);
  buf_.clear();
  if (err != 0) return std::unexpected(static_cast<WriteError>(err));
  return out;
}

}  // namespace vesk::common
