// The heads a forwarded request exchanges with its upstream: the request
// head rewritten for one request per connection, and the checks and rewrite
// of each response head before it reaches the client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "listener/http/http_errors.hpp"
#include "listener/http/request_head.hpp"

namespace vesk::listener::http {

// build_upstream_request_head: "METHOD path VERSION", the request's header
// lines in order and unchanged except those dropped (Proxy-Connection,
// Proxy-Authorization, Content-Length, Connection, Keep-Alive, every header a
// Connection token names, and Upgrade unless the request is an upgrade),
// "Content-Length: n" for a fixed length, then "Connection: upgrade" or
// "Connection: close" and the empty line. Host and Transfer-Encoding pass
// unchanged.
std::string build_upstream_request_head(const ParsedRequest& request, std::string_view path);

// The most a received response head may hold, and the room left for the
// longest line the rewrite adds ("Connection: upgrade\r\n").
inline constexpr std::size_t kMaxResponseHead = 8192;
inline constexpr std::size_t kResponseHeadBuffer = kMaxResponseHead + 21;

enum class ResponseMode : std::uint8_t { Interim, Close, Switching };

using ResponseHeadBytes = std::array<std::uint8_t, kResponseHeadBuffer>;

// rewrite_upstream_response_head writes the rewritten `head` (status line
// first, terminator included) into `out` and returns its length: Connection,
// Proxy-Connection and Keep-Alive dropped, every header a Connection token
// names dropped, Upgrade dropped except when switching (then Content-Length
// and Transfer-Encoding go too), and "Connection: close" (Close) or
// "Connection: upgrade" (Switching) added. Other lines keep place and bytes.
std::expected<std::size_t, ForwardError> rewrite_upstream_response_head(std::span<const std::uint8_t> head,
                                                                        ResponseMode mode, ResponseHeadBytes& out);

// What the client direction tells the response side about the request.
struct RequestState {
  bool upgrade_requested = false;
  bool body_complete = false;
};

struct ResponseHead {
  ResponseMode mode;
  std::uint16_t status;
  // Length of the rewritten head in the output buffer.
  std::size_t length;
};

// process_upstream_response_head checks one complete response head (bare CR
// or LF, status line, 101 rules against `request`) and rewrites it in the
// mode its status asks for: 1xx but 101 Interim, 101 Switching, others Close.
std::expected<ResponseHead, ForwardError> process_upstream_response_head(std::span<const std::uint8_t> head,
                                                                         RequestState request,
                                                                         ResponseHeadBytes& out);

}  // namespace vesk::listener::http
