/*
 * Turns the raw bytes of one ServerHello into a ServerHelloInfo, and a suite code into a
 * Tls13Suite. The fixed fields are read in wire order through one ByteReader, the extensions
 * through a reader nested in it, and the first failed check ends the parse with its error. No
 * state is kept between calls. The parser returns the suite code as received, so
 * tls13_cipher_suite has to be called on it separately.
 */
#include "transport/tls13_server_hello.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"

namespace vesk::transport {
namespace {

using common::ByteReader;
using common::TransportError;

// Type (1) + length (3) + legacy_version (2) + random (32) + session id
// length (1) + suite (2) + compression (1): the smallest message with every
// fixed field.
constexpr std::size_t kTls13ServerHelloMinServerHello = 42;
constexpr std::uint16_t kTls13ServerHelloLegacyVersion = 0x0303;
constexpr std::uint16_t kTls13ServerHelloExtSupportedVersions = 43;
constexpr std::uint16_t kTls13ServerHelloExtKeyShare = 51;
// status_request, ALPN, signed_certificate_timestamp,
// extended_master_secret, session_ticket, renegotiation_info: TLS 1.2
// ServerHello extensions, which a TLS 1.3 ServerHello must not carry
// (RFC 8446 4.2: they belong to EncryptedExtensions or are gone).
constexpr std::uint16_t kForbiddenExtensions[] = {5, 16, 18, 23, 35, 65281};
// RFC 8446 4.1.3: SHA-256 of "HelloRetryRequest".
constexpr std::array<std::uint8_t, 32> kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

std::unexpected<TransportError> tls13_server_hello_fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }

}  // namespace

TransportError tls13_truncated_input() { return TransportError::tls("tls13: truncated input"); }

std::expected<ServerHelloInfo, TransportError> tls13_parse_server_hello(std::span<const std::uint8_t> message) {
  // The size test comes first, so message[0] is never read from an empty span. It also covers the
  // reads of length, version and random below (1 + 3 + 2 + 32 = 38 of the 42 bytes), which is why
  // their results may be ignored.
  if (message.size() < kTls13ServerHelloMinServerHello || message[0] != 2) return tls13_server_hello_fail("tls13: invalid ServerHello");
  ByteReader r(message.subspan(1));
  std::uint32_t len = 0;
  (void)r.read_u24(len);
  // The length must match exactly: a 42-byte message has to announce 38. Bytes of a following
  // message in the same span are therefore an error too.
  if (r.remaining() != len) return tls13_server_hello_fail("tls13: truncated ServerHello");

  ServerHelloInfo info;
  std::uint16_t legacy_version = 0;
  (void)r.read_u16(legacy_version);
  if (legacy_version != kTls13ServerHelloLegacyVersion) return tls13_server_hello_fail("tls13: non-TLS1.3 legacy version");
  (void)r.copy_bytes(info.server_random);
  if (info.server_random == kHelloRetryRequestRandom) return tls13_server_hello_fail("tls13: HelloRetryRequest is not supported");

  ByteReader session_id;
  std::uint8_t compression = 0;
  // The session id has a variable length, so from here on the minimum size proves nothing and each
  // read is checked. A 42-byte message announcing a 32-byte session id has only 3 bytes left and
  // fails here.
  if (!r.read_u8_prefixed(session_id) || !r.read_u16(info.cipher_suite) || !r.read_u8(compression))
    return std::unexpected(tls13_truncated_input());
  info.session_id.assign(session_id.rest().begin(), session_id.rest().end());
  if (compression != 0) return tls13_server_hello_fail("tls13: SH compression != 0");
  ByteReader extensions;
  // A message of exactly 42 bytes with an empty session id passes everything above and ends here,
  // as no extensions length follows.
  if (!r.read_u16_prefixed(extensions)) return std::unexpected(tls13_truncated_input());

  bool negotiated = false;
  bool have_key_share = false;
  while (!extensions.empty()) {
    std::uint16_t type = 0;
    ByteReader data;
    if (!extensions.read_u16(type) || !extensions.read_u16_prefixed(data))
      return std::unexpected(tls13_truncated_input());
    // Types that are neither in this list nor handled below are skipped without an error.
    if (std::ranges::find(kForbiddenExtensions, type) != std::end(kForbiddenExtensions))
      return tls13_server_hello_fail(fmt::format("tls13: forbidden ServerHello extension {}", type));
    if (type == kTls13ServerHelloExtSupportedVersions) {
      std::uint16_t selected = 0;
      // A malformed body is not reported as truncated: it only leaves negotiated false. The body
      // 03 04 sets it, while 03 03 or a three-byte body clears it again, even after an earlier
      // good one.
      negotiated = data.remaining() == 2 && data.read_u16(selected) && selected == 0x0304;
    } else if (type == kTls13ServerHelloExtKeyShare) {
      ByteReader key;
      if (!data.read_u16(info.key_share_group) || !data.read_u16_prefixed(key))
        return std::unexpected(tls13_truncated_input());
      // assign replaces the bytes of an earlier key share. Neither the group nor the key length is
      // checked here.
      info.key_exchange.assign(key.rest().begin(), key.rest().end());
      have_key_share = true;
    }
  }
  if (!negotiated) return tls13_server_hello_fail("tls13: server did not negotiate TLS 1.3");
  if (!have_key_share) return tls13_server_hello_fail("tls13: missing ServerHello key_share");
  return info;
}

std::expected<Tls13Suite, TransportError> tls13_cipher_suite(std::uint16_t code) {
  // The enumerators equal the codes, yet a switch is used instead of a cast, so that a code such
  // as 0x1304 gives an error and not a Tls13Suite without an enumerator.
  switch (code) {
    case 0x1301: return Tls13Suite::Aes128GcmSha256;
    case 0x1302: return Tls13Suite::Aes256GcmSha384;
    case 0x1303: return Tls13Suite::Chacha20Poly1305Sha256;
    default: return tls13_server_hello_fail(fmt::format("tls13: unsupported cipher suite 0x{:04x}", code));
  }
}

}  // namespace vesk::transport
