// DNS over HTTPS: one query as a hand-built HTTP/1.1 POST over a fresh TLS
// connection, the reply read until the server closes and then checked. The
// request text and the reply checks are plain functions over bytes; the
// exchange is the thin adapter that owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dns/client_error.hpp"
#include "dns/message.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::dns {

// The whole reply (head and body) must stay below kDohMaxReply bytes; it is
// read kDohReadChunk bytes at most at a time.
inline constexpr std::size_t kDohMaxReply = 81920;
inline constexpr std::size_t kDohReadChunk = 4096;
inline constexpr std::string_view kDohAlpn = "http/1.1";

// doh_request_head: the request head for a body of `body_len` bytes. Host is
// the TLS server name alone: never a port, whatever the server port is.
std::string doh_request_head(std::string_view path, std::string_view server_name, std::size_t body_len);

// DohReply gathers the reply read by read. Its storage never grows past
// kDohMaxReply bytes.
class DohReply {
 public:
  // append adds one read's bytes; InvalidResponse "doh: response exceeds
  // maximum size" as soon as the reply would hold kDohMaxReply bytes or more
  // (nothing is added then).
  std::expected<void, DnsClientError> append(std::span<const std::uint8_t> chunk);
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// doh_reply_body checks a complete reply and returns its body (a view into
// `reply`). InvalidResponse, in this order: "doh: missing header terminator"
// (no "\r\n\r\n"), "doh: bad headers" (head not UTF-8), "doh: empty response"
// (empty head), "doh: non-200 status" (the status line's second white-space
// field is not exactly "200"). No other header is looked at: the body is
// everything after the blank line, whatever Content-Length or
// Transfer-Encoding say.
std::expected<std::span<const std::uint8_t>, DnsClientError> doh_reply_body(std::span<const std::uint8_t> reply);

// check_doh_reply: doh_reply_body, then validate_response of the body
// against `query`.
std::expected<Message, DnsClientError> check_doh_reply(std::span<const std::uint8_t> reply, const Message& query);

// doh_exchange sends the encoded `query_bytes` of `query` to `upstream` and
// returns the validated response. The reply ends where the server closes,
// with or without close_notify. Errors: those of connect_upstream_tls (ALPN
// "http/1.1"), Io for write and read failures, then those of
// check_doh_reply. No time-out of its own; cancellation throws
// boost::system::system_error (operation_aborted) and closes the connection.
boost::asio::awaitable<std::expected<Message, DnsClientError>> doh_exchange(const HttpsUpstream& upstream,
                                                                           std::span<const std::uint8_t> query_bytes,
                                                                           const Message& query);

}  // namespace vesk::dns
