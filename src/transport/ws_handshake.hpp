// The WebSocket client handshake's bytes: the upgrade request written by
// hand in its exact form, and the RFC 6455 checks of the answer's head.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http1_head.hpp"

namespace vesk::transport {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The header that carries early data when no other name is configured.
inline constexpr std::string_view kWsProtocolHeader = "Sec-WebSocket-Protocol";

struct WsRequest {
  std::string bytes;                            // the request as sent
  std::string key;                              // Sec-WebSocket-Key
  std::optional<std::string> requested_protocol;  // the Sec-WebSocket-Protocol value sent, if any
};

// build_ws_request: "GET {target} HTTP/1.1", the five handshake headers
// (Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key from
// `key16`), `extra` in order with lower-cased names (Sec-WebSocket-Protocol
// and Origin keep that spelling), then `early` when present. The target is
// the path and query of `uri` ("ws://host/path?query"). Fails with the
// builder's text: "invalid uri character", "invalid HTTP header name",
// "failed to parse header value".
std::expected<WsRequest, std::string> build_ws_request(std::string_view uri, std::string_view host,
                                                       const WsHeaders& extra,
                                                       const std::optional<std::pair<std::string, std::string>>& early,
                                                       const std::array<std::uint8_t, 16>& key16);

// ws_accept_value: base64(SHA-1(key + the RFC 6455 GUID)).
std::string ws_accept_value(std::string_view key);

// check_ws_response: 101, "Upgrade: websocket", "Connection: upgrade", the
// accept value, and the subprotocol ("Server sent no subprotocol", "Server
// sent an invalid subprotocol", "Server sent a subprotocol but none was
// requested"). The fault as text.
std::expected<void, std::string> check_ws_response(const Http1ResponseHead& head, const WsRequest& request);

}  // namespace vesk::transport
