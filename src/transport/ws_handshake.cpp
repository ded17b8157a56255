/*
 * Writes the client's WebSocket upgrade request as HTTP/1.1 text and checks the head of the
 * server's answer. WsRequest joins the two halves: build_ws_request records the key and the
 * subprotocol value it sent, and check_ws_response holds the answer against both. Neither does
 * I/O, and faults come back as text.
 */
#include "transport/ws_handshake.hpp"

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/bytes/base64.hpp"
#include "common/crypto/digest.hpp"
#include "common/http_chars.hpp"

namespace vesk::transport {
namespace {

// Fixed by RFC 6455 for both sides; with any other value the accept check would refuse conforming
// servers.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Refuses control characters, space and DEL, since a space or line break would split the request
// line. Bytes from 0x80 up pass, and so does an empty string.
bool valid_uri_part(std::string_view s) noexcept {
  for (const unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// wire_name: lower case, except the two names that keep their spelling.
std::string wire_name(std::string_view name) {
  for (const std::string_view kept : {kWsProtocolHeader, std::string_view("Origin")})
    if (common::equals_ignore_ascii_case(name, kept)) return std::string(kept);
  std::string out(name);
  for (char& c : out) c = common::ascii_lower(c);
  return out;
}

// Writes what it is given, so callers check first: the host and the configured headers are tested
// before they get here, and the rest are constants or base64.
void ws_handshake_put_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Compares whole comma-separated elements without regard to case, so "keep-alive, Upgrade" holds
// "upgrade". An empty list counts as one empty element, which an empty token matches.
bool has_token(std::string_view list, std::string_view token) {
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view el = list.substr(0, comma);
    while (!el.empty() && (el.front() == ' ' || el.front() == '\t')) el.remove_prefix(1);
    while (!el.empty() && (el.back() == ' ' || el.back() == '\t')) el.remove_suffix(1);
    if (common::equals_ignore_ascii_case(el, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<WsRequest, std::string> build_ws_request(std::string_view uri, std::string_view host,
                                                       const WsHeaders& extra,
                                                       const std::optional<std::pair<std::string, std::string>>& early,
                                                       const std::array<std::uint8_t, 16>& key16) {
  if (!valid_uri_part(uri)) return std::unexpected("invalid uri character");
  // The authority ends at the first "/", "?" or "#"; a fragment is not sent.
  std::string_view rest = uri.substr(uri.find("://") == std::string_view::npos ? 0 : uri.find("://") + 3);
  const std::size_t path_at = rest.find_first_of("/?#");
  if (rest.substr(0, path_at).empty()) return std::unexpected("invalid authority");
  rest = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  rest = rest.substr(0, rest.find('#'));
  std::string target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  if (!common::http::is_field_value(host)) return std::unexpected("failed to parse header value");

  WsRequest req;
  req.key = common::base64_encode(key16);
  std::string& out = req.bytes;
  out = fmt::format("GET {} HTTP/1.1\r\n", target);
  ws_handshake_put_header(out, "Host", host);
  ws_handshake_put_header(out, "Connection", "Upgrade");
  ws_handshake_put_header(out, "Upgrade", "websocket");
  ws_handshake_put_header(out, "Sec-WebSocket-Version", "13");
  ws_handshake_put_header(out, "Sec-WebSocket-Key", req.key);
  auto add = [&](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
    if (!common::http::is_token(name)) return std::unexpected("invalid HTTP header name");
    if (!common::http::is_field_value(value)) return std::unexpected("failed to parse header value");
    // Only the first such value is recorded for the check of the answer. `extra` is added before
    // `early`, so its entry wins; early data sent under this name counts as a requested
    // subprotocol as well.
    if (!req.requested_protocol && common::equals_ignore_ascii_case(name, kWsProtocolHeader))
      req.requested_protocol = std::string(value);
    ws_handshake_put_header(out, wire_name(name), value);
    return {};
  };
  for (const auto& [name, value] : extra)
    if (auto ok = add(name, value); !ok) return std::unexpected(std::move(ok.error()));
  // Empty early data adds no header at all, and its name is then not checked either.
  if (early && !early->second.empty())
    if (auto ok = add(early->first, early->second); !ok) return std::unexpected(std::move(ok.error()));
  out += "\r\n";
  return req;
}

// Hashes the key's base64 text as sent, not the 16 bytes behind it. The 20-byte digest encodes to
// 28 characters.
std::string ws_accept_value(std::string_view key) {
  std::string text(key);
  text += kGuid;
  const auto digest = common::crypto::sha1(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return common::base64_encode(digest);
}

// Tests run in order and the first one that fails gives the text.
std::expected<void, std::string> check_ws_response(const Http1ResponseHead& head, const WsRequest& request) {
  if (head.status != 101) return std::unexpected(fmt::format("HTTP error: {}", head.status));
  const Http1Header* upgrade = find_header(head, "upgrade");
  if (!upgrade || !common::equals_ignore_ascii_case(upgrade->value, "websocket"))
    return std::unexpected("No \"Upgrade: websocket\" header");
  const Http1Header* connection = find_header(head, "connection");
  if (!connection || !has_token(connection->value, "upgrade"))
    return std::unexpected("No \"Connection: upgrade\" header");
  const Http1Header* accept = find_header(head, "sec-websocket-accept");
  // Compared exactly, because case carries meaning in base64.
  if (!accept || accept->value != ws_accept_value(request.key))
    return std::unexpected("Key mismatch in \"Sec-WebSocket-Accept\" header");
  const Http1Header* protocol = find_header(head, kWsProtocolHeader);
  if (request.requested_protocol) {
    if (!protocol) return std::unexpected("Server sent no subprotocol");
    // The server must pick one element of what was sent: for "chat, v2" it may answer "v2" but not
    // "v3". The test for empty is needed because has_token would match an empty answer to an empty
    // element.
    if (!has_token(*request.requested_protocol, protocol->value) || protocol->value.empty())
      return std::unexpected("Server sent an invalid subprotocol");
  } else if (protocol) {
    return std::unexpected("Server sent a subprotocol but none was requested");
  }
  return {};
}

}  // namespace vesk::transport
