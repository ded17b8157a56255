// tls13_client_handshake: the TLS 1.3 client of restls and JLS, assembled
// from the library's primitives rather than its TLS engine, so that the
// caller chooses the client random and session id, sees the raw ServerHello
// and each server record before it is decrypted, and keeps the traffic keys
// for its own record layer. One shape only: a full 1-RTT (EC)DHE handshake;
// no PSK, no early data, no HelloRetryRequest, no client certificate (a
// CertificateRequest is answered with an empty Certificate).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_certificate.hpp"
#include "transport/tls13_client_hello.hpp"
#include "transport/tls13_key_share.hpp"
#include "transport/tls13_record.hpp"
#include "transport/tls13_suite.hpp"

namespace vesk::transport {

using Tls13MaskKey = std::array<std::uint8_t, 32>;

// Tls13ClientParams: everything the caller decides about the handshake.
struct Tls13ClientParams {
  std::string server_name;
  CertificatePolicy policy;
  // The name the certificate must carry: the configured verification name,
  // else the server name. Empty: no name check.
  std::string verify_host;
  // Certificates are only parsed: no chain, no name, no CertificateVerify.
  bool parse_only = false;
  Tls13Random client_random{};
  // When set, the client random is this function of the finished ClientHello
  // message with its random zeroed, and replaces `client_random`.
  std::function<Tls13Random(std::span<const std::uint8_t> hello_with_zero_random)> client_random_from_hello;
  Tls13SessionId session_id{};
  std::vector<std::uint16_t> suites;
  std::vector<std::string> alpn;
  bool session_ticket = false;
  // The three shares, groups 29, 23 and 24 in that order; freed with the
  // handshake.
  std::vector<Tls13KeyShare> key_shares;
  // restls: the key of the mask over the server's first protected record.
  std::optional<Tls13MaskKey> mask_key;
  // When set, sees the raw ServerHello message (header included) once it
  // has parsed, before it is checked against the offer and before any key
  // is derived; an error ends the handshake with it.
  std::function<std::expected<void, common::TransportError>(std::span<const std::uint8_t> server_hello)>
      check_server_hello;
};

// Tls13HandshakeResult: what the caller's record layer continues with.
struct Tls13HandshakeResult {
  Tls13Suite suite;
  Tls13TrafficKeys client_keys;  // client application traffic keys
  Tls13TrafficKeys server_keys;  // server application traffic keys
  Tls13Random server_random;
  // The server's first protected record arrived masked (restls).
  bool server_masked;
  // The sealed client Finished record, exactly as written.
  std::vector<std::uint8_t> client_finished_record;
  // Decrypted handshake bytes that followed the server Finished in its
  // record (the start of post-handshake messages such as NewSessionTicket).
  std::vector<std::uint8_t> leftover;
  // The inner stream, handed back; nothing was read from it past the last
  // whole record.
  common::BoxedStream stream;
};

// tls13_client_handshake runs the handshake over `stream`: ClientHello and
// ChangeCipherSpec (flushed), the ServerHello and its checks against the
// offer ("tls13: server did not echo the session_id", "tls13: server chose
// an unoffered cipher suite 0x<code>", "tls13: unoffered key_share group"),
// the encrypted flight with its bounds, order and CertificateVerify, the
// server Finished, the certificate judgement, the empty Certificate after a
// CertificateRequest and the client Finished (flushed). Errors: the texts of
// the building blocks (tls13_*.hpp) and of the flight loop ("tls13: EOF in
// server flight", "tls13: unexpected record type <n> in server flight",
// "tls13: masked record was not handshake data", "tls13: unexpected early
// application data", "tls13: unexpected mid-flight record", "tls13: server
// flight too large", "tls13: Finished before complete server flight",
// "tls13: unexpected handshake message <n>", "tls13: server Finished
// mismatch") as Tls; stream failures as Io. Nothing is retried and no alert
// is sent. Cancelling the handshake destroys `stream` with it.
boost::asio::awaitable<std::expected<Tls13HandshakeResult, common::TransportError>> tls13_client_handshake(
    common::BoxedStream stream, Tls13ClientParams params);

// tls13_finished_verify_data: HMAC(HKDF-Expand-Label(traffic secret,
// "finished", "", Hash.length), Hash(transcript)) (RFC 8446 4.4.4).
Tls13Secret tls13_finished_verify_data(Tls13Suite suite, std::span<const std::uint8_t> traffic_secret,
                                       std::span<const std::uint8_t> transcript);

// tls13_verify_server_finished compares the server's Finished verify data
// with the expected value in constant time (unequal lengths are unequal);
// "tls13: server Finished mismatch" when they differ.
std::expected<void, common::TransportError> tls13_verify_server_finished(
    Tls13Suite suite, std::span<const std::uint8_t> server_traffic_secret, std::span<const std::uint8_t> transcript,
    std::span<const std::uint8_t> received);

}  // namespace vesk::transport
