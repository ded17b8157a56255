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

ByteWriter::ByteWriter(std::size_t reserve) : own_(reserve) {
  data_ = own_.data();
  cap_ = own_.size();
}

ByteWriter::ByteWriter(ByteWriter&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      own_(std::move(other.own_)),
      fixed_(other.fixed_),
      error_(std::exchange(other.error_, 0)) {
  other.own_.clear();
}

ByteWriter& ByteWriter::operator=(ByteWriter&& other) noexcept {
  if (this != &other) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    own_ = std::move(other.own_);
    other.own_.clear();
    fixed_ = other.fixed_;
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

bool ByteWriter::make_room(std::size_t n) {
  if (failed()) return false;
  if (fixed_ || n > own_.max_size() - size_) {
    fail(WriteError::Overflow);
    return false;
  }
  constexpr std::size_t kMinCapacity = 64;
  // Doubling keeps the cost of growing linear in the bytes written.
  own_.resize(std::max({size_ + n, 2 * cap_, kMinCapacity}));
  data_ = own_.data();
  cap_ = own_.size();
  return true;
}

void ByteWriter::put_u24(std::uint32_t v) {
  if (v > kMaxU24) return fail(WriteError::ValueOutOfRange);
  put_be(3, v);
}

void ByteWriter::put_varint(std::uint64_t v) {
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  put_raw(tmp, n);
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

void ByteWriter::fill_prefix(std::size_t at, std::size_t width) {
  const std::size_t len = size_ - at - width;
  if (width < sizeof(std::uint64_t) && len >> (8 * width) != 0)
    return fail(WriteError::PrefixOverflow);
  for (std::size_t i = 0; i < width; ++i)
    data_[at + i] = static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
}

void ByteWriter::insert_varint_at(std::size_t at, std::uint64_t v) {
  std::uint8_t tmp[10];
  const std::size_t n = encode_varint(v, tmp);
  if (room(n) == nullptr) return;
  std::memmove(data_ + at + n, data_ + at, size_ - n - at);
  std::memcpy(data_ + at, tmp, n);
}

std::expected<std::vector<std::uint8_t>, WriteError> ByteWriter::finish() {
  const std::uint8_t err = std::exchange(error_, 0);
  std::vector<std::uint8_t> out;
  if (fixed_) {
    out.assign(data_, data_ + size_);
  } else {
    own_.resize(size_);
    out = std::move(own_);
    own_.clear();
    data_ = nullptr;
    cap_ = 0;
  }
  size_ = 0;
  if (err != 0) return std::unexpected(static_cast<WriteError>(err));
  return out;
}

}  // namespace vesk::common
