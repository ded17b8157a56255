/*
 * Manages the storage of ByteWriter and encodes its variable-width values. Space comes from
 * room(), which enlarges an owned buffer through grow() and then points the cursors into it, while
 * a span writer latches Overflow. The owned vector's size is the usable room; the bytes written
 * are counted by next_ - begin_, so finish() has to trim.
 */
#include "common/bytes/byte_writer.hpp"

#include <algorithm>

namespace vesk::common {
namespace {

constexpr std::uint32_t kMaxU24 = 0xFFFFFF;
constexpr std::uint64_t kMaxQuicVarint = (std::uint64_t{1} << 62) - 1;

// Encodes `v` as minimal LEB128 into `out`; returns the number of bytes.
std::size_t encode_varint(std::uint64_t v, std::uint8_t (&out)[10]) {
  std::size_t n = 0;
  while (v >= 0x80) {
    // The cast keeps the low seven bits and the OR marks that more follow: 300 is written as 0xAC
    // 0x02.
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
    case WriteError::Overflow: return "output buffer too small";
  }
  return "value out of range";
}

ByteWriter::ByteWriter(std::size_t reserve)
    : own_(std::construct_at(reinterpret_cast<Bytes*>(storage_), reserve)) {
  // The vector is built with `reserve` elements, not just capacity, because puts store through raw
  // pointers and need existing elements.
  begin_ = next_ = own_->data();
  end_ = begin_ + own_->size();
}

ByteWriter::ByteWriter(ByteWriter&& other) noexcept
    : begin_(std::exchange(other.begin_, nullptr)),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      span_end_(std::exchange(other.span_end_, nullptr)),
      error_(std::exchange(other.error_, 0)) {
  // own_ points into the object's own storage_, so it cannot be handed over. A new vector built
  // here takes the heap buffer, which keeps the cursors taken above valid.
  if (other.own_ != nullptr) {
    own_ = std::construct_at(reinterpret_cast<Bytes*>(storage_), std::move(*other.own_));
    other.own_->clear();
  }
}

ByteWriter& ByteWriter::operator=(ByteWriter&& other) noexcept {
  if (this != &other) {
    this->~ByteWriter();
    // Without this reset, assigning from a span writer would leave own_ pointing at the destroyed
    // vector.
    own_ = nullptr;
    begin_ = std::exchange(other.begin_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    span_end_ = std::exchange(other.span_end_, nullptr);
    error_ = std::exchange(other.error_, 0);
    if (other.own_ != nullptr) {
      own_ = std::construct_at(reinterpret_cast<Bytes*>(storage_), std::move(*other.own_));
      other.own_->clear();
    }
  }
  return *this;
}

std::optional<std::span<std::uint8_t>> ByteWriter::grow(Bytes& own, std::size_t used, std::size_t n) {
  // Comparing by subtraction keeps used + n from overflowing below.
  if (n > own.max_size() - used) return std::nullopt;
  constexpr std::size_t kMinCapacity = 64;
  // Doubling keeps the cost of growing linear in the bytes written.
  own.resize(std::max({used + n, 2 * own.size(), kMinCapacity}));
  return std::span<std::uint8_t>(own);
}

void ByteWriter::put_u24(std::uint32_t v) {
  if (v > kMaxU24) return fail(WriteError::ValueOutOfRange);
  std::uint8_t* p = room(3);
  if (p == nullptr) return;
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}

void ByteWriter::put_varint(std::uint64_t v) {
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  put_raw(tmp, n);
}

void ByteWriter::put_quic_varint(std::uint64_t v) {
  if (v > kMaxQuicVarint) return fail(WriteError::ValueOutOfRange);
  // The range picks the width and the top bits record it: 300 needs two bytes and becomes 0x412C.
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

void ByteWriter::insert_varint_at(std::size_t at, std::uint64_t v) {
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  if (room(n) == nullptr) return;
  // size() already counts the n new bytes, so the body to shift is size() - n - at long. room()
  // may have moved the buffer, which is why `at` is an offset applied to begin_ afterwards.
  std::memmove(begin_ + at + n, begin_ + at, size() - n - at);
  std::memcpy(begin_ + at, tmp, n);
}

std::expected<std::vector<std::uint8_t>, WriteError> ByteWriter::finish() {
  const std::uint8_t err = std::exchange(error_, 0);
  std::vector<std::uint8_t> out;
  if (own_ == nullptr) {
    out.assign(begin_, next_);
    next_ = begin_;
    // fail() may have pulled end_ back to next_, so the full room is restored from span_end_.
    end_ = span_end_;
  } else {
    // Drops the unused room from the result. With the cursors set to null below, the next put
    // finds no space and grows the emptied vector again.
    own_->resize(size());
    out = std::move(*own_);
    own_->clear();
    begin_ = next_ = end_ = nullptr;
  }
  // Tested last so that a latched error also leaves the writer reset.
  if (err != 0) return std::unexpected(static_cast<WriteError>(err));
  return out;
}

}  // namespace vesk::common
