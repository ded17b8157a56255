/*
 * Converts between stream bytes and gRPC messages that wrap them in one protobuf field, and reads
 * a call's outcome from its trailers. On receive, feed adds bytes to a buffer, step finds and
 * decodes the next whole message there, and take copies its payload out. The payload is kept as a
 * range of offsets into that buffer, so it has to be drained before the next feed may replace or
 * move the bytes.
 */
#include "transport/grpc_frame.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/log/escape.hpp"

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// percent_decode: gRPC percent-encodes "grpc-message"; a "%" not followed by
// two hexadecimal digits stands for itself.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three characters must remain, the "%" included, so both digits can be read. "%41" gives 4 *
    // 16 + 1 = 65, the letter A, while a trailing "%4" is copied as it stands.
    if (s[i] == '%' && s.size() - i >= 3) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const std::string* find_field(const GrpcFields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

std::vector<std::uint8_t> encode_grpc_frame(std::span<const std::uint8_t> payload) {
  // flag, L, tag and the varint (at most 5 bytes for a 32-bit length); the
  // payload is appended after them without first zero-filling its room.
  std::array<std::uint8_t, kGrpcHeaderSize + 1 + 5> head{};
  common::ByteWriter w(head);
  w.put_u8(0);
  // Holds the place of L, which depends on the varint's size and is filled in once that is
  // written.
  w.put_u32(0);
  w.put_u8(kGrpcFieldTag);
  w.put_varint(payload.size());
  // For a 300-byte payload the varint takes 2 bytes, so head_len is 5 + 1 + 2 = 8 and L becomes 8
  // - 5 + 300 = 303.
  const std::size_t head_len = *w.written();
  common::ByteWriter(std::span(head).subspan(1, 4)).put_u32(
      static_cast<std::uint32_t>(head_len - kGrpcHeaderSize + payload.size()));
  std::vector<std::uint8_t> out;
  out.reserve(head_len + payload.size());
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_len));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::span<const std::uint8_t>, std::string> decode_grpc_frame(std::span<const std::uint8_t> frame) {
  common::ByteReader r(frame);
  std::uint8_t flag = 0;
  std::uint32_t len = 0;
  if (!r.read_u8(flag) || !r.read_u32(len)) return std::unexpected("frame too short for 5-byte header");
  if (flag != 0)
    return std::unexpected(fmt::format("grpc: compressed messages not supported (compression flag = 0x{:02x})", flag));
  common::ByteReader inner;
  if (!r.read_reader(len, inner))
    return std::unexpected(fmt::format("grpc: frame body truncated (need {} bytes, have {})",
                                       std::uint64_t{len} + kGrpcHeaderSize, frame.size()));
  std::uint8_t tag = 0;
  // With L of 0 there is no tag to read, and the error shows the initial 0x00.
  if (len == 0 || !inner.read_u8(tag) || tag != kGrpcFieldTag)
    return std::unexpected(fmt::format("grpc: expected proto field tag 0x0A at inner[0], got 0x{:02x}", tag));
  std::uint64_t n = 0;
  if (auto v = inner.read_varint(n); !v)
    return std::unexpected(v.error() == common::ReadError::Truncated ? "grpc varint truncated" : "grpc varint overflow");
  // Offset of the payload within the message body, after the tag and varint: with L = 303 and 300
  // bytes remaining, it is 3.
  const std::uint64_t start = len - inner.remaining();
  // The length comes from the peer and may be near the 64-bit limit, so the sum is checked for
  // wrapping before it is used below.
  if (n > UINT64_MAX - start)
    return std::unexpected(fmt::format("grpc: payload length overflow (start {}, len {})", start, n));
  if (start + n > len)
    return std::unexpected(fmt::format("grpc: payload truncated in inner (need {} bytes, have {})", start + n, len));
  // The extent was checked above, so this read cannot run short and its result is ignored.
  std::span<const std::uint8_t> payload;
  (void)inner.read_bytes(static_cast<std::size_t>(n), payload);
  return payload;
}

void GrpcMessageReader::feed(std::vector<std::uint8_t> data) {
  if (pos_ == buf_.size()) {
    // Nothing pending: the payload becomes the buffer, no copy.
    buf_ = std::move(data);
    // The old payload offsets may stay behind, but they are equal once the payload is drained, so
    // has_payload() remains false.
    pos_ = 0;
    return;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::expected<bool, common::IoError> GrpcMessageReader::step() {
  // A message with an empty payload leaves the two offsets equal, so the loop goes on to the next
  // one.
  while (!has_payload()) {
    const std::span<const std::uint8_t> rest(buf_.data() + pos_, buf_.size() - pos_);
    common::ByteReader r(rest);
    std::uint8_t flag = 0;
    std::uint32_t len = 0;
    if (!r.read_u8(flag) || !r.read_u32(len)) break;
    // Checked before the reserve below, so an announced length cannot make the buffer grow past
    // the cap plus the header.
    if (len > kGrpcMaxInnerLen)
      return std::unexpected(
          IoError(IoErrorKind::InvalidData, fmt::format("grpc: frame inner_len {} exceeds cap {}", len, kGrpcMaxInnerLen)));
    const std::size_t whole = kGrpcHeaderSize + len;
    if (rest.size() < whole) {
      // Room for the rest of this message, and no more: drop what was
      // decoded before it.
      if (pos_ != 0) {
        // Moving the bytes down would spoil the payload offsets, but the loop only gets here when
        // no payload is pending.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      buf_.reserve(whole);
      return false;
    }
    auto payload = decode_grpc_frame(rest.first(whole));
    if (!payload) return std::unexpected(IoError(IoErrorKind::InvalidData, std::move(payload.error())));
    // Stored as offsets because decode_grpc_frame returns a view into buf_, and pointers would not
    // survive a reallocation.
    pay_pos_ = static_cast<std::size_t>(payload->data() - buf_.data());
    pay_end_ = pay_pos_ + payload->size();
    // pos_ moves past the message while its payload still waits in the buffer, so mid_message()
    // reports only undecoded bytes.
    pos_ += whole;
  }
  if (has_payload()) return true;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return false;
}

std::size_t GrpcMessageReader::take(std::span<std::uint8_t> out) noexcept {
  const std::size_t n = std::min(out.size(), pay_end_ - pay_pos_);
  // An empty output span may have a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out.data(), buf_.data() + pay_pos_, n);
  pay_pos_ += n;
  return n;
}

std::optional<common::IoError> grpc_status_failure(const GrpcFields& fields) {
  const std::string* status = find_field(fields, "grpc-status");
  if (status == nullptr) return std::nullopt;
  unsigned code = 0;
  const char* end = status->data() + status->size();
  // The whole value must parse as the number 0. An empty value, "abc" or "0x" therefore counts as
  // a failed call, while "00" passes.
  if (auto [p, ec] = std::from_chars(status->data(), end, code); ec == std::errc() && p == end && code == 0)
    return std::nullopt;
  const std::string* message = find_field(fields, "grpc-message");
  return IoError(IoErrorKind::ConnectionAborted,
                 fmt::format("grpc: call failed with status {}: {}", common::log::escape_for_log(*status),
                             common::log::escape_for_log(message ? percent_decode(*message) : std::string())));
}

}  // namespace vesk::transport
