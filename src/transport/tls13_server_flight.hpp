// The server's encrypted flight in the hand-built TLS 1.3 client (restls,
// JLS): message reassembly, the admission of EncryptedExtensions,
// Certificate, CertificateRequest and CertificateVerify with their ordering
// rules and size bounds, and the unmasking of a restls server's first
// protected record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/stream/transport_error.hpp"

namespace vesk::transport {

// Flight bounds (all inclusive).
inline constexpr unsigned kTls13MaxFlightMessages = 32;
inline constexpr std::size_t kTls13MaxTranscript = 1 << 20;
inline constexpr std::size_t kTls13MaxReassembly = 1 << 20;

// Handshake message types (RFC 8446 4).
inline constexpr std::uint8_t kTls13NewSessionTicket = 4;
inline constexpr std::uint8_t kTls13EncryptedExtensions = 8;
inline constexpr std::uint8_t kTls13Certificate = 11;
inline constexpr std::uint8_t kTls13CertificateRequest = 13;
inline constexpr std::uint8_t kTls13CertificateVerify = 15;
inline constexpr std::uint8_t kTls13Finished = 20;
inline constexpr std::size_t kTls13HandshakeHeaderLen = 4;

// ServerFlightState: the progress of the server's encrypted flight.
struct ServerFlightState {
  std::vector<std::uint8_t> certificate_request_context;
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, leaf first
  std::vector<std::uint8_t> certificate_verify_signature;
  unsigned messages = 0;
  std::uint16_t certificate_verify_scheme = 0;
  bool seen_encrypted_extensions = false;
  bool seen_certificate = false;
  bool seen_certificate_verify = false;
  bool seen_certificate_request = false;
};

// tls13_next_handshake_message takes the first complete handshake message
// (4-byte header and body) off the front of `buffer`; nothing while the
// buffered bytes do not hold all of it.
std::optional<std::vector<std::uint8_t>> tls13_next_handshake_message(std::vector<std::uint8_t>& buffer);

// tls13_read_server_flight admits one decrypted flight message (`message`,
// header included, of type 8, 11, 13 or 15): counts it, checks the bounds
// and the order, parses what the handshake needs into `state`, and appends
// the message to `transcript`. Errors (Tls): "tls13: server flight exceeded
// message bound" (more than kTls13MaxFlightMessages), "tls13: server flight
// exceeded transcript bound" (the transcript would pass kTls13MaxTranscript),
// "tls13: duplicate EE", "tls13: unexpected Certificate", "restls: unexpected
// CR", "tls13: unexpected CV", "tls13: empty certificate list", "tls13:
// unexpected flight message <type>", "tls13: truncated input".
std::expected<void, common::TransportError> tls13_read_server_flight(ServerFlightState& state,
                                                                     std::vector<std::uint8_t>& transcript,
                                                                     std::span<const std::uint8_t> message);

// restls_unmask_record: a copy of `record` with the restls mask removed, and
// whether the record carried a TLS 1.2 explicit nonce that was masked. The
// mask is the first 16 bytes of BLAKE3 keyed with `mask_key` over
// `server_random`; it covers the first (up to) 16 bytes after the header,
// or, in TLS 1.2 mode, after an all-zero explicit nonce. Records of at most
// 4 bytes come back unchanged.
std::pair<std::vector<std::uint8_t>, bool> restls_unmask_record(std::span<const std::uint8_t> record,
                                                                std::span<const std::uint8_t, 32> mask_key,
                                                                std::span<const std::uint8_t, 32> server_random,
                                                                bool tls12);

}  // namespace vesk::transport
