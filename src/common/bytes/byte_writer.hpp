// ByteWriter: builds wire formats into a growable buffer. Length prefixes are
// written as scopes whose length is back-filled when the scope ends, so no
// encoder computes a length by hand. The first error (a value or scope too
// large for its field) latches: every later put is ignored, and finish()
// reports the error instead of returning half-built bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::common {

enum class WriteError : std::uint8_t {
  PrefixOverflow = 1,  // a prefixed scope grew beyond what its prefix can hold
  ValueOutOfRange,     // a value too large for its field (u24, QUIC varint)
};

// write_error_text returns a short fixed description.
std::string_view write_error_text(WriteError e);

class ByteWriter {
 public:
  ByteWriter() = default;
  // Starts with room for `reserve` bytes.
  explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

  // Big-endian unsigned integers; put_u24 latches ValueOutOfRange above
  // 0xFFFFFF.
  void put_u8(std::uint8_t v) { put_be(1, v); }
  void put_u16(std::uint16_t v) { put_be(2, v); }
  void put_u24(std::uint32_t v);
  void put_u32(std::uint32_t v) { put_be(4, v); }
  void put_u64(std::uint64_t v) { put_be(8, v); }
  // Little-endian unsigned integers.
  void put_u16_le(std::uint16_t v) { put_le(2, v); }
  void put_u32_le(std::uint32_t v) { put_le(4, v); }
  void put_u64_le(std::uint64_t v) { put_le(8, v); }
  // put_varint writes the minimal unsigned LEB128 (protobuf) encoding.
  void put_varint(std::uint64_t v);
  // put_quic_varint writes the shortest QUIC encoding (RFC 9000, 16);
  // ValueOutOfRange above 2^62 - 1.
  void put_quic_varint(std::uint64_t v);
  void put_bytes(std::span<const std::uint8_t> bytes);
  void put_bytes(std::string_view text);
  // put_zeros appends `n` zero bytes.
  void put_zeros(std::size_t n);

  // Length-prefixed scopes: reserve the prefix, run `body(*this)`, then
  // back-fill the number of bytes the body wrote. A body longer than the
  // prefix can express latches PrefixOverflow. Scopes nest.
  template <typename Body>
  void put_u8_prefixed(Body&& body) { prefixed(1, std::forward<Body>(body)); }
  template <typename Body>
  void put_u16_prefixed(Body&& body) { prefixed(2, std::forward<Body>(body)); }
  template <typename Body>
  void put_u24_prefixed(Body&& body) { prefixed(3, std::forward<Body>(body)); }
  template <typename Body>
  void put_u32_prefixed(Body&& body) { prefixed(4, std::forward<Body>(body)); }
  // The varint prefix's width depends on the length, so the body is written
  // first and the prefix inserted in front of it afterwards.
  template <typename Body>
  void put_varint_prefixed(Body&& body) {
    if (failed()) return;
    const std::size_t start = buf_.size();
    std::forward<Body>(body)(*this);
    if (failed()) return;
    insert_varint_at(start, buf_.size() - start);
  }

  // ok is false once an error has latched; error() is the first error.
  bool ok() const { return error_ == 0; }
  WriteError error() const { return static_cast<WriteError>(error_); }
  // size and view show the bytes written so far (including unfilled
  // prefixes of open scopes).
  std::size_t size() const { return buf_.size(); }
  std::span<const std::uint8_t> view() const { return buf_; }

  // finish hands out the buffer, or the latched error. The writer is empty
  // and error-free afterwards either way.
  std::expected<std::vector<std::uint8_t>, WriteError> finish();

 private:
  bool failed() const { return error_ != 0; }
  void fail(WriteError e) {
    if (error_ == 0) error_ = static_cast<std::uint8_t>(e);
  }
  template <typename T>
  void put_be(std::size_t width, T v) {
    if (failed()) return;
    std::uint8_t tmp[8];
    for (std::size_t i = 0; i < width; ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    buf_.insert(buf_.end(), tmp, tmp + width);
  }
  template <typename T>
  void put_le(std::size_t width, T v) {
    if (failed()) return;
    std::uint8_t tmp[8];
    for (std::size_t i = 0; i < width; ++i) tmp[i] = static_cast<std::uint8_t>(v >> (8 * i));
    buf_.insert(buf_.end(), tmp, tmp + width);
  }
  template <typename Body>
  void prefixed(std::size_t width, Body&& body) {
    if (failed()) return;
    const std::size_t at = buf_.size();
    buf_.resize(at + width);
    std::forward<Body>(body)(*this);
    if (failed()) return;
    fill_prefix(at, width);
  }
  // fill_prefix writes the length of everything after the prefix at `at`.
  void fill_prefix(std::size_t at, std::size_t width);
  void insert_varint_at(std::size_t at, std::uint64_t v);

  std::vector<std::uint8_t> buf_;
  std::uint8_t error_ = 0;
};

}  // namespace vesk::common
