/*
 * Decodes the variable-length integers of ByteReader and the slices they prefix. Each read works
 * on locals or a copy of the reader and commits the result and the new position only after its
 * checks have passed.
 */
#include "common/bytes/byte_reader.hpp"

namespace vesk::common {
namespace {

// A 64-bit value needs at most ten 7-bit groups; the tenth may carry only
// the value's top bit.
constexpr int kMaxVarintBytes = 10;

}  // namespace

std::string_view read_error_text(ReadError e) {
  switch (e) {
    case ReadError::Truncated: return "truncated";
    case ReadError::OverCap: return "length over cap";
    case ReadError::Malformed: return "malformed";
  }
  return "malformed";
}

ReadResult ByteReader::read_varint(std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (static_cast<std::size_t>(i) >= remaining()) return ReadError::Truncated;
    const std::uint8_t b = p_[i];
    const std::uint64_t group = b & 0x7f;
    if (i == kMaxVarintBytes - 1 && group > 1) return ReadError::Malformed;
    // Groups arrive lowest first, so 0xAC 0x02 gives 0x2C | 2 << 7 = 300.
    v |= group << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      advance(static_cast<std::size_t>(i) + 1);
      return {};
    }
  }
  return ReadError::Malformed;
}

ReadResult ByteReader::read_quic_varint(std::uint64_t& out) {
  if (p_ == end_) return ReadError::Truncated;
  // The top two bits are the length's exponent: 0x41 0x00 starts with 01, so two bytes are read
  // and the value is 256.
  const std::size_t len = std::size_t{1} << (p_[0] >> 6);
  if (remaining() < len) return ReadError::Truncated;
  std::uint64_t v = p_[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p_[i];
  out = v;
  advance(len);
  return {};
}

ReadResult ByteReader::read_varint_prefixed(ByteReader& out, std::uint64_t cap) {
  ByteReader after = *this;
  std::uint64_t len;
  if (auto r = after.read_varint(len); !r) return r;
  if (len > cap) return ReadError::OverCap;
  // Passing this check also means the cast to size_t loses nothing and read_reader cannot fail, so
  // its result is dropped.
  if (len > after.remaining()) return ReadError::Truncated;
  (void)after.read_reader(static_cast<std::size_t>(len), out);
  *this = after;
  return {};
}

}  // namespace vesk::common
