// HTTP/1.x response heads as the upgrade layers (WebSocket, HTTP upgrade)
// receive them: the head read from a stream in 512-byte pieces up to its
// blank line, and the parse of the status line and header lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"

namespace vesk::transport {

// Bytes asked of the stream per read.
inline constexpr std::size_t kHeadReadPiece = 512;
// A head still without its blank line past this many bytes is refused.
inline constexpr std::size_t kMaxResponseHeadBytes = 8192;
// Header lines parsed at most.
inline constexpr std::size_t kMaxResponseHeadLines = 64;

struct Http1Header {
  std::string_view name;
  std::string_view value;  // outer blanks removed
};

struct Http1ResponseHead {
  std::uint16_t status = 0;
  std::vector<Http1Header> headers;  // views into the parsed bytes
  std::size_t length = 0;            // through the blank line
};

// Why a head did not parse: `partial` when the bytes end before the blank
// line, else `text` is the fault ("invalid HTTP version", "invalid response
// status", "invalid header name", "invalid header value", "invalid new
// line", "too many headers").
struct Http1HeadError {
  bool partial = false;
  std::string_view text;
};

// find_head_terminator: the length of the head through CR LF CR LF, searching
// from `from`; 0 when it is not there yet.
std::size_t find_head_terminator(std::span<const std::uint8_t> bytes, std::size_t from) noexcept;

// parse_http1_response_head reads "HTTP/1.x NNN reason" and at most
// kMaxResponseHeadLines header lines up to the blank line; lines end with
// CR LF or a bare LF.
std::expected<Http1ResponseHead, Http1HeadError> parse_http1_response_head(std::span<const std::uint8_t> bytes);

// ReceivedHead: what read_http1_response_head read, the head (head_length
// bytes) and whatever followed it in the same pieces.
struct ReceivedHead {
  std::vector<std::uint8_t> bytes;
  std::size_t head_length = 0;
  std::span<const std::uint8_t> head() const noexcept { return std::span(bytes).first(head_length); }
  std::span<const std::uint8_t> leftover() const noexcept { return std::span(bytes).subspan(head_length); }
};

// read_http1_response_head reads `stream` in pieces of kHeadReadPiece bytes
// until CR LF CR LF (also when it is split across pieces). Errors, as text:
// "connection closed before receiving HTTP response" at end of stream,
// "HTTP response headers exceeded 8192 bytes" past kMaxResponseHeadBytes.
// Stream failures are thrown as IoError.
boost::asio::awaitable<std::expected<ReceivedHead, std::string>> read_http1_response_head(common::ProxyStream& stream);

// find_header: the first header named `name` (ASCII case-insensitive), or null.
const Http1Header* find_header(const Http1ResponseHead& head, std::string_view name) noexcept;

}  // namespace vesk::transport
