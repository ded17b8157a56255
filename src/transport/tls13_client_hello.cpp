/*
 * Serialises a ClientHello from caller-supplied values, wraps it in one plaintext record and sends
 * it followed by ChangeCipherSpec. The builder nests length-prefixed writers, so each enclosing
 * length follows from what its body wrote, and a length that does not fit surfaces when the writer
 * is finished. Message and record are separate steps because the handshake may overwrite the
 * random in the finished message before wrapping it. Nothing here draws random bytes, so equal
 * inputs give equal output.
 */
#include "transport/tls13_client_hello.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>

#include "common/bytes/byte_writer.hpp"
#include "common/stream/stream_io.hpp"

namespace vesk::transport {
namespace {

using common::ByteWriter;
using common::TransportError;

constexpr std::uint8_t kTls13ClientHelloClientHelloType = 1;
// Fixed at the TLS 1.2 value as TLS 1.3 requires; the version really offered is in
// supported_versions.
constexpr std::uint16_t kTls13ClientHelloLegacyVersion = 0x0303;
constexpr std::uint16_t kTls13ClientHelloLegacyRecordVersion = 0x0301;
// Bounds the name's own 16-bit length only. The list around it adds 3 bytes, so a name of 65535
// bytes passes this check but makes a list of 65538, which is reported as an oversized payload
// when the writer is finished.
constexpr std::size_t kTls13ClientHelloMaxServerName = 65535;
constexpr std::size_t kTls13ClientHelloMaxAlpnId = 255;  // RFC 7301 3.1
constexpr std::size_t kTls13ClientHelloMaxRecordPayload = 65535;

// Extension codes (RFC 8446 4.2, RFC 7301, RFC 5077, RFC 8422).
constexpr std::uint16_t kTls13ClientHelloExtServerName = 0;
constexpr std::uint16_t kTls13ClientHelloExtSupportedGroups = 10;
constexpr std::uint16_t kTls13ClientHelloExtEcPointFormats = 11;
constexpr std::uint16_t kTls13ClientHelloExtSignatureAlgorithms = 13;
constexpr std::uint16_t kTls13ClientHelloExtAlpn = 16;
constexpr std::uint16_t kTls13ClientHelloExtSessionTicket = 35;
constexpr std::uint16_t kTls13ClientHelloExtSupportedVersions = 43;
constexpr std::uint16_t kTls13ClientHelloExtPskKeyExchangeModes = 45;
constexpr std::uint16_t kTls13ClientHelloExtKeyShare = 51;

constexpr std::uint8_t kHostName = 0;
constexpr std::uint8_t kPointFormatUncompressed = 0;
constexpr std::uint16_t kTls13Version = 0x0304;
constexpr std::uint8_t kPskDheKe = 1;

// Writes a 2-byte type, a 2-byte length and whatever `body` produces. A body that writes nothing
// still gives a valid 4-byte extension with length 0.
template <typename Body>
void tls13_client_hello_extension(ByteWriter& w, std::uint16_t type, Body&& body) {
  w.put_u16(type);
  w.put_u16_prefixed(std::forward<Body>(body));
}

}  // namespace

std::expected<ClientHelloOffer, TransportError> tls13_build_client_hello(
    std::string_view server_name, std::span<const std::uint8_t, kTls13RandomLen> client_random,
    std::span<const std::uint8_t, kTls13SessionIdLen> session_id, std::span<const std::uint16_t> suites,
    std::span<const std::string> alpn, bool session_ticket, std::span<const Tls13KeyShare> shares) {
  // Both limits are checked before anything is written, so a bad setting is reported as Config and
  // not as a failed encoding.
  if (server_name.size() > kTls13ClientHelloMaxServerName) return std::unexpected(TransportError::config("tls13: SNI too long"));
  for (const auto& id : alpn)
    if (id.size() > kTls13ClientHelloMaxAlpnId) return std::unexpected(TransportError::config("tls13: ALPN id too long"));

  ByteWriter w(512);
  w.put_u8(kTls13ClientHelloClientHelloType);
  w.put_u24_prefixed([&](ByteWriter& body) {
    body.put_u16(kTls13ClientHelloLegacyVersion);
    // Must directly follow the version: 1 type byte, 3 length bytes and 2 version bytes put the
    // random at offset 6, the kTls13RandomOffset where the handshake later patches it.
    body.put_bytes(client_random);
    body.put_u8_prefixed([&](ByteWriter& b) { b.put_bytes(session_id); });
    body.put_u16_prefixed([&](ByteWriter& b) {
      for (const std::uint16_t s : suites) b.put_u16(s);
    });
    body.put_u8_prefixed([](ByteWriter& b) { b.put_u8(0); });  // compression: null only
    body.put_u16_prefixed([&](ByteWriter& ext) {
      // Written even for an empty `server_name`, which then appears as an entry of length 0.
      tls13_client_hello_extension(ext, kTls13ClientHelloExtServerName, [&](ByteWriter& b) {
        b.put_u16_prefixed([&](ByteWriter& list) {
          list.put_u8(kHostName);
          list.put_u16_prefixed([&](ByteWriter& name) { name.put_bytes(server_name); });
        });
      });
      // Taken from the shares, so each group listed here also has a public key in key_share, in
      // the same order.
      tls13_client_hello_extension(ext, kTls13ClientHelloExtSupportedGroups, [&](ByteWriter& b) {
        b.put_u16_prefixed([&](ByteWriter& list) {
          for (const auto& share : shares) list.put_u16(share.group);
        });
      });
      tls13_client_hello_extension(ext, kTls13ClientHelloExtEcPointFormats, [](ByteWriter& b) {
        b.put_u8_prefixed([](ByteWriter& list) { list.put_u8(kPointFormatUncompressed); });
      });
      tls13_client_hello_extension(ext, kTls13ClientHelloExtSignatureAlgorithms, [](ByteWriter& b) {
        b.put_u16_prefixed([](ByteWriter& list) {
          for (const std::uint16_t scheme : kTls13SignatureSchemes) list.put_u16(scheme);
        });
      });
      // Left out when there are no ids, since an ALPN list may not be empty. With "h2" and
      // "http/1.1" the list is 3 + 9 = 12 bytes, the body 14 and the whole extension 18.
      if (!alpn.empty()) {
        tls13_client_hello_extension(ext, kTls13ClientHelloExtAlpn, [&](ByteWriter& b) {
          b.put_u16_prefixed([&](ByteWriter& list) {
            for (const auto& id : alpn) list.put_u8_prefixed([&](ByteWriter& one) { one.put_bytes(id); });
          });
        });
      }
      if (session_ticket) tls13_client_hello_extension(ext, kTls13ClientHelloExtSessionTicket, [](ByteWriter&) {});
      // This one is 00 2b 00 03 02 03 04: type 43, body of 3 bytes, list of 2 bytes, version
      // 0x0304.
      tls13_client_hello_extension(ext, kTls13ClientHelloExtSupportedVersions, [](ByteWriter& b) {
        b.put_u8_prefixed([](ByteWriter& list) { list.put_u16(kTls13Version); });
      });
      tls13_client_hello_extension(ext, kTls13ClientHelloExtPskKeyExchangeModes, [](ByteWriter& b) {
        b.put_u8_prefixed([](ByteWriter& list) { list.put_u8(kPskDheKe); });
      });
      // Each entry is group, key length and key: a 32-byte public key takes 2 + 2 + 32 = 36 bytes
      // of the list.
      tls13_client_hello_extension(ext, kTls13ClientHelloExtKeyShare, [&](ByteWriter& b) {
        b.put_u16_prefixed([&](ByteWriter& list) {
          for (const auto& share : shares) {
            list.put_u16(share.group);
            list.put_u16_prefixed([&](ByteWriter& key) { key.put_bytes(share.public_key); });
          }
        });
      });
    });
  });
  auto message = w.finish();
  if (!message) return std::unexpected(TransportError::tls("tls13: record payload too large"));
  ClientHelloOffer offer;
  offer.message = std::move(*message);
  // Kept with the suites so the handshake can hold the ServerHello against what was actually sent.
  std::copy(session_id.begin(), session_id.end(), offer.session_id.begin());
  offer.suites.assign(suites.begin(), suites.end());
  return offer;
}

std::expected<std::vector<std::uint8_t>, TransportError> tls13_client_hello_record(
    std::span<const std::uint8_t> message) {
  // This check is what lets the writer's result below be dereferenced untested: the payload is
  // known to fit the 16-bit length.
  if (message.size() > kTls13ClientHelloMaxRecordPayload)
    return std::unexpected(TransportError::tls("tls13: record payload too large"));
  // Five header bytes go in front: a 512-byte message becomes 16 03 01 02 00 and then the message.
  ByteWriter w(5 + message.size());
  w.put_u8(22);  // handshake
  w.put_u16(kTls13ClientHelloLegacyRecordVersion);
  w.put_u16_prefixed([&](ByteWriter& b) { b.put_bytes(message); });
  return *w.finish();
}

boost::asio::awaitable<void> tls13_send_client_hello(common::ProxyStream& stream,
                                                     std::span<const std::uint8_t> record) {
  // The coroutine holds only a view, so the caller must keep `record` alive until it completes.
  co_await common::write_all(stream, boost::asio::buffer(record.data(), record.size()));
  co_await common::write_all(stream, boost::asio::buffer(kTls13ChangeCipherSpec));
  // One flush after both writes; without it a buffering stream could hold the hello back while the
  // client waits for an answer.
  co_await stream.flush();
}

}  // namespace vesk::transport
