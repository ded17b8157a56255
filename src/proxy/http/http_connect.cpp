/*
 * Builds a CONNECT request as one string and parses the proxy's answer a byte at a time, doing no
 * I/O itself. Each received byte goes to feed, which gathers a line in line_ and acts once CR LF
 * completes it. The first completed line goes to on_status_line; later ones are counted and
 * dropped until the empty line gives Done.
 */
#include "proxy/http/http_connect.hpp"

#include <fmt/format.h>

#include "common/bytes/base64.hpp"
#include "protocol/http1/syntax.hpp"
#include "common/log/escape.hpp"
#include "common/parse_int.hpp"
#include "common/utf8.hpp"

namespace vesk::proxy {
namespace {

using protocol::http1::is_token;
using common::ProxyError;

constexpr std::size_t kLineInitialCapacity = 64;

}  // namespace

std::expected<std::string, ProxyError> build_connect_request(std::string_view target,
                                                             const ProxyCredentials* credentials,
                                                             std::span<const HttpHeader> headers) {
  // Read as unsigned char so that bytes from 0x80 up do not compare as negative and fail the test.
  // A space or CR LF let through would end the target early or start a new header line.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F)
      return std::unexpected(ProxyError::config("http proxy: CONNECT target contains whitespace or control bytes"));

  // An estimate to avoid regrowth: for "a.example:443" without headers it reserves 94 bytes for a
  // request of 55. Credentials are not counted, so the string may still grow.
  std::size_t size = 64 + 2 * target.size() + 4;
  for (const HttpHeader& h : headers) size += h.name.size() + h.value.size() + 4;
  std::string req;
  req.reserve(size);
  req += "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\n";
  if (credentials) {
    req += "Proxy-Authorization: Basic ";
    req += common::base64_encode(credentials->username + ":" + credentials->password);
    req += "\r\n";
  }
  for (const HttpHeader& h : headers) {
    if (!is_token(h.name))
      return std::unexpected(ProxyError::config(
          fmt::format("http proxy: invalid extra header name {}", common::log::escape_for_log(h.name))));
    // The explicit length 3 is needed because the literal starts with NUL and would otherwise give
    // an empty set.
    if (h.value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return std::unexpected(ProxyError::config(
          fmt::format("http proxy: invalid value for extra header {}", h.name)));
    req += h.name;
    req += ": ";
    req += h.value;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

std::expected<ConnectResponseReader::Progress, ProxyError> ConnectResponseReader::feed(std::uint8_t byte) {
  if (line_.capacity() < kLineInitialCapacity) line_.reserve(kLineInitialCapacity);
  line_ += static_cast<char>(byte);
  if (!line_.ends_with("\r\n")) {
    if (line_.size() >= kMaxConnectResponseLine)
      return std::unexpected(ProxyError::proxy("http proxy: response header line too long (> 8 KiB)"));
    return Progress::NeedMore;
  }
  // Tested before the empty line, so a response that opens with a bare CR LF is parsed as a status
  // line and fails instead of counting as Done.
  if (!status_read_) return on_status_line();
  if (line_ == "\r\n") return Progress::Done;
  line_.clear();
  // The 100th header line still passes and the 101st fails; the closing empty line has returned
  // above and is not counted.
  if (++headers_ > kMaxConnectResponseHeaders)
    return std::unexpected(ProxyError::proxy(
        fmt::format("http proxy: response has more than {} headers", kMaxConnectResponseHeaders)));
  return Progress::NeedMore;
}

std::expected<ConnectResponseReader::Progress, ProxyError> ConnectResponseReader::on_status_line() {
  status_read_ = true;
  std::string_view line = line_;
  if (!common::is_valid_utf8(line)) return std::unexpected(ProxyError::proxy("http proxy: non-UTF-8 status line"));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // "HTTP/1.1 200 OK" gives sp = 8, version "HTTP/1.1" and code "200". Without a space, version is
  // the whole line and code stays empty.
  const std::size_t sp = line.find(' ');
  const std::string_view version = line.substr(0, sp);
  if (!version.starts_with("HTTP/"))
    return std::unexpected(ProxyError::proxy(
        fmt::format("http proxy: unexpected response line: {}", common::log::escape_for_log(line))));
  std::string_view code;
  if (sp != std::string_view::npos) {
    code = line.substr(sp + 1);
    code = code.substr(0, code.find(' '));
  }
  auto status = common::parse_u16(code);
  if (!status)
    return std::unexpected(ProxyError::proxy(
        fmt::format("http proxy: invalid status code: {}", common::log::escape_for_log(code))));
  status_ = *status;
  // Cleared only now because line, version and code are views into line_.
  line_.clear();
  if (status_ >= 200 && status_ <= 299) return Progress::NeedMore;
  if (status_ == 407) return std::unexpected(ProxyError::auth_failed());
  return std::unexpected(ProxyError::http_connect_failed(status_));
}

}  // namespace vesk::proxy
