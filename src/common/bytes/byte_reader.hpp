// ByteReader: a bounds-checked view over untrusted bytes. Every parser of wire
// formats and downloaded files reads through it instead of indexing a buffer.
//
// Contract of every read: it either succeeds, filling its out-parameter and
// advancing the view past what it consumed, or it fails with an error value
// and leaves both the view and the out-parameter untouched. No read throws,
// and no input can make a read touch memory outside the view.
//
// The reader never owns the bytes: whoever built it keeps them alive (and
// unchanged) for as long as the reader and every span it handed out are used.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

namespace vesk::common {

enum class ReadError : std::uint8_t {
  Truncated = 1,  // fewer bytes left than the read needs
  OverCap,        // a length prefix above the caller's cap
  Malformed,      // bytes that cannot encode a value (an over-long varint)
};

// read_error_text returns a short fixed description ("truncated", ...).
std::string_view read_error_text(ReadError e);

// ReadResult is the outcome of one read: true on success; on failure,
// error() says why. Reads chain as `if (!r.read_u8(a) || !r.read_u16(b))`.
class [[nodiscard]] ReadResult {
 public:
  constexpr ReadResult() = default;
  constexpr ReadResult(ReadError e) : error_(static_cast<std::uint8_t>(e)) {}  // NOLINT: implicit by design

  constexpr explicit operator bool() const { return error_ == 0; }
  // error is the failure reason; only meaningful when the result is false.
  constexpr ReadError error() const { return static_cast<ReadError>(error_); }

 private:
  std::uint8_t error_ = 0;
};

// No cap: a prefixed read accepts any length the prefix can express.
inline constexpr std::uint64_t kNoLengthCap = std::numeric_limits<std::uint64_t>::max();

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  explicit ByteReader(std::string_view text)
      : p_(reinterpret_cast<const std::uint8_t*>(text.data())), end_(p_ + text.size()) {}

  // remaining is the number of unread bytes; empty() is remaining() == 0.
  constexpr std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  constexpr bool empty() const { return p_ == end_; }
  // rest is a view of the unread bytes; it does not advance.
  constexpr std::span<const std::uint8_t> rest() const { return {p_, end_}; }
  // take_rest returns the unread bytes and leaves the reader empty: the
  // explicit "the rest is payload" at the end of a parse.
  constexpr std::span<const std::uint8_t> take_rest() {
    std::span<const std::uint8_t> out{p_, end_};
    p_ = end_;
    return out;
  }

  // Big-endian (network order) unsigned integers.
  ReadResult read_u8(std::uint8_t& out) { return read_be<1>(out); }
  ReadResult read_u16(std::uint16_t& out) { return read_be<2>(out); }
  ReadResult read_u24(std::uint32_t& out) { return read_be<3>(out); }
  ReadResult read_u32(std::uint32_t& out) { return read_be<4>(out); }
  ReadResult read_u64(std::uint64_t& out) { return read_be<8>(out); }
  // Little-endian unsigned integers.
  ReadResult read_u16_le(std::uint16_t& out) { return read_le<2>(out); }
  ReadResult read_u32_le(std::uint32_t& out) { return read_le<4>(out); }
  ReadResult read_u64_le(std::uint64_t& out) { return read_le<8>(out); }

  // read_varint reads an unsigned LEB128 (protobuf) varint: 7 bits per byte,
  // least significant group first, high bit set on every byte but the last.
  // Non-minimal encodings are accepted (protobuf accepts them); more than 10
  // bytes, or a value above 64 bits, is Malformed; a cut encoding Truncated.
  ReadResult read_varint(std::uint64_t& out);

  // read_quic_varint reads a QUIC variable-length integer (RFC 9000, 16): the
  // top two bits of the first byte give the length 1, 2, 4 or 8.
  ReadResult read_quic_varint(std::uint64_t& out);

