// The ClientHello of the hand-built TLS 1.3 client (restls, JLS): a fixed
// extension set whose every byte the caller controls (random, session id,
// suites, ALPN, the session-ticket flag, the three key shares), its plaintext
// record, and the opening write sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_key_share.hpp"

namespace vesk::transport {

inline constexpr std::size_t kTls13RandomLen = 32;
inline constexpr std::size_t kTls13SessionIdLen = 32;
// The ChangeCipherSpec record a middlebox-compatible client sends after its
// ClientHello (RFC 8446 D.4).
inline constexpr std::array<std::uint8_t, 6> kTls13ChangeCipherSpec = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

// The signature schemes offered, in order: ecdsa_secp256r1_sha256,
// rsa_pss_rsae_sha256, rsa_pkcs1_sha256, ecdsa_secp384r1_sha384,
// rsa_pss_rsae_sha384, rsa_pkcs1_sha384, ed25519, rsa_pss_rsae_sha512.
inline constexpr std::array<std::uint16_t, 8> kTls13SignatureSchemes = {0x0403, 0x0804, 0x0401, 0x0503,
                                                                        0x0805, 0x0501, 0x0807, 0x0806};

using Tls13Random = std::array<std::uint8_t, kTls13RandomLen>;
using Tls13SessionId = std::array<std::uint8_t, kTls13SessionIdLen>;

// ClientHelloOffer: the built ClientHello handshake message (type, 24-bit
// length, body), the session id and the suite codes it offers.
struct ClientHelloOffer {
  std::vector<std::uint8_t> message;
  Tls13SessionId session_id{};
  std::vector<std::uint16_t> suites;
};

// kTls13RandomOffset: where the client random sits in the message (after
// the 4-byte header and legacy_version).
inline constexpr std::size_t kTls13RandomOffset = 6;

// tls13_build_client_hello builds the message: legacy_version 0x0303, the
// random, the session id, `suites` in order, compression [null], then the
// extensions 0 server_name, 10 supported_groups (the shares' groups),
// 11 ec_point_formats, 13 signature_algorithms, 16 ALPN (only with `alpn`
// ids), 35 session_ticket (only with `session_ticket`, empty),
// 43 supported_versions (TLS 1.3 only), 45 psk_key_exchange_modes
// (psk_dhe_ke) and 51 key_share, in that order and nothing else: no GREASE,
// no padding, no pre_shared_key. Errors: Config "tls13: SNI too long" (a
// name of 65536 bytes or more), Config "tls13: ALPN id too long" (an id over
// 255 bytes), Tls "tls13: record payload too large" (a message whose lengths
// overflow their fields).
std::expected<ClientHelloOffer, common::TransportError> tls13_build_client_hello(
    std::string_view server_name, std::span<const std::uint8_t, kTls13RandomLen> client_random,
    std::span<const std::uint8_t, kTls13SessionIdLen> session_id, std::span<const std::uint16_t> suites,
    std::span<const std::string> alpn, bool session_ticket, std::span<const Tls13KeyShare> shares);

// tls13_client_hello_record wraps a handshake message in one plaintext
// record 16 03 01 <length>. Error (Tls): "tls13: record payload too large"
// for a message over 65535 bytes.
std::expected<std::vector<std::uint8_t>, common::TransportError> tls13_client_hello_record(
    std::span<const std::uint8_t> message);

// tls13_send_client_hello writes `record` whole, then the ChangeCipherSpec
// record whole, then flushes `stream`. Stream failures are thrown as IoError
// (a write that accepts nothing: WriteZero).
boost::asio::awaitable<void> tls13_send_client_hello(common::ProxyStream& stream,
                                                     std::span<const std::uint8_t> record);

}  // namespace vesk::transport
