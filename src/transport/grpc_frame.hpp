// The gun framing of the gRPC layer, sans I/O: each gRPC message (a 5-byte
// header of compression flag and length, then the message) holds one
// protobuf message whose field 1 (bytes) carries the stream's bytes; the
// reassembly of such messages from DATA payloads split anywhere; and the
// reading of the call's status from its trailers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace vesk::transport {

// The gRPC message header: compression flag (1 byte) and length L (4 bytes,
// big-endian).
inline constexpr std::size_t kGrpcHeaderSize = 5;
// The largest L accepted on receive (16 MiB).
inline constexpr std::uint32_t kGrpcMaxInnerLen = 16777216;
// The protobuf key of field 1, length-delimited.
inline constexpr std::uint8_t kGrpcFieldTag = 0x0A;

// kGrpcMaxPayload: the most payload bytes one message can carry (L is
// 4 bytes wide, and holds the tag and the varint besides the payload).
inline constexpr std::size_t kGrpcMaxPayload = 0xFFFFFFFFu - 1 - 5;

// encode_grpc_frame: the message carrying `payload`: 0x00, L, 0x0A, the
// payload length as a varint, the payload. `payload` holds at most
// kGrpcMaxPayload bytes.
std::vector<std::uint8_t> encode_grpc_frame(std::span<const std::uint8_t> payload);

// decode_grpc_frame: the payload within one complete message (header
// included; bytes after it are ignored, as are bytes of the protobuf
// message after the field), a view into `frame`. The error is the text of
// the first check that fails: the header, the compression flag, the body,
// the field tag, the varint, the payload's extent.
std::expected<std::span<const std::uint8_t>, std::string> decode_grpc_frame(std::span<const std::uint8_t> frame);

// GrpcMessageReader: reassembles received messages from the DATA payloads
// of a response body, however they are split, and hands out their payloads.
// The buffer holds at most the message being assembled and the payload that
// completed it; a payload that carries whole messages is used in place.
class GrpcMessageReader {
 public:
  // feed appends the next DATA payload. Call only when has_payload() is
  // false (what step asked for).
  void feed(std::vector<std::uint8_t> data);

  // step decodes the next message once it is whole, skipping messages with
  // an empty payload: true when payload bytes are ready, false when the
  // next DATA payload is needed. Does nothing while payload bytes remain.
  // Errors (IoError InvalidData): "grpc: frame inner_len {} exceeds cap {}"
  // as soon as a header announces more than kGrpcMaxInnerLen, before the
  // body is buffered; the text of decode_grpc_frame for a bad message.
  std::expected<bool, common::IoError> step();

  bool has_payload() const noexcept { return pay_pos_ != pay_end_; }
  // take copies up to out.size() payload bytes into `out`, and advances.
  std::size_t take(std::span<std::uint8_t> out) noexcept;
  // mid_message: bytes of an unfinished message are buffered.
  bool mid_message() const noexcept { return pos_ != buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;  // start of the first undecoded message
  std::size_t pay_pos_ = 0, pay_end_ = 0;
};

using GrpcFields = std::vector<std::pair<std::string, std::string>>;

// grpc_status_failure: the read error for a call that ended with these
// trailer fields: none when "grpc-status" is absent or 0, else IoError
// ConnectionAborted "grpc: call failed with status {}: {}" with the status
// and "grpc-message" percent-decoded, both escaped for logs.
std::optional<common::IoError> grpc_status_failure(const GrpcFields& fields);

}  // namespace vesk::transport
