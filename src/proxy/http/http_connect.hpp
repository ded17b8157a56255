// The bytes of an HTTP CONNECT exchange (RFC 9110, section 9.3.6), without
// I/O: the request a client writes, and the reader of the proxy's response
// head, fed one byte at a time so that no byte of the tunnel behind the head
// is ever taken from the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxy_error.hpp"
#include "proxy/proxy_credentials.hpp"

namespace vesk::proxy {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Limits of the response head.
inline constexpr std::size_t kMaxConnectResponseHeaders = 100;
// A line may be this long, CR LF included; one byte more without CR LF fails.
inline constexpr std::size_t kMaxConnectResponseLine = 8193;

// build_connect_request returns the whole request:
//   "CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
//   ["Proxy-Authorization: Basic {base64(user:password)}\r\n"]
//   {name}: {value}\r\n for each extra header, in order, then "\r\n".
// Config errors, checked before anything is built: a target with a byte
// <= 0x20 or 0x7F; a header name that is empty or not all RFC 9110 tchar; a
// value with NUL, CR or LF. Texts never carry a header value or credentials.
std::expected<std::string, common::ProxyError> build_connect_request(std::string_view target,
                                                                     const ProxyCredentials* credentials,
                                                                     std::span<const HttpHeader> headers);

// ConnectResponseReader consumes the response head byte by byte:
// - the status line must be UTF-8, its first space-separated word start with
//   "HTTP/", its second be a decimal u16 ("+" allowed);
// - 2xx goes on to the header lines; 407 fails AuthFailed; any other status
//   HttpConnectFailed(status), at once, without reading further;
// - header lines are skipped up to the empty line; more than 100 fail;
// - a line of kMaxConnectResponseLine bytes without CR LF at its end fails.
// Server bytes quoted in errors are escaped.
class ConnectResponseReader {
 public:
  enum class Progress { NeedMore, Done };

  // feed takes the next byte of the stream. After Done or an error the
  // reader must not be fed again.
  std::expected<Progress, common::ProxyError> feed(std::uint8_t byte);

  // status: the parsed status code (valid once the status line was read).
  std::uint16_t status() const noexcept { return status_; }
  // in_line: whether bytes of an unfinished line were taken; the stream
  // ending now is an unexpected end either way.
  bool in_line() const noexcept { return !line_.empty(); }

 private:
  std::expected<Progress, common::ProxyError> on_status_line();

  std::string line_;
  std::uint16_t status_ = 0;
  std::size_t headers_ = 0;
  bool status_read_ = false;
};

}  // namespace vesk::proxy
