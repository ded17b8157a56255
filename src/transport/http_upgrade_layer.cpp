/*
 * Turns a connection into a raw byte stream through an HTTP/1.1 upgrade: it sends one GET request
 * and requires a 101 answer with an Upgrade header. connect checks the configuration, builds the
 * request text, then runs the exchange, which owns both the text and the connection. Refusals come
 * back as TransportError values, and an IoError thrown by the stream is converted in connect. If
 * bytes beyond the head arrived with it, the result is a wrapper given those bytes; otherwise it
 * is the inner stream itself.
 */
#include "transport/http_upgrade_layer.hpp"

#include <fmt/format.h>

#include "common/asio_frame_warning.hpp"
#include "common/io_error.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/http1_head.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::TransportError;

// Reading bytes as unsigned keeps those from 0x80 up out of the low range, so UTF-8 text passes,
// while space, tab, CR, LF and NUL do not.
bool has_control_or_blank(std::string_view s) {
  for (const unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

bool is_token_byte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // The loop alone would accept an empty name.
  if (s.empty()) return false;
  for (const unsigned char c : s)
    if (!is_token_byte(c)) return false;
  return true;
}

// The outcome of the exchange, with the Io error kept apart from the texts.
asio::awaitable<std::expected<common::BoxedStream, TransportError>> exchange(std::string request,
                                                                            common::BoxedStream inner) {
  // `request` is a by-value parameter, so the coroutine frame keeps its bytes alive while the
  // write is suspended.
  co_await common::write_all(*inner, asio::buffer(request));
  co_await inner->flush();
  auto reading = read_http1_response_head(*inner);
  auto received = co_await std::move(reading);
  if (!received) co_return std::unexpected(TransportError::http_upgrade(std::move(received.error())));
  auto head = parse_http1_response_head(received->head());
  if (!head) {
    // A partial error carries no text, so it needs a message of its own.
    if (head.error().partial)
      co_return std::unexpected(TransportError::http_upgrade("incomplete HTTP response headers (internal error)"));
    co_return std::unexpected(
        TransportError::http_upgrade(fmt::format("HTTP response parse error: {}", head.error().text)));
  }
  if (head->status != 101)
    co_return std::unexpected(TransportError::http_upgrade(
        fmt::format("server returned {}, expected 101 Switching Protocols", head->status)));
  // Only the header's presence counts; its value is not compared with the protocol asked for.
  if (find_header(*head, "upgrade") == nullptr)
    co_return std::unexpected(TransportError::http_upgrade("server returned 101 without Upgrade header"));
  // The server's first payload can share a piece with the end of the head. Those bytes have
  // already left the connection, so returning `inner` alone would lose them.
  if (received->leftover().empty()) co_return std::move(inner);
  co_return std::make_unique<HttpUpgradeStream>(received->leftover(), std::move(inner));
}

}  // namespace

HttpUpgradeLayer::HttpUpgradeLayer(std::string path, std::vector<std::pair<std::string, std::string>> extra_headers,
                                   std::optional<std::string> host_header)
    : path_(std::move(path)), extra_headers_(std::move(extra_headers)), host_header_(std::move(host_header)) {}

std::expected<void, TransportError> HttpUpgradeLayer::validate() const {
  // An empty path fails here too.
  if (!path_.starts_with('/')) return std::unexpected(TransportError::config("httpupgrade: path must start with '/'"));
  // A space would split the request line, and a line break would end it early.
  if (has_control_or_blank(path_))
    return std::unexpected(TransportError::config("httpupgrade: path contains whitespace or control bytes"));
  if (host_header_ && has_control_or_blank(*host_header_))
    return std::unexpected(TransportError::config("httpupgrade: host_header contains whitespace or control bytes"));
  if (extra_headers_.size() > kMaxUpgradeExtraHeaders)
    return std::unexpected(TransportError::config(fmt::format("httpupgrade: too many extra headers ({}, max {})",
                                                              extra_headers_.size(), kMaxUpgradeExtraHeaders)));
  for (const auto& [name, value] : extra_headers_) {
    if (!is_token(name))
      return std::unexpected(TransportError::config(fmt::format("httpupgrade: invalid extra header name {}", name)));
    // The explicit length 3 is needed because the literal begins with NUL and would otherwise make
    // an empty set. Blanks are fine inside a value, but CR or LF would end its header line.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return std::unexpected(
          TransportError::config(fmt::format("httpupgrade: invalid value for extra header {}", name)));
  }
  return {};
}

// Checks nothing itself and relies on validate having passed. Path "/a" with no host and no extra
// headers gives "GET /a HTTP/1.1", "Host: localhost", "Connection: Upgrade", "Upgrade: websocket"
// and the blank line.
std::string HttpUpgradeLayer::request() const {
  std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", path_,
                                host_header_ ? std::string_view(*host_header_) : std::string_view("localhost"));
  for (const auto& [name, value] : extra_headers_) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> HttpUpgradeLayer::connect(
    common::BoxedStream inner) const {
  // On a configuration error nothing has been written, and `inner` is dropped with this coroutine.
  if (auto ok = validate(); !ok) co_return std::unexpected(std::move(ok.error()));
  // Built before the exchange starts, which then needs nothing more from this object.
  std::string req = request();
  try {
    auto op = exchange(std::move(req), std::move(inner));
    co_return co_await std::move(op);
  } catch (const common::IoError& e) {
    // Other exception types pass through to the caller.
    co_return std::unexpected(TransportError::io(e));
  }
}

// inner_ has to be declared before stream_: members are initialised in declaration order, and
// get() must run before the pointer is moved away. inner_ does not own the stream, so it relies on
// stream_ keeping it alive.
HttpUpgradeStream::HttpUpgradeStream(std::span<const std::uint8_t> leftover, common::BoxedStream inner)
    : inner_(inner.get()), stream_(leftover, std::move(inner)) {}

asio::awaitable<std::size_t> HttpUpgradeStream::read(asio::mutable_buffer buf) { return stream_.read(buf); }
asio::awaitable<std::size_t> HttpUpgradeStream::write(asio::const_buffer buf) { return stream_.write(buf); }
asio::awaitable<void> HttpUpgradeStream::flush() { return stream_.flush(); }
asio::awaitable<void> HttpUpgradeStream::shutdown() { return stream_.shutdown(); }
// Leftover bytes concern reading only, so vectored writes can go straight to the inner stream.
asio::awaitable<std::size_t> HttpUpgradeStream::write_vectored(std::span<const asio::const_buffer> bufs) {
  return inner_->write_vectored(bufs);
}
bool HttpUpgradeStream::is_write_vectored() const {
  return inner_->is_write_vectored();
}

}  // namespace vesk::transport
