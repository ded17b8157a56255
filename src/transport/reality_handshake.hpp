// The REALITY client handshake: a hand-built TLS 1.3 handshake whose
// ClientHello (reality_hello.hpp) carries a sealed session id, accepting the
// server only on its echo of that session id, an X25519 share, the flight
// EncryptedExtensions -> Certificate -> CertificateVerify -> Finished under
// the handshake keys, a correct Finished and an Ed25519 leaf certificate
// whose signature field is HMAC-SHA512(authentication key, its public key).
// No chain, host name or CertificateVerify signature is checked. The parsers
// and the flight handler are plain functions over bytes; reality_handshake
// drives them over a stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/crypto/random.hpp"
#include "common/stream/proxy_stream.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/browser_profile.hpp"
#include "transport/reality_hello.hpp"
#include "transport/tls13_record.hpp"
#include "transport/tls13_suite.hpp"

namespace vesk::transport {

// Flight bounds: messages before the Finished and transcript bytes.
inline constexpr unsigned kRealityMaxFlightMessages = 32;
inline constexpr std::size_t kRealityMaxTranscript = 65536;

// RealityServerHello: what the handshake needs of the ServerHello.
struct RealityServerHello {
  std::vector<std::uint8_t> session_id;
  std::uint16_t cipher_suite = 0;
  RealityKey key_share{};
};

// reality_server_hello_message checks one plaintext record (5-byte header
// and body) read while waiting for the ServerHello and returns its message,
// or nothing for a ChangeCipherSpec record (skipped). Errors (Tls): "Reality
// TLS: expected handshake record, got <type>", "Reality TLS: unexpected
// plaintext handshake" (a body under 4 bytes or not a ServerHello), "Reality
// TLS: fragmented plaintext ServerHello is not supported" (the record is
// not exactly one whole ServerHello).
std::expected<std::optional<std::span<const std::uint8_t>>, common::TransportError> reality_server_hello_message(
    std::span<const std::uint8_t> record);

// reality_parse_server_hello parses the ServerHello message (header
// included), in this order: "invalid ServerHello" (under 42 bytes or not
// type 2), "truncated ServerHello" (length field), "Reality TLS: server
// selected a non-TLS1.3 legacy version", "Reality TLS: HelloRetryRequest is
// not supported", "Reality TLS: invalid ServerHello compression", a key
// share other than a 32-byte X25519 one ("Reality TLS: server selected
// key-share group 0x<group>"), "Reality TLS: server did not negotiate TLS
// 1.3" (supported_versions 03 04, the last one deciding), "Reality TLS:
// missing X25519 key share". Fields cut short: "TLS parser truncated
// input". Every error is Tls.
std::expected<RealityServerHello, common::TransportError> reality_parse_server_hello(
    std::span<const std::uint8_t> message);

// reality_cipher_suite maps 0x1301-0x1303; others are "Reality TLS:
// unsupported cipher suite 0x<code>".
std::expected<Tls13Suite, common::TransportError> reality_cipher_suite(std::uint16_t code);

// reality_x25519: X25519 of `private_key` and `peer`; an all-zero result is
// "X25519 ECDH failed".
std::expected<RealityKey, common::TransportError> reality_x25519(std::span<const std::uint8_t, kRealityKeyLen> private_key,
                                                                 std::span<const std::uint8_t, kRealityKeyLen> peer);

// ServerFlightGuard: the order and bounds of the server's flight before its
// Finished: EncryptedExtensions first, then one Certificate, then one
// CertificateVerify; at most kRealityMaxFlightMessages messages and a
// transcript of at most kRealityMaxTranscript bytes.
class ServerFlightGuard {
 public:
  // admit counts a message of `type` (8, 11 or 15) and `size` bytes that
  // would join a transcript of `transcript_size` bytes. Errors (Tls):
  // "Reality TLS: server flight exceeded 32 pre-authentication handshake
  // messages", "Reality TLS: server flight transcript exceeded 65536 bytes",
  // "Reality TLS: unexpected EncryptedExtensions in server flight",
  // "... Certificate ...", "... CertificateVerify ...".
  std::expected<void, common::TransportError> admit(std::uint8_t type, std::size_t size, std::size_t transcript_size);
  bool complete() const { return encrypted_extensions_ && certificate_ && certificate_verify_; }

