// The TLS 1.2 side of the restls client: the four ECDHE-GCM suites it
// offers, the PRF, AES-GCM record protection (RFC 5288), its ClientHello and
// the server flight up to ServerHelloDone. Plain functions over byte spans;
// the handshake (restls_handshake.cpp) does the I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/crypto/aead.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/tls13_certificate.hpp"
#include "transport/tls13_client_hello.hpp"
#include "transport/tls13_key_share.hpp"

namespace vesk::transport {

// The suites offered, in offer order.
enum class Tls12Suite : std::uint16_t {
  EcdheRsaAes128GcmSha256 = 0xC02F,
  EcdheEcdsaAes128GcmSha256 = 0xC02B,
  EcdheRsaAes256GcmSha384 = 0xC030,
  EcdheEcdsaAes256GcmSha384 = 0xC02C,
};
inline constexpr std::array<std::uint16_t, 4> kTls12Suites = {0xC02F, 0xC02B, 0xC030, 0xC02C};

std::optional<Tls12Suite> tls12_suite_from_code(std::uint16_t code);
// AES-128 suites: 16-byte keys and SHA-256; AES-256: 32 and SHA-384.
bool tls12_suite_is_sha384(Tls12Suite suite);
std::size_t tls12_key_len(Tls12Suite suite);

inline constexpr std::size_t kTls12IvLen = 4;
inline constexpr std::size_t kTls12ExplicitNonceLen = 8;
inline constexpr std::size_t kTls12TagLen = 16;
// The size of a sealed record beyond its data: header, nonce, tag.
inline constexpr std::size_t kTls12RecordOverhead = 5 + kTls12ExplicitNonceLen + kTls12TagLen;

enum class Tls12PrfHash : std::uint8_t { Sha256, Sha384 };

// tls12_prf: P_hash of RFC 5246 5 over HMAC-SHA256 or HMAC-SHA384, with
// `label` ‖ `seed` as its seed, cut to `out_len` bytes.
std::vector<std::uint8_t> tls12_prf(Tls12PrfHash hash, std::span<const std::uint8_t> secret, std::string_view label,
                                    std::span<const std::uint8_t> seed, std::size_t out_len);

// tls12_transcript_hash: SHA-256 or SHA-384 of `transcript`, by suite.
std::vector<std::uint8_t> tls12_transcript_hash(Tls12Suite suite, std::span<const std::uint8_t> transcript);

// Tls12RecordKeys: one direction of TLS 1.2 record protection. The sequence
// number goes into the additional data and advances after each successful
// seal or open; the nonce counter is the explicit nonce of sealed records
// and advances at every seal. Move-only; the AEAD schedule is wiped with it.
struct Tls12RecordKeys {
  Tls12Suite suite;
  common::crypto::Aead aead;
  std::array<std::uint8_t, kTls12IvLen> iv{};
  std::uint64_t sequence = 0;
  std::uint64_t nonce_counter = 0;
};

// tls12_record_keys keys one direction; `key` must be tls12_key_len bytes
// (std::invalid_argument otherwise).
Tls12RecordKeys tls12_record_keys(Tls12Suite suite, std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t, kTls12IvLen> iv);

// tls12_seal_record_into seals `data` as one record of `content_type` into
// `out`, which must be exactly kTls12RecordOverhead + data.size() bytes.
// Error (Tls): "restls12 seal: <reason>".
std::expected<void, common::TransportError> tls12_seal_record_into(Tls12RecordKeys& keys, std::uint8_t content_type,
                                                                   std::span<const std::uint8_t> data,
                                                                   std::span<std::uint8_t> out);
// tls12_seal_record: as tls12_seal_record_into, returning the record.
std::expected<std::vector<std::uint8_t>, common::TransportError> tls12_seal_record(
    Tls12RecordKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data);

// tls12_open_record authenticates and decrypts a whole record, taking the
// explicit nonce and version bytes as received. Errors (Tls): "restls12:
// short record" (under 29 bytes), "restls12: record length mismatch",
// "restls12 open: <reason>" (the sequence number then stays).
std::expected<std::vector<std::uint8_t>, common::TransportError> tls12_open_record(
    Tls12RecordKeys& keys, std::span<const std::uint8_t> record);

// tls12_plain_record: handshake record 0x16, `version`, length, `message`.
// Error (Tls): "restls12: record too large" for 65536 bytes or more.
std::expected<std::vector<std::uint8_t>, common::TransportError> tls12_plain_record(
    std::span<const std::uint8_t> message, std::uint16_t version);

// tls12_build_client_hello: the ClientHello message (type, 24-bit length,
// body) offering kTls12Suites and the extensions server_name,
// status_request, supported_groups (29, 23, 24), ec_point_formats,
// signature_algorithms, renegotiation_info, ALPN ("h2", "http/1.1"),
// signed_certificate_timestamp, session_ticket and extended_master_secret,
// in that order. Error: Config "tls13: SNI too long".
std::expected<std::vector<std::uint8_t>, common::TransportError> tls12_build_client_hello(
    std::string_view server_name, std::span<const std::uint8_t, kTls13RandomLen> client_random,
    std::span<const std::uint8_t, kTls13SessionIdLen> session_id);

// Tls12FlightState: what the server flight has shown so far.
struct Tls12FlightState {
  bool server_hello = false;
  std::uint16_t suite = 0;
  Tls13Random server_random{};
  bool extended_master_secret = false;
  std::vector<std::vector<std::uint8_t>> certificates;  // DER, leaf first
  bool server_key_exchange = false;
  std::uint16_t named_curve = 0;
  std::vector<std::uint8_t> server_point;
  std::uint16_t signature_scheme = 0;
  std::vector<std::uint8_t> signature;
  // client random ‖ server random ‖ the ServerKeyExchange parameters.
  std::vector<std::uint8_t> signed_content;
  bool certificate_request = false;
  bool certificate_status = false;
  bool server_hello_done = false;
};

// Bounds of the flight buffer and of the transcript.
inline constexpr std::size_t kTls12MaxFlight = 1 << 20;
inline constexpr std::size_t kTls12MaxTranscript = 1 << 20;

// tls12_append_transcript appends `message`; "restls12: oversized server
// transcript" when the transcript would pass kTls12MaxTranscript.
std::expected<void, common::TransportError> tls12_append_transcript(std::vector<std::uint8_t>& transcript,
                                                                   std::span<const std::uint8_t> message);

// tls12_handle_flight_message takes one whole server handshake message
// (type, 24-bit length, body) in flight order, checks its place, parses what
// the handshake needs into `state` and appends it to `transcript`. Errors
// (Tls): the "restls12: ..." texts of ServerHello, Certificate,
// CertificateStatus, ServerKeyExchange, CertificateRequest, ServerHelloDone,
// NewSessionTicket and of unknown messages, "restls12: truncated",
// "restls12: parser overflow", and tls12_append_transcript's.
std::expected<void, common::TransportError> tls12_handle_flight_message(
    Tls12FlightState& state, std::vector<std::uint8_t>& transcript,
    std::span<const std::uint8_t, kTls13RandomLen> client_random, std::span<const std::uint8_t> message);

// tls12_check_flight runs the checks after ServerHelloDone, in order: the
// suite ("restls12: unsupported cipher 0x<code>"), the certificates under
// `policy` and `host`, the ServerKeyExchange scheme ("restls12: unoffered
// SKE scheme 0x<code>") and signature, and the curve ("restls12: server
// chose unoffered curve"). Returns the suite and the index of the share of
// the chosen curve.
std::expected<std::pair<Tls12Suite, std::size_t>, common::TransportError> tls12_check_flight(
    const Tls12FlightState& state, const CertificatePolicy& policy, std::string_view host,
    std::span<const Tls13KeyShare> shares);

}  // namespace vesk::transport
