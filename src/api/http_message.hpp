// The control API's own view of one HTTP request and its answer, apart from
// the HTTP library: the server (HTTP/1.1 or HTTP/2) fills an ApiRequest,
// the router and the handlers answer with an ApiResponse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"

namespace vesk::api {

// The body limit of every request (bytes); a longer body is not read.
inline constexpr std::size_t kRequestBodyLimit = 2'097'152;

struct HttpHeader {
  std::string name;  // lower case
  std::string value;
};

struct ApiRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target up to "?", still percent-encoded
  std::string query;   // after "?", without it; empty when none
  std::vector<HttpHeader> headers;
  std::string body;
  // The body could not be read whole: it was longer than kRequestBodyLimit
  // (`body_too_large`), or reading it failed (`body_error` holds the reason).
  bool body_too_large = false;
  std::optional<std::string> body_error;
  // Whether the server can answer with a WebSocket (HTTP/1.1 only).
  bool upgradable = false;
  // The client's address (IPv4-mapped addresses as IPv4); none when the
  // request did not come from a socket.
  std::optional<common::IpAddr> peer;

  // header: the first value of `name` (any case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// WebSocketChannel: the server side of an accepted WebSocket, handed to the
// handler's session function for its lifetime.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // send_text sends one Text message; false once the connection is gone.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // receive waits for the next message from the peer (its payload); none
  // when the peer closed or the connection failed.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
};
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocketChannel&)>;

// BodyStream: the body of an answer sent as it is produced (HTTP/1.1
// chunked transfer coding, one chunk per piece). The server ends the body
// when next() yields none, and stops asking (cancelling a pending next())
// as soon as the client has gone.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // next: the next piece of the body (not empty), or none at its end.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct ApiResponse {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<HttpHeader> headers;  // further headers, lower-case names
  // Set only in answer to a WebSocket request (is_websocket_request): the
  // server completes the handshake (101) and runs the session on the
  // connection; status and body are then not sent.
  WebSocketSession websocket;
  // Set for a streamed answer: the body comes from here, `body` is unused,
  // and the connection ends with the stream.
  std::shared_ptr<BodyStream> stream;
};

// is_websocket_request: an RFC 6455 upgrade the server can accept: GET,
// "Connection" listing "upgrade", "Upgrade: websocket" (any case),
// "Sec-WebSocket-Version: 13" and a "Sec-WebSocket-Key" of 16 bytes in
// base64 (section 4.2.1). Anything else is a plain request.
bool is_websocket_request(const ApiRequest& request);

}  // namespace vesk::api