 private:
  unsigned messages_ = 0;
  bool encrypted_extensions_ = false;
  bool certificate_ = false;
  bool certificate_verify_ = false;
};

// RealityServerFlight: the decrypted server flight, fed one record's
// plaintext at a time. No handshake message may span two records.
class RealityServerFlight {
 public:
  // `transcript` holds ClientHello and ServerHello and grows with every
  // message admitted; the Finished is checked under `server_traffic_secret`.
  RealityServerFlight(Tls13Suite suite, const Tls13Secret& server_traffic_secret, std::vector<std::uint8_t>& transcript)
      : suite_(suite), secret_(server_traffic_secret), transcript_(transcript) {}

  // feed handles the plaintext of one handshake record: every whole message
  // in it. Returns true once the server Finished was verified (it is then
  // in the transcript, and bytes after it are dropped). Errors (Tls):
  // "Reality TLS: decrypted empty handshake record" (no whole message, or
  // a message continued from the previous record), the guard's, "Reality
  // TLS: NewSessionTicket before Finished", "Reality TLS: unexpected
  // handshake message <type>", "Reality TLS: incomplete server handshake",
  // "Reality TLS: server Finished verify_data mismatch", "TLS parser
  // truncated input" (a Certificate cut short).
  std::expected<bool, common::TransportError> feed(std::span<const std::uint8_t> plaintext);

  // leaf: the first certificate's DER (empty before a Certificate).
  std::span<const std::uint8_t> leaf() const { return leaf_; }

 private:
  std::expected<bool, common::TransportError> handle(std::span<const std::uint8_t> message);

  Tls13Suite suite_;
  const Tls13Secret& secret_;
  std::vector<std::uint8_t>& transcript_;
  ServerFlightGuard guard_;
  std::vector<std::uint8_t> leaf_;
  bool done_ = false;
};

// DerTlv: one DER element: its tag and contents.
struct DerTlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
};

// der_read_tlv reads one element off the front of `in` (tag byte, length
// byte, and for a length byte with the high bit set 1 to 4 big-endian length
// bytes), or nothing when it is malformed or does not fit; `in` then keeps
// its place.
std::optional<DerTlv> der_read_tlv(std::span<const std::uint8_t>& in);

// reality_leaf_ed25519_key: the Ed25519 public key of an X.509 certificate
// (DER) and its signatureValue bytes after the unused-bits byte, or nothing
// when the certificate is not shaped so.
struct RealityLeafKey {
  std::array<std::uint8_t, 32> public_key{};
  std::span<const std::uint8_t> signature;
};
std::optional<RealityLeafKey> reality_leaf_ed25519_key(std::span<const std::uint8_t> der);

// reality_verify_leaf: the server authentication. Errors (Tls): "Reality
// TLS: missing certificate", "Reality authentication failed: leaf
// certificate is not Ed25519", "Reality authentication failed: certificate
// signature HMAC mismatch" (the signature is not HMAC-SHA512(auth_key,
// public key)).
std::expected<void, common::TransportError> reality_verify_leaf(std::span<const std::uint8_t, kRealityKeyLen> auth_key,
                                                                std::span<const std::uint8_t> der);

// RealityHandshakeParams: what the layer decided.
struct RealityHandshakeParams {
  std::string server_name;
  std::vector<std::string> alpn;
  RealityHelloProfile profile = RealityHelloProfile::Chrome;
  RealityKey server_public_key{};
  std::array<std::uint8_t, kRealityShortIdLen> short_id{};
};

// RealityHandshakeResult: the inner stream and the application keys.
struct RealityHandshakeResult {
  common::BoxedStream stream;
  RealityRecordKeys read_keys;   // server application traffic
  RealityRecordKeys write_keys;  // client application traffic
};

// reality_handshake runs the handshake over `stream`, drawing its key
// material from `random` and stamping the session id with `now`. It sends
// the ClientHello (one record, flushed), reads the ServerHello (the session
// id echo checked before any key is derived), the encrypted flight, checks
// the Finished and the leaf, and sends its Finished (flushed; no
// ChangeCipherSpec). Key material is wiped when it ends. Errors: the texts
// of the building blocks above and of reality_hello.hpp, "Reality TLS: EOF
// while reading ServerHello", "Reality TLS: server did not echo ClientHello
// session_id", "Reality TLS: EOF during encrypted handshake", "Reality TLS:
// expected encrypted record, got <type>", "Reality TLS: server alert",
// "TLS record payload too large", "TLS record too large: <n>", the record
// functions' ("TLS record decrypt: ..."), as Tls; stream failures as Io.
// `random` must outlive the operation; cancelling it destroys `stream`.
boost::asio::awaitable<std::expected<RealityHandshakeResult, common::TransportError>> reality_handshake(
    common::BoxedStream stream, RealityHandshakeParams params, common::crypto::RandomSource& random,
    std::chrono::system_clock::time_point now);

}  // namespace vesk::transport