  // read_bytes sets `out` to a view of the next `n` bytes and skips them.
  ReadResult read_bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return ReadError::Truncated;
    out = {p_, n};
    advance(n);
    return {};
  }
  ReadResult read_bytes(std::size_t n, std::string_view& out) {
    if (remaining() < n) return ReadError::Truncated;
    out = {reinterpret_cast<const char*>(p_), n};
    advance(n);
    return {};
  }
  // read_reader sets `out` to a reader over the next `n` bytes and skips them.
  ReadResult read_reader(std::size_t n, ByteReader& out) {
    if (remaining() < n) return ReadError::Truncated;
    out = ByteReader(std::span<const std::uint8_t>{p_, n});
    advance(n);
    return {};
  }
  // copy_bytes fills all of `out` from the next out.size() bytes.
  ReadResult copy_bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) return ReadError::Truncated;
    if (!out.empty()) std::memcpy(out.data(), p_, out.size());
    advance(out.size());
    return {};
  }
  ReadResult skip(std::size_t n) {
    if (remaining() < n) return ReadError::Truncated;
    advance(n);
    return {};
  }

  // read_until sets `out` to the bytes before the first `delim` and skips
  // them and the delimiter; Truncated (unchanged) when `delim` is absent.
  ReadResult read_until(std::uint8_t delim, std::span<const std::uint8_t>& out) {
    const void* hit = p_ == end_ ? nullptr : std::memchr(p_, delim, remaining());
    if (hit == nullptr) return ReadError::Truncated;
    const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p_);
    out = {p_, len};
    advance(len + 1);
    return {};
  }

  // Peeks: as the reads of the same name, without advancing.
  ReadResult peek_u8(std::uint8_t& out) const { return ByteReader(*this).read_u8(out); }
  ReadResult peek_u16(std::uint16_t& out) const { return ByteReader(*this).read_u16(out); }
  ReadResult peek_u32(std::uint32_t& out) const { return ByteReader(*this).read_u32(out); }
  ReadResult peek_bytes(std::size_t n, std::span<const std::uint8_t>& out) const {
    return ByteReader(*this).read_bytes(n, out);
  }

  // Length-prefixed slices: read the length, check it against `cap` (OverCap,
  // before anything else, so a caller may size a buffer by the result), then
  // set `out` to a reader over that many following bytes (Truncated when they
  // are not all there). On any failure the prefix is not consumed either.
  ReadResult read_u8_prefixed(ByteReader& out, std::uint64_t cap = kNoLengthCap) {
    return read_prefixed<1>(out, cap);
  }
  ReadResult read_u16_prefixed(ByteReader& out, std::uint64_t cap = kNoLengthCap) {
    return read_prefixed<2>(out, cap);
  }
  ReadResult read_u24_prefixed(ByteReader& out, std::uint64_t cap = kNoLengthCap) {
    return read_prefixed<3>(out, cap);
  }
  ReadResult read_u32_prefixed(ByteReader& out, std::uint64_t cap = kNoLengthCap) {
    return read_prefixed<4>(out, cap);
  }
  ReadResult read_varint_prefixed(ByteReader& out, std::uint64_t cap = kNoLengthCap);

 private:
  constexpr void advance(std::size_t n) { p_ += n; }
  template <std::size_t width, typename T>
  ReadResult read_be(T& out) {
    if (remaining() < width) return ReadError::Truncated;
    if constexpr (width == sizeof(T)) {
      T v;
      std::memcpy(&v, p_, width);
      if constexpr (std::endian::native == std::endian::little && width > 1) v = std::byteswap(v);
      out = v;
    } else {
      T v = 0;
      for (std::size_t i = 0; i < width; ++i) v = static_cast<T>((v << 8) | p_[i]);
      out = v;
    }
    advance(width);
    return {};
  }
  template <std::size_t width, typename T>
  ReadResult read_le(T& out) {
    if (remaining() < width) return ReadError::Truncated;
    T v = 0;
    for (std::size_t i = width; i > 0; --i) v = static_cast<T>((v << 8) | p_[i - 1]);
    out = v;
    advance(width);
    return {};
  }
  template <std::size_t width>
  ReadResult read_prefixed(ByteReader& out, std::uint64_t cap) {
    if (remaining() < width) return ReadError::Truncated;
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < width; ++i) len = (len << 8) | p_[i];
    if (len > cap) return ReadError::OverCap;
    if (len > remaining() - width) return ReadError::Truncated;
    out = ByteReader(std::span<const std::uint8_t>{p_ + width, static_cast<std::size_t>(len)});
    advance(width + static_cast<std::size_t>(len));
    return {};
  }

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

}  // namespace vesk::common
