// The response side of the download client: the HTTP/1.x head parser, the
// chunked decoder and the verdict on a whole response. All of it works on
// bytes in memory: the client reads the response to its end first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::config {

// kBodyCap: the largest body the client returns (256 MiB).
inline constexpr std::uint64_t kBodyCap = 268'435'456;
// kHeadAllowance: room for the status line and headers beyond the body.
inline constexpr std::uint64_t kHeadAllowance = 65'536;
// kMaxResponseHeaders: header lines the head parser accepts.
inline constexpr std::size_t kMaxResponseHeaders = 64;

// raw_response_limit: cap + the head allowance, saturating.
constexpr std::uint64_t raw_response_limit(std::uint64_t cap) noexcept {
  return cap > UINT64_MAX - kHeadAllowance ? UINT64_MAX : cap + kHeadAllowance;
}

struct ResponseHeader {
  std::string_view name;
  std::string_view value;  // bytes as received, outer blanks removed; may be non-UTF-8
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<ResponseHeader> headers;  // views into the parsed bytes
  std::size_t length = 0;               // bytes up to and including the blank line
};

enum class HeadError {
  Partial,      // no blank line yet
  Version,      // "invalid HTTP version"
  Status,       // "invalid response status"
  HeaderName,   // "invalid header name"
  HeaderValue,  // "invalid header value"
  NewLine,      // "invalid new line"
  TooManyHeaders,  // "too many headers"
};

std::string_view head_error_text(HeadError e) noexcept;

// parse_response_head reads "HTTP/1.x NNN reason" and at most
// kMaxResponseHeaders header lines up to the blank line (CRLF or bare LF
// line ends; empty lines before the status line are skipped).
std::expected<ResponseHead, HeadError> parse_response_head(std::span<const std::uint8_t> bytes);

// decode_chunked decodes the chunked body in `body` in place: the decoded
// bytes end up at its front and their count is returned. Chunk extensions
// are ignored and trailers skipped; errors are the client's texts.
std::expected<std::size_t, std::string> decode_chunked(std::span<std::uint8_t> body, std::uint64_t cap);

// HttpOutcome of one response: the body (a range of the response bytes after
// parse_http_response), or the Location text of a redirect.
struct BodyRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const BodyRange&, const BodyRange&) = default;
};
struct Redirect {
  std::string location;
  friend bool operator==(const Redirect&, const Redirect&) = default;
};
using HttpOutcome = std::variant<BodyRange, Redirect>;

// parse_http_response judges a whole response: a 3xx with Location is a
// redirect, a 2xx yields its body (Content-Length checked, chunked decoded in
// place, so `bytes` changes), anything else is "HTTP {}: {}" or "HTTP {}".
std::expected<HttpOutcome, std::string> parse_http_response(std::span<std::uint8_t> bytes, std::uint64_t cap);

// body_cap_error: "response exceeds max body size ({} bytes)".
std::string body_cap_error(std::uint64_t cap);

}  // namespace vesk::config
