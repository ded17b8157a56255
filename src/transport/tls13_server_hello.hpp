// The ServerHello of the hand-built TLS 1.3 client (restls, JLS): parsed and
// checked on its own; the checks against the offer are the handshake's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/stream/transport_error.hpp"
#include "transport/tls13_suite.hpp"

namespace vesk::transport {

// ServerHelloInfo: what the handshake needs of a ServerHello.
struct ServerHelloInfo {
  std::array<std::uint8_t, 32> server_random{};
  std::vector<std::uint8_t> session_id;
  std::uint16_t cipher_suite = 0;
  std::uint16_t key_share_group = 0;
  std::vector<std::uint8_t> key_exchange;
};

// tls13_parse_server_hello parses `message` (header included), checking in
// this order: more than 41 bytes and type 2 ("tls13: invalid ServerHello");
// the length field ("tls13: truncated ServerHello"); legacy_version 0x0303
// ("tls13: non-TLS1.3 legacy version"); a random other than the
// HelloRetryRequest value ("tls13: HelloRetryRequest is not supported");
// null compression ("tls13: SH compression != 0"); no extension a TLS 1.3
// ServerHello must not carry (5, 16, 18, 23, 35, 65281: "tls13: forbidden
// ServerHello extension <type>"); supported_versions selecting 0x0304, the
// last one deciding ("tls13: server did not negotiate TLS 1.3"); a key share,
// the last one deciding ("tls13: missing ServerHello key_share"). Fields cut
// short are "tls13: truncated input". Every error is Tls.
std::expected<ServerHelloInfo, common::TransportError> tls13_parse_server_hello(std::span<const std::uint8_t> message);

// tls13_cipher_suite maps a ServerHello suite code to its suite; others
// are "tls13: unsupported cipher suite 0x<code, 4 lower-case hex digits>".
std::expected<Tls13Suite, common::TransportError> tls13_cipher_suite(std::uint16_t code);

// tls13_truncated_input: the error of a handshake field cut short.
common::TransportError tls13_truncated_input();

}  // namespace vesk::transport
