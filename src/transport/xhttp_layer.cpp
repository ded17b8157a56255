/*
 * Opens a tunnel as a single HTTP/2 POST with its body left open. The settings are validated and
 * turned into a request head, with a random host and optional random padding, before the inner
 * stream is used; the head then goes to the HTTP/2 opener, and the resulting send side, response
 * gate and connection driver are joined in one stream. Settings errors therefore surface at
 * connect, not at construction.
 */
#include "transport/xhttp_layer.hpp"

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/asio_frame_warning.hpp"
#include "common/crypto/random.hpp"
#include "common/ip_addr.hpp"
#include "common/log/escape.hpp"
#include "transport/h2_open.hpp"
#include "transport/h2_request_target.hpp"
#include "transport/h2_response_state.hpp"
#include "transport/h2_stream.hpp"

namespace asio = boost::asio;

namespace vesk::transport {
namespace {

using common::TransportError;
using common::log::escape_for_log;

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters. As written they pass.
bool has_control_or_space(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return true;
  return false;
}

// is_token: an HTTP field name (RFC 9110 section 5.6.2).
bool xhttp_layer_is_token(std::string_view s) {
  // Without this check an empty name would pass the loop and count as a token.
  if (s.empty()) return false;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Stops at the first failure, so the order of the checks decides which text is reported.
// build_xhttp_request relies on what holds afterwards: at least one host, a path starting with
// "/", and a padding range with min <= max.
std::expected<void, TransportError> validate(const XhttpSettings& s) {
  auto fail = [](std::string text) { return std::unexpected(TransportError::config(std::move(text))); };
  if (!s.path.starts_with('/')) return fail("xhttp: path must start with '/'");
  if (has_control_or_space(s.path)) return fail("xhttp: path contains whitespace or control bytes");
  if (s.hosts.empty()) return fail("xhttp: hosts must not be empty");
  for (const auto& host : s.hosts)
    if (host.empty() || has_control_or_space(host)) return fail("xhttp: host contains whitespace or control bytes");
  if (s.extra_headers.size() > kXhttpMaxExtraHeaders)
    return fail(fmt::format("xhttp: too many extra headers ({}, max {})", s.extra_headers.size(), kXhttpMaxExtraHeaders));
  for (const auto& [name, value] : s.extra_headers) {
    // The name is escaped because it may hold control bytes; in the value check below it is
    // already known to be a token.
    if (!xhttp_layer_is_token(name)) return fail(fmt::format("xhttp: invalid extra header name {}", escape_for_log(name)));
    // The explicit length 3 is needed because the literal starts with a NUL, which would otherwise
    // end it at once. CR and LF are refused because they end a header line in HTTP/1 syntax.
    if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return fail(fmt::format("xhttp: invalid value for extra header {}", name));
  }
  if (!common::equals_ignore_ascii_case(s.mode, "stream-one"))
    return fail(fmt::format("xhttp: unsupported mode {}; only 'stream-one' is implemented", escape_for_log(s.mode)));
  // Unlike the mode, the scheme is compared exactly, so "HTTPS" is refused.
  if (s.scheme != "http" && s.scheme != "https")
    return fail(fmt::format("xhttp: unsupported scheme {}; expected 'http' or 'https'", escape_for_log(s.scheme)));
  if (s.x_padding_bytes) {
    const auto [min, max] = *s.x_padding_bytes;
    if (min > max) return fail(fmt::format("xhttp: invalid x_padding_bytes: min ({}) cannot exceed max ({})", min, max));
    if (max > kXhttpMaxPadding) return fail(fmt::format("xhttp: x_padding_bytes max ({}) exceeds {}", max, kXhttpMaxPadding));
  }
  return {};
}

// authority: a bare IPv6 address goes in brackets; anything else (a name, an
// address with a port) stays as written.
std::string authority_of(const std::string& host) {
  // "name:8443" contains a colon but is no IPv6 address, so it gets no brackets. A host that
  // already starts with "[" is left alone.
  if (!host.starts_with('[') && host.find(':') != std::string::npos && common::parse_ipv6_addr(host))
    return "[" + host + "]";
  return host;
}

// Ignores case, so an extra header written "Content-Type" or "REFERER" also replaces the generated
// one.
bool has_header(const XhttpSettings& s, std::string_view name) {
  for (const auto& [n, v] : s.extra_headers)
    if (common::equals_ignore_ascii_case(n, name)) return true;
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = common::ascii_lower(c);
  return out;
}

// padding_len: min when the range is a single value, else uniform in
// min..=max (the bias of a 64-bit draw over at most 65,537 values is
// negligible).
std::uint64_t padding_len(std::uint64_t min, std::uint64_t max) {
  if (min >= max) return min;
  // The + 1 makes max reachable: for 100..=1000 the remainder is 0 to 900, giving 100 to 1000.
  // validate() caps max at kXhttpMaxPadding, so the sum cannot overflow.
  return min + common::crypto::system_random().next_u64() % (max - min + 1);
}

}  // namespace

std::expected<H2RequestHead, TransportError> build_xhttp_request(const XhttpSettings& s) {
  if (auto ok = validate(s); !ok) return std::unexpected(std::move(ok.error()));
  // validate() has refused an empty host list, so the modulus is not zero.
  const std::string& host = s.hosts[common::crypto::system_random().next_u64() % s.hosts.size()];
  const std::string authority = authority_of(host);
  // The path before any query ends in "/"; the query follows it.
  const std::size_t q = s.path.find('?');
  // Without a query, q is npos and substr takes the whole path. "/a?x=1" gives the base "/a/" and
  // the request path "/a/?x=1"; "/a" gives "/a/" for both.
  std::string base = s.path.substr(0, q);
  if (!base.ends_with('/')) base += '/';
  const std::string request_path = q == std::string::npos ? base : base + s.path.substr(q);

  auto target = parse_request_uri(fmt::format("{}://{}{}", s.scheme, authority, request_path));
  if (!target) return std::unexpected(TransportError::config("xhttp: invalid request config: " + target.error()));
  H2RequestHead head{"POST", std::move(*target), {}};
  if (!s.no_grpc_header && !has_header(s, "content-type")) head.headers.emplace_back("content-type", "application/grpc");
  for (const auto& [name, value] : s.extra_headers) head.headers.emplace_back(lower(name), value);
  // The padding URL is built on `base`, without the configured query, so x_padding is its sole
  // parameter. A range starting at 0 can draw 0, and that request then carries no referer.
  if (s.x_padding_bytes && s.x_padding_bytes->second != 0 && !has_header(s, "referer")) {
    const std::uint64_t n = padding_len(s.x_padding_bytes->first, s.x_padding_bytes->second);
    if (n != 0)
      head.headers.emplace_back("referer", fmt::format("{}://{}{}?x_padding={}", s.scheme, authority, base,
                                                       std::string(static_cast<std::size_t>(n), 'X')));
  }
  return head;
}

XhttpLayer::XhttpLayer(XhttpSettings settings) : settings_(std::move(settings)) {}

asio::awaitable<std::expected<common::BoxedStream, TransportError>> XhttpLayer::connect(
    common::BoxedStream inner) const {
  // Built anew at each connect, so the host and the padding length are drawn again for each
  // connection.
  auto head = build_xhttp_request(settings_);
  if (!head) co_return std::unexpected(std::move(head.error()));

  auto opening = h2_open_request(std::move(inner), std::move(*head), /*wait_ready=*/true, TransportError::xhttp);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The gate is created but not awaited: connect returns before the response head has come, and a
  // missing response shows up later, on the returned stream.
  auto gate = h2_response_state_with_timeout(std::move(opened->streams.response), kXhttpResponseTimeout,
                                             /*expected_status=*/0, "xhttp");
  co_return std::make_unique<H2Stream>(std::move(opened->streams.send), std::move(gate), std::move(opened->driver),
                                       opened->ex);
}

}  // namespace vesk::transport
