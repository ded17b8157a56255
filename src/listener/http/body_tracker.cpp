/*
 * Follows a request body through its framing to find where it ends, without storing or changing a
 * byte. The constructor picks the starting state and feed advances it: counted data is skipped in
 * blocks, while chunk syntax goes byte by byte through size_byte and trailer_byte. All progress
 * lives in the members, so a body may be split between calls at any point. The chunk-size and
 * trailer phases share saw_cr_ and line_bytes_, so each must leave them reset.
 */
#include "listener/http/body_tracker.hpp"

#include <algorithm>

namespace vesk::listener::http {
namespace {

int hex_value(std::uint8_t b) noexcept {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

}  // namespace

BodyTracker::BodyTracker(BodyFraming framing, std::uint64_t content_length) noexcept
    : state_(State::Done), remaining_(content_length) {
  // Chunked framing needs a content_length of 0, since size_byte shifts the first digits into
  // remaining_ as it stands.
  if (framing == BodyFraming::Chunked) state_ = State::ChunkSize;
  if (framing == BodyFraming::Fixed && content_length > 0) state_ = State::Fixed;
}

std::expected<void, ForwardError> BodyTracker::size_byte(std::uint8_t b) noexcept {
  if (saw_cr_) {
    if (b != '\n') return std::unexpected(ForwardError::ChunkSizeCrWithoutLf);
    // A size of 0 marks the last chunk, which has no data and leads straight to the trailers.
    state_ = remaining_ > 0 ? State::ChunkData : State::Trailers;
    digits_ = 0;
    in_extension_ = false;
    saw_cr_ = false;
    line_bytes_ = 0;
    return {};
  }
  if (b == '\r') {
    // digits_ tells an empty line from a size of "0"; remaining_ is 0 in both cases.
    if (digits_ == 0) return std::unexpected(ForwardError::EmptyChunkSize);
    saw_cr_ = true;
    return {};
  }
  if (b == '\n') return std::unexpected(ForwardError::ChunkSizeBareLf);
  // Needed besides the overflow check, because leading zeros and extension text could otherwise go
  // on without end.
  if (++line_bytes_ > kMaxChunkSizeLine) return std::unexpected(ForwardError::ChunkSizeLineTooLarge);
  if (in_extension_) {
    // Extension text: anything but controls other than HTAB.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return std::unexpected(ForwardError::InvalidChunkExtension);
    return {};
  }
  if (const int v = hex_value(b); v >= 0) {
    // The shift would push out the top four bits, so they must still be zero. For "1A", remaining_
    // goes from 0 to 1 and then to 1 * 16 + 10 = 26.
    if (remaining_ > (UINT64_MAX >> 4)) return std::unexpected(ForwardError::ChunkSizeTooLarge);
    remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(v);
    ++digits_;
    return {};
  }
  if (b == ';' && digits_ > 0) {
    in_extension_ = true;
    return {};
  }
  return std::unexpected(ForwardError::InvalidChunkSize);
}

std::expected<void, ForwardError> BodyTracker::trailer_byte(std::uint8_t b) noexcept {
  // Counts CR and LF too, including those of the closing empty line.
  if (++trailer_bytes_ > kMaxChunkedTrailers) return std::unexpected(ForwardError::TrailersTooLarge);
  if (saw_cr_) {
    if (b != '\n') return std::unexpected(ForwardError::TrailerCrWithoutLf);
    saw_cr_ = false;
    // No bytes since the last line end means the empty line that closes the body. In "X:
    // y\r\n\r\n" the first LF sees 4 and the second sees 0.
    if (line_bytes_ == 0) state_ = State::Done;
    line_bytes_ = 0;
    return {};
  }
  if (b == '\r') {
    saw_cr_ = true;
    return {};
  }
  if (b == '\n') return std::unexpected(ForwardError::TrailerBareLf);
  if (b != '\t' && (b < 0x20 || b == 0x7F)) return std::unexpected(ForwardError::InvalidTrailerByte);
  ++line_bytes_;
  return {};
}

std::expected<std::size_t, ForwardError> BodyTracker::feed(std::span<const std::uint8_t> bytes) noexcept {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::Done) {
    if (bytes.empty()) return 0;
    return std::unexpected(ForwardError::BytesAfterBoundary);
  }
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::Done) {
    std::expected<void, ForwardError> step;
    switch (state_) {
      case State::Fixed:
      case State::ChunkData: {
        // The minimum is taken in 64 bits before the cast, so a large remaining_ isn't truncated
        // where size_t is narrower.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::Fixed ? State::Done : State::DataCr;
        // i has already moved past the data, so the ++i below must be skipped.
        continue;
      }
      case State::ChunkSize:
        step = size_byte(bytes[i]);
        break;
      case State::DataCr:
        if (bytes[i] == '\r') state_ = State::DataLf;
        else step = std::unexpected(ForwardError::ChunkDataWithoutCrlf);
        break;
      case State::DataLf:
        if (bytes[i] == '\n') state_ = State::ChunkSize;
        else step = std::unexpected(ForwardError::ChunkDataWithoutCrlf);
        break;
      case State::Trailers:
        step = trailer_byte(bytes[i]);
        break;
      case State::Done:
      case State::Failed:
        break;
    }
    if (!step) {
      state_ = State::Failed;
      error_ = step.error();
      return std::unexpected(error_);
    }
    ++i;
  }
  // Bytes behind the end are left out: "3\r\nabc\r\n0\r\n\r\nXY" returns 13 of the 15 bytes.
  return i;
}

}  // namespace vesk::listener::http
