/*
 * Checks the handshake messages a TLS 1.3 server sends after its ServerHello, and separately
 * removes the restls mask from a record. tls13_next_handshake_message cuts whole messages off the
 * front of a byte buffer; tls13_read_server_flight takes one message at a time, enforces its place
 * in the flight and adds it to the transcript. ServerFlightState carries the seen flags, the
 * message count and the extracted fields from call to call, so messages must be passed in the
 * order received.
 */
#include "transport/tls13_server_flight.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "common/crypto/blake3.hpp"
#include "transport/tls13_server_hello.hpp"

namespace vesk::transport {
namespace {

using common::ByteReader;
using common::TransportError;

constexpr std::size_t kMaskLen = 16;
constexpr std::size_t kRecordHeaderLen = 5;
constexpr std::size_t kExplicitNonceLen = 8;

std::unexpected<TransportError> tls13_server_flight_fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }

// Copies the bytes out so that the state does not depend on how long the message buffer lives.
std::vector<std::uint8_t> copy_of(const ByteReader& r) { return {r.rest().begin(), r.rest().end()}; }

// RFC 8446 4.4.2: context, then CertificateEntry list (DER, extensions).
std::expected<void, TransportError> parse_certificate(ServerFlightState& state, ByteReader body) {
  ByteReader context, list;
  // The context is read only to get past it to the list.
  if (!body.read_u8_prefixed(context) || !body.read_u24_prefixed(list)) return std::unexpected(tls13_truncated_input());
  std::vector<std::vector<std::uint8_t>> certificates;
  while (!list.empty()) {
    ByteReader der, extensions;
    // Each entry's extensions are stepped over to reach the next certificate; just the DER bytes
    // are kept.
    if (!list.read_u24_prefixed(der) || !list.read_u16_prefixed(extensions))
      return std::unexpected(tls13_truncated_input());
    certificates.push_back(copy_of(der));
  }
  if (certificates.empty()) return tls13_server_flight_fail("tls13: empty certificate list");
  // Stored only once the whole list has parsed, so a malformed message leaves the state's
  // certificates as they were.
  state.certificates = std::move(certificates);
  return {};
}

// Only splits out the scheme and the signature; no signature check takes place here.
std::expected<void, TransportError> parse_certificate_verify(ServerFlightState& state, ByteReader body) {
  std::uint16_t scheme = 0;
  ByteReader signature;
  if (!body.read_u16(scheme) || !body.read_u16_prefixed(signature)) return std::unexpected(tls13_truncated_input());
  state.certificate_verify_scheme = scheme;
  state.certificate_verify_signature = copy_of(signature);
  return {};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> tls13_next_handshake_message(std::vector<std::uint8_t>& buffer) {
  ByteReader r(buffer);
  std::uint8_t type = 0;
  ByteReader body;
  // An incomplete header or body returns nothing and leaves `buffer` untouched, so the call can be
  // repeated after more bytes are appended.
  if (!r.read_u8(type) || !r.read_u24_prefixed(body)) return std::nullopt;
  // The total includes the message header: 0B 00 00 03 and three body bytes give 7. Whatever
  // follows stays in `buffer` for the next call.
  const auto len = kTls13HandshakeHeaderLen + body.remaining();
  std::vector<std::uint8_t> message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
  return message;
}

std::expected<void, TransportError> tls13_read_server_flight(ServerFlightState& state,
                                                             std::vector<std::uint8_t>& transcript,
                                                             std::span<const std::uint8_t> message) {
  // The count goes up before any other check, so a message refused below is counted too.
  if (++state.messages > kTls13MaxFlightMessages) return tls13_server_flight_fail("tls13: server flight exceeded message bound");
  if (transcript.size() + message.size() > kTls13MaxTranscript)
    return tls13_server_flight_fail("tls13: server flight exceeded transcript bound");
  ByteReader r(message);
  std::uint8_t type = 0;
  ByteReader body;
  if (!r.read_u8(type) || !r.read_u24_prefixed(body)) return std::unexpected(tls13_truncated_input());

  switch (type) {
    case kTls13EncryptedExtensions:
      // The later flags are tested as well, so this message is accepted only at the front of the
      // flight.
      if (state.seen_encrypted_extensions || state.seen_certificate || state.seen_certificate_verify)
        return tls13_server_flight_fail("tls13: duplicate EE");
      state.seen_encrypted_extensions = true;
      break;
    case kTls13Certificate:
      if (!state.seen_encrypted_extensions || state.seen_certificate || state.seen_certificate_verify)
        return tls13_server_flight_fail("tls13: unexpected Certificate");
      if (auto parsed = parse_certificate(state, body); !parsed) return parsed;
      // Set after parsing, so the flag also means that the certificates are filled in.
      state.seen_certificate = true;
      break;
    case kTls13CertificateRequest: {
      // A certificate request is optional, but must fall between EncryptedExtensions and
      // Certificate, and at most once.
      if (!state.seen_encrypted_extensions || state.seen_certificate || state.seen_certificate_verify ||
          state.seen_certificate_request)
        return tls13_server_flight_fail("restls: unexpected CR");
      ByteReader context;
      if (!body.read_u8_prefixed(context)) return std::unexpected(tls13_truncated_input());
      // Kept because a client's own Certificate message has to repeat this context (RFC 8446
      // 4.4.2). The rest of the request is not parsed.
      state.certificate_request_context = copy_of(context);
      state.seen_certificate_request = true;
      break;
    }
    case kTls13CertificateVerify:
      if (!state.seen_certificate || state.seen_certificate_verify) return tls13_server_flight_fail("tls13: unexpected CV");
      if (auto parsed = parse_certificate_verify(state, body); !parsed) return parsed;
      state.seen_certificate_verify = true;
      break;
    // Finished has no case of its own, so passing it here ends in this error.
    default: return tls13_server_flight_fail(fmt::format("tls13: unexpected flight message {}", type));
  }
  // Appended last and with its header, so a refused message never enters the transcript and
  // accepted ones keep their order.
  transcript.insert(transcript.end(), message.begin(), message.end());
  return {};
}

std::pair<std::vector<std::uint8_t>, bool> restls_unmask_record(std::span<const std::uint8_t> record,
                                                                std::span<const std::uint8_t, 32> mask_key,
                                                                std::span<const std::uint8_t, 32> server_random,
                                                                bool tls12) {
  std::vector<std::uint8_t> out(record.begin(), record.end());
  // Too short to hold a header: the bytes come back unchanged.
  if (out.size() < kRecordHeaderLen) return {std::move(out), false};
  std::size_t start = kRecordHeaderLen;
  bool explicit_nonce = false;
  if (tls12) {
    // For TLS 1.2 the result stays true unless the eight bytes after the header are all zero.
    // Zeros move the mask's start from 5 to 13; a record too short for those eight bytes keeps 5
    // and true.
    explicit_nonce = true;
    if (out.size() >= kRecordHeaderLen + kExplicitNonceLen) {
      const auto nonce = std::span(out).subspan(kRecordHeaderLen, kExplicitNonceLen);
      if (std::ranges::all_of(nonce, [](std::uint8_t b) { return b == 0; })) {
        start += kExplicitNonceLen;
        explicit_nonce = false;
      }
    }
  }
  // The mask depends only on the key and the server random, so each record unmasked with the same
  // pair gets the same 16 bytes.
  std::array<std::uint8_t, kMaskLen> mask;
  auto hasher = common::crypto::Blake3::keyed(mask_key);
  hasher.update(server_random);
  hasher.finalize(mask);
  // `start` never exceeds the record's size, so the subtraction cannot wrap. A 20-byte record has
  // 15 bytes unmasked from offset 5, or 7 from offset 13; anything beyond 16 bytes is left as
  // received.
  const std::size_t n = std::min(kMaskLen, out.size() - start);
  for (std::size_t i = 0; i < n; ++i) out[start + i] ^= mask[i];
  return {std::move(out), explicit_nonce};
}

}  // namespace vesk::transport
