// Reading and checking the one request head an HTTP proxy client sends:
// the incremental reader that finds where the head ends, and the parser that
// validates it and works out its body framing and upgrade request. Both are
// plain functions over bytes; the handler owns the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "listener/http/http_errors.hpp"

namespace vesk::listener::http {

// The most a request head (request line, header lines and the empty line)
// may hold.
inline constexpr std::size_t kMaxRequestHead = 8192;
inline constexpr std::size_t kRequestHeadInitialCapacity = 4096;
// How much the handler reads from the client at a time.
inline constexpr std::size_t kRequestHeadReadChunk = 1024;

// RequestHeadReader collects the client's bytes until the head is complete.
class RequestHeadReader {
 public:
  RequestHeadReader();

  // feed appends `bytes` and returns the head's length (terminator included)
  // once it is complete, nothing while more is needed, or BareCrLf /
  // HeadersTooLarge. Bytes past the head (the early bytes) are kept but not
  // checked: they may be anything (a TLS ClientHello after CONNECT).
  std::expected<std::optional<std::size_t>, IntakeError> feed(std::span<const std::uint8_t> bytes);

  // The bytes so far; after completion, the head then the early bytes.
  std::span<const std::uint8_t> bytes() const noexcept { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
  // Offset up to which the bare CR/LF check has passed.
  std::size_t checked_ = 0;
  // End of the previously searched data.
  std::size_t searched_ = 0;
};

enum class BodyFraming : std::uint8_t { None, Fixed, Chunked };

struct RequestHeader {
  std::string_view name;
  // Everything after the first colon, untrimmed.
  std::string_view value;
  // The whole line without its CR LF.
  std::string_view line;
};

// ParsedRequest borrows from the head it was parsed from.
struct ParsedRequest {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::vector<RequestHeader> headers;
  BodyFraming framing = BodyFraming::None;
  // The length of a Fixed body.
  std::uint64_t content_length = 0;
  // Connection names "upgrade" and the request passed the upgrade checks.
  bool upgrade = false;
};

// parse_request_head validates a complete head (as RequestHeadReader found
// it): request line, header lines, Content-Length and Transfer-Encoding
// framing, Connection and Upgrade. Header names compare ASCII
// case-insensitively.
std::expected<ParsedRequest, IntakeError> parse_request_head(std::span<const std::uint8_t> head);

// count_upgrade_protocols checks Upgrade header values (each a comma list
// of "protocol" or "protocol/version" tokens, empty elements skipped) and
// returns how many protocols they name; nothing when an element is invalid.
std::optional<std::size_t> count_upgrade_protocols(std::span<const std::string_view> values);

}  // namespace vesk::listener::http
