// The ClientHello of the REALITY client: one of five browser-shaped profiles
// (cipher suites, extension order and bodies, GREASE, padding), with the
// legacy session id carrying a token sealed under a key only the REALITY
// server can derive. Plain functions over bytes; randomness and the clock
// come from the caller, so that a hello is reproducible in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/random.hpp"
#include "common/stream/transport_error.hpp"
#include "transport/browser_profile.hpp"

namespace vesk::transport {

inline constexpr std::size_t kRealityKeyLen = 32;
inline constexpr std::size_t kRealityShortIdLen = 8;
// Where the 32-byte session id sits in the ClientHello message: 4 header
// bytes, legacy_version, the random and the session id's length byte.
inline constexpr std::size_t kRealitySessionIdOffset = 39;
inline constexpr std::size_t kRealitySessionIdLen = 32;

using RealityKey = std::array<std::uint8_t, kRealityKeyLen>;

// RealityGrease: the GREASE values of one hello (RFC 8701), from five random
// bytes b0-b4: GREASE(b) = 0x0a0a + 0x1010 * (b >> 4).
struct RealityGrease {
  std::uint16_t cipher = 0;
  std::uint16_t group = 0;  // also the GREASE key share's group
  std::uint16_t first_extension = 0;
  std::uint16_t second_extension = 0;
  std::uint16_t version = 0;
};

// reality_grease: cipher b0, group b1, extensions b2 and b3 (the second
// XORed with 0x1010 when b2 and b3 share their high nibble, so that the two
// differ), version b4.
RealityGrease reality_grease(std::span<const std::uint8_t, 5> seed);

// RealityExtension: the kinds of entry a profile's extension list holds.
enum class RealityExtension : std::uint8_t {
  Grease,
  ServerName,
  ExtendedMasterSecret,
  RenegotiationInfo,
  SupportedGroups,
  EcPointFormats,
  SessionTicket,
  Alpn,
  StatusRequest,
  SignatureAlgorithms,
  SignedCertificateTimestamp,
  KeyShare,
  PskKeyExchangeModes,
  SupportedVersions,
  CompressCertificate,
  ApplicationSettings,
  EchGrease,
  DelegatedCredentials,
  RecordSizeLimit,
  Padding,
};

// reality_extension_order: the profile's extension list, permuted when the
// profile shuffles (chrome): Fisher-Yates over the positions that are
// neither GREASE nor padding, which keep their places. Draws from `random`
// only for a shuffling profile.
std::vector<RealityExtension> reality_extension_order(RealityHelloProfile profile,
                                                      common::crypto::RandomSource& random);

// RealityHelloMaterial: the key material of one handshake, drawn in this
// order: the ephemeral X25519 private key (clamped), the client random and
// the five GREASE bytes. Wiped when destroyed.
struct RealityHelloMaterial {
  RealityKey private_key{};
  RealityKey public_key{};
  std::array<std::uint8_t, 32> client_random{};
  std::array<std::uint8_t, 5> grease_seed{};

  RealityHelloMaterial() = default;
  RealityHelloMaterial(const RealityHelloMaterial&) = delete;
  RealityHelloMaterial& operator=(const RealityHelloMaterial&) = delete;
  ~RealityHelloMaterial();
};

// reality_hello_material draws the material from `random`.
void reality_hello_material(RealityHelloMaterial& out, common::crypto::RandomSource& random);

// reality_build_client_hello builds the ClientHello handshake message (type,
// 24-bit length, body) of `profile` with 32 zero bytes as session id:
// legacy_version 0x0303, the client random, the profile's suites (GREASE
// replaced), null compression and the extensions in `order` (from
// reality_extension_order). `alpn` empty offers "h2" and "http/1.1". The
// secp256r1 share of firefox is a throw-away key whose scalar comes from
// `random`; the ECH GREASE extension draws its AEAD, config id, key and
// payload from `random`; both in extension order. Padding brings a hello of
// 256 to 511 bytes (without it) to 512.
// Errors (Config): "SNI is too long" (65533 bytes or more), "ALPN protocol
// id '<id>' is too long" (256 bytes or more), "ALPN protocol list is too
// long", "ClientHello extensions are too long"; (Tls) "Reality TLS: P-256
// key share: <library error>".
std::expected<std::vector<std::uint8_t>, common::TransportError> reality_build_client_hello(
    RealityHelloProfile profile, std::span<const RealityExtension> order, std::string_view server_name,
    std::span<const std::string> alpn, const RealityHelloMaterial& material, common::crypto::RandomSource& random);

// reality_auth_key: HKDF-SHA256 with salt = client random bytes 0-19, IKM =
// the static shared secret (X25519 of the ephemeral key and the server's
// public key) and info "REALITY", 32 bytes.
RealityKey reality_auth_key(std::span<const std::uint8_t, kRealityKeyLen> shared_secret,
                            std::span<const std::uint8_t, 32> client_random);

// reality_seal_session_id writes the sealed session id into `hello` (a
// message from reality_build_client_hello, zero session id in place): the
// plaintext 01 08 01 00, `unix_time` (low 32 bits, big-endian) and the short
// id, sealed with AES-256-GCM under `auth_key`, nonce = client random bytes
// 20-31, additional data = the whole message as it is, into offsets 39-70.
// Errors (Tls): "Reality AES-GCM key: <error>", "Reality session_id seal:
// <error>", "Reality session_id must be exactly 32 bytes".
std::expected<void, common::TransportError> reality_seal_session_id(
    std::span<std::uint8_t> hello, std::span<const std::uint8_t, kRealityKeyLen> auth_key,
    std::span<const std::uint8_t, 32> client_random, std::uint64_t unix_time,
    std::span<const std::uint8_t, kRealityShortIdLen> short_id);

// reality_unix_time: whole seconds since 1970 of `now`. Error (Tls) for a
// time before it: "system clock before UNIX_EPOCH: <reason>".
std::expected<std::uint64_t, common::TransportError> reality_unix_time(std::chrono::system_clock::time_point now);

}  // namespace vesk::transport
