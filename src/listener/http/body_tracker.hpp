// BodyTracker: finds where a request body ends under its framing, so that
// exactly one request is forwarded. The chunked coding passes through
// unchanged; the tracker only follows it (RFC 9112, 7.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "listener/http/http_errors.hpp"
#include "listener/http/request_head.hpp"

namespace vesk::listener::http {

// Caps on the chunk-size line and on the whole trailer section.
inline constexpr std::size_t kMaxChunkSizeLine = 8192;
inline constexpr std::size_t kMaxChunkedTrailers = 8192;

class BodyTracker {
 public:
  enum class State : std::uint8_t { ChunkSize, ChunkData, DataCr, DataLf, Trailers, Fixed, Done, Failed };

  // The initial state: Done without a body or with a length of 0, Fixed for
  // a positive length, ChunkSize for chunked.
  BodyTracker(BodyFraming framing, std::uint64_t content_length) noexcept;

  // feed returns how many of the leading bytes of `bytes` belong to the body
  // (fewer than offered when the body ends inside them). Offering bytes once
  // the body is done fails with BytesAfterBoundary; a framing error fails and
  // every later call fails the same way.
  std::expected<std::size_t, ForwardError> feed(std::span<const std::uint8_t> bytes) noexcept;

  bool done() const noexcept { return state_ == State::Done; }
  State state() const noexcept { return state_; }

 private:
  std::expected<void, ForwardError> size_byte(std::uint8_t b) noexcept;
  std::expected<void, ForwardError> trailer_byte(std::uint8_t b) noexcept;

  State state_;
  ForwardError error_ = ForwardError::BytesAfterBoundary;
  std::uint64_t remaining_ = 0;
  // Chunk-size line: digits seen, inside an extension, CR seen, bytes so far.
  std::uint32_t digits_ = 0;
  bool in_extension_ = false;
  bool saw_cr_ = false;
  std::size_t line_bytes_ = 0;
  // Trailer section: bytes so far.
  std::size_t trailer_bytes_ = 0;
};

}  // namespace vesk::listener::http
