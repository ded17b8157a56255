/*
 * Supplies the client's TLS 1.2 building blocks: the ClientHello, the walk through the server's
 * flight, the PRF, and sealing and opening of AES-GCM records. Server messages go one at a time
 * through tls12_handle_flight_message, which checks their order, parses them into a
 * Tls12FlightState and adds them to the transcript. tls12_check_flight then judges the collected
 * state, so it belongs after ServerHelloDone; until it succeeds, the parsed values are
 * unauthenticated. Tls12RecordKeys carries its own counters, so records have to be sealed and
 * opened in wire order.
 */
#include "transport/restls_tls12.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls13_signature.hpp"

namespace vesk::transport {
namespace {

using common::ByteReader;
using common::ByteWriter;
using common::TransportError;

template <class T = void>
using Tls12Result = std::expected<T, TransportError>;

std::unexpected<TransportError> restls_tls12_fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }

std::unexpected<TransportError> read_failure(common::ReadError e) {
  return restls_tls12_fail(e == common::ReadError::Truncated ? "restls12: truncated" : "restls12: parser overflow");
}

constexpr std::uint8_t kHandshakeType = 22;
// Handshake message types (RFC 5246 7.4, RFC 6066 8).
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kRestlsTls12NewSessionTicket = 4;
constexpr std::uint8_t kRestlsTls12Certificate = 11;
constexpr std::uint8_t kServerKeyExchange = 12;
constexpr std::uint8_t kCertificateRequest = 13;
constexpr std::uint8_t kServerHelloDone = 14;
constexpr std::uint8_t kCertificateStatus = 22;
constexpr std::uint8_t kNamedCurve = 3;
constexpr std::uint16_t kRestlsTls12ExtExtendedMasterSecret = 23;
// 4 header bytes, 2 version, 32 random, 1 session id length, 2 suite and 1 compression: a
// ServerHello with an empty session id and no extensions.
constexpr std::size_t kRestlsTls12MinServerHello = 42;

// The two-byte length is taken from whatever body writes, so a callback that writes nothing gives
// a well-formed empty extension, as session_ticket uses below.
template <typename Body>
void extension(ByteWriter& w, std::uint16_t type, Body&& body) {
  w.put_u16(type);
  w.put_u16_prefixed(std::forward<Body>(body));
}

void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// Additional data: sequence ‖ type ‖ version ‖ length.
std::array<std::uint8_t, 13> additional_data(std::uint64_t seq, std::uint8_t type, std::uint8_t v0, std::uint8_t v1,
                                             std::size_t len) {
  // len is the plaintext length, without the explicit nonce and the tag. Sealing and opening have
  // to agree on this, or authentication fails.
  std::array<std::uint8_t, 13> ad{};
  put_be64(ad.data(), seq);
  ad[8] = type;
  ad[9] = v0;
  ad[10] = v1;
  ad[11] = static_cast<std::uint8_t>(len >> 8);
  ad[12] = static_cast<std::uint8_t>(len);
  return ad;
}

// Takes the whole message with its 4-byte header, where the other parsers take only the body.
// server_hello is set last, so a failed parse does not count as a ServerHello seen. The suite is
// stored as received and judged later by tls12_check_flight.
Tls12Result<> parse_server_hello(Tls12FlightState& state, std::span<const std::uint8_t> message) {
  if (message.size() < kRestlsTls12MinServerHello || message[0] != kServerHello) return restls_tls12_fail("restls12: invalid ServerHello");
  const std::size_t declared = (std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3];
  // The declared length has to match exactly, with no bytes left over: a 42-byte message must
  // declare 38.
  if (message.size() != 4 + declared) return restls_tls12_fail("restls12: truncated ServerHello");
  ByteReader r(message.subspan(4));
  std::uint16_t version = 0;
  if (auto ok = r.read_u16(version); !ok) return read_failure(ok.error());
  if (version != 0x0303) return restls_tls12_fail("restls12: not a TLS 1.2 server");
  ByteReader session_id;
  std::uint8_t compression = 0;
  if (auto ok = r.copy_bytes(state.server_random); !ok) return read_failure(ok.error());
  if (auto ok = r.read_u8_prefixed(session_id); !ok) return read_failure(ok.error());
  if (auto ok = r.read_u16(state.suite); !ok) return read_failure(ok.error());
  if (auto ok = r.read_u8(compression); !ok) return read_failure(ok.error());
  if (compression != 0) return restls_tls12_fail("restls12: compression negotiated");
  // TLS 1.2 lets a server leave the extension block out altogether, so running out of bytes here
  // is not an error.
  if (!r.empty()) {
    ByteReader extensions;
    if (auto ok = r.read_u16_prefixed(extensions); !ok) return read_failure(ok.error());
    while (!extensions.empty()) {
      std::uint16_t type = 0;
      ByteReader data;
      if (auto ok = extensions.read_u16(type); !ok) return read_failure(ok.error());
      if (auto ok = extensions.read_u16_prefixed(data); !ok) return read_failure(ok.error());
      // Other extensions are stepped over by their length. This one has to be remembered because
      // agreeing to it changes the master secret derivation: the transcript hash replaces the two
      // randoms as the seed.
      if (type == kRestlsTls12ExtExtendedMasterSecret) state.extended_master_secret = true;
    }
  }
  state.server_hello = true;
  return {};
}

Tls12Result<> parse_certificate(Tls12FlightState& state, ByteReader body) {
  ByteReader list;
  if (auto ok = body.read_u24_prefixed(list); !ok) return read_failure(ok.error());
  // Collected locally and moved into the state at the end, so a list that breaks off halfway
  // leaves the state without certificates.
  std::vector<std::vector<std::uint8_t>> certificates;
  while (!list.empty()) {
    ByteReader cert;
    if (auto ok = list.read_u24_prefixed(cert); !ok) return read_failure(ok.error());
    const auto der = cert.rest();
    certificates.emplace_back(der.begin(), der.end());
  }
  // A non-empty certificates vector doubles as the "Certificate seen" flag in
  // tls12_handle_flight_message, and tls12_check_flight reads element 0, so an empty list has to
  // fail here.
  if (certificates.empty()) return restls_tls12_fail("restls12: empty certificate list");
  state.certificates = std::move(certificates);
  return {};
}

// Relies on server_random already being filled in, which the order checks in
// tls12_handle_flight_message ensure. The signature is only stored here; tls12_check_flight
// verifies it.
Tls12Result<> parse_server_key_exchange(Tls12FlightState& state, std::span<const std::uint8_t, kTls13RandomLen> client_random,
                                   ByteReader body) {
  const auto params_start = body.rest();
  std::uint8_t curve_type = 0;
  if (auto ok = body.read_u8(curve_type); !ok) return read_failure(ok.error());
  if (curve_type != kNamedCurve) return restls_tls12_fail("restls12: non-ECDHE key exchange");
  ByteReader point;
  if (auto ok = body.read_u16(state.named_curve); !ok) return read_failure(ok.error());
  if (auto ok = body.read_u8_prefixed(point); !ok) return read_failure(ok.error());
  // The signature covers the parameters byte for byte as received, so they are cut out by how much
  // the reader has consumed: for a 32-byte X25519 point, 1 + 2 + 1 + 32 = 36 bytes. This has to
  // come before the scheme and signature are read, or those would be counted in.
  const auto params = params_start.first(params_start.size() - body.remaining());
  ByteReader signature;
  if (auto ok = body.read_u16(state.signature_scheme); !ok) return read_failure(ok.error());
  if (auto ok = body.read_u16_prefixed(signature); !ok) return read_failure(ok.error());
  state.server_point.assign(point.rest().begin(), point.rest().end());
  state.signature.assign(signature.rest().begin(), signature.rest().end());
  // TLS 1.2 signs client random, server random and parameters in this order; with the 36 bytes
  // above that makes 32 + 32 + 36 = 100. The randoms tie the signature to this one handshake.
  state.signed_content.clear();
  state.signed_content.insert(state.signed_content.end(), client_random.begin(), client_random.end());
  state.signed_content.insert(state.signed_content.end(), state.server_random.begin(), state.server_random.end());
  state.signed_content.insert(state.signed_content.end(), params.begin(), params.end());
  state.server_key_exchange = true;
  return {};
}

}  // namespace

std::optional<Tls12Suite> tls12_suite_from_code(std::uint16_t code) {
  // Membership is tested before the cast, so a code outside the table that the ClientHello offers
  // never becomes a Tls12Suite.
  if (std::ranges::find(kTls12Suites, code) == kTls12Suites.end()) return std::nullopt;
  return static_cast<Tls12Suite>(code);
}

bool tls12_suite_is_sha384(Tls12Suite suite) {
  return suite == Tls12Suite::EcdheRsaAes256GcmSha384 || suite == Tls12Suite::EcdheEcdsaAes256GcmSha384;
}

std::size_t tls12_key_len(Tls12Suite suite) { return tls12_suite_is_sha384(suite) ? 32 : 16; }

// The TLS 1.2 PRF: the output is a run of HMAC(secret, A(i) ‖ label ‖ seed) blocks, where A(i) is
// HMAC(secret, A(i-1)). The hash is the caller's choice and has to fit the suite. An HMAC failure
// throws, as it does not depend on what the peer sent.
std::vector<std::uint8_t> tls12_prf(Tls12PrfHash hash, std::span<const std::uint8_t> secret, std::string_view label,
                                    std::span<const std::uint8_t> seed, std::size_t out_len) {
  const EVP_MD* md = hash == Tls12PrfHash::Sha384 ? EVP_sha384() : EVP_sha256();
  bssl::ScopedHMAC_CTX ctx;
  std::uint8_t a[EVP_MAX_MD_SIZE];
  std::uint8_t block[EVP_MAX_MD_SIZE];
  unsigned a_len = 0;
  const auto* label_bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  // A(1) = HMAC(secret, label ‖ seed)
  if (!HMAC_Init_ex(ctx.get(), secret.data(), secret.size(), md, nullptr) ||
      !HMAC_Update(ctx.get(), label_bytes, label.size()) || !HMAC_Update(ctx.get(), seed.data(), seed.size()) ||
      !HMAC_Final(ctx.get(), a, &a_len))
    throw std::runtime_error("restls12: HMAC failed");
  std::vector<std::uint8_t> out;
  out.reserve(out_len);
  while (out.size() < out_len) {
    unsigned block_len = 0;
    // A null key and digest make HMAC_Init_ex restart with the key set up above, so the secret is
    // processed only once.
    if (!HMAC_Init_ex(ctx.get(), nullptr, 0, nullptr, nullptr) || !HMAC_Update(ctx.get(), a, a_len) ||
        !HMAC_Update(ctx.get(), label_bytes, label.size()) || !HMAC_Update(ctx.get(), seed.data(), seed.size()) ||
        !HMAC_Final(ctx.get(), block, &block_len))
      throw std::runtime_error("restls12: HMAC failed");
    // The last block is cut to what is still wanted: 48 bytes with SHA-256 take 32 from the first
    // round and 16 from the second.
    out.insert(out.end(), block, block + std::min<std::size_t>(block_len, out_len - out.size()));
    // Steps a on to the next A(i). This has to follow the output block, which still needs the
    // current value.
    if (!HMAC_Init_ex(ctx.get(), nullptr, 0, nullptr, nullptr) || !HMAC_Update(ctx.get(), a, a_len) ||
        !HMAC_Final(ctx.get(), a, &a_len))
      throw std::runtime_error("restls12: HMAC failed");
  }
  // Both buffers hold values derived from the secret, so they are wiped before the stack space is
  // reused; the caller is responsible for the returned copy.
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

std::vector<std::uint8_t> tls12_transcript_hash(Tls12Suite suite, std::span<const std::uint8_t> transcript) {
  // The TLS 1.3 suite serves only to choose between SHA-384 and SHA-256; nothing else about TLS
  // 1.3 enters the result.
  const auto digest = tls13_hash(
      tls12_suite_is_sha384(suite) ? Tls13Suite::Aes256GcmSha384 : Tls13Suite::Aes128GcmSha256, transcript);
  return {digest.bytes().begin(), digest.bytes().end()};
}

Tls12RecordKeys tls12_record_keys(Tls12Suite suite, std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t, kTls12IvLen> iv) {
  // A wrong key length is a mistake in the calling code, not something a peer can cause, so it
  // throws instead of returning a TransportError.
  if (key.size() != tls12_key_len(suite)) throw std::invalid_argument("tls12_record_keys: key length");
  auto aead = common::crypto::Aead::create(
      tls12_suite_is_sha384(suite) ? common::crypto::AeadKind::Aes256Gcm : common::crypto::AeadKind::Aes128Gcm, key);
  if (!aead) throw std::invalid_argument("tls12_record_keys: key length");
  Tls12RecordKeys keys{suite, std::move(*aead)};
  std::ranges::copy(iv, keys.iv.begin());
  return keys;
}

// Writes header, explicit nonce, ciphertext and tag into a buffer the caller has sized exactly,
// encrypting in place. With an 8-byte nonce and a 16-byte tag, 100 bytes of data declare a payload
// of 124 and fill 129 bytes.
std::expected<void, TransportError> tls12_seal_record_into(Tls12RecordKeys& keys, std::uint8_t content_type,
                                                           std::span<const std::uint8_t> data,
                                                           std::span<std::uint8_t> out) {
  if (out.size() != kTls12RecordOverhead + data.size())
    throw std::length_error("tls12_seal_record_into: output size");
  const std::size_t payload = kTls12ExplicitNonceLen + data.size() + kTls12TagLen;
  // The length field has 16 bits. Checking before the counters move means a refused record uses up
  // neither a nonce nor a sequence number.
  if (payload > 0xFFFF) return restls_tls12_fail("restls12 seal: record too large");
  out[0] = content_type;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(payload >> 8);
  out[4] = static_cast<std::uint8_t>(payload);
  std::array<std::uint8_t, 12> nonce{};
  std::ranges::copy(keys.iv, nonce.begin());
  put_be64(nonce.data() + kTls12IvLen, keys.nonce_counter);
  // Advanced before sealing, so a nonce is not used again even if the seal fails; repeating one
  // under the same key breaks AES-GCM. The sequence number moves only on success. The two may
  // drift apart because the nonce travels in the record while the sequence is implied.
  ++keys.nonce_counter;
  std::copy(nonce.begin() + kTls12IvLen, nonce.end(), out.begin() + 5);
  auto body = out.subspan(5 + kTls12ExplicitNonceLen);
  // The data is copied to the front of body, and the bytes left behind it are the space for the
  // tag.
  std::ranges::copy(data, body.begin());
  const auto ad = additional_data(keys.sequence, content_type, 0x03, 0x03, data.size());
  if (!keys.aead.seal(nonce, ad, body)) return restls_tls12_fail("restls12 seal: cipher failure");
  ++keys.sequence;
  return {};
}

std::expected<std::vector<std::uint8_t>, TransportError> tls12_seal_record(Tls12RecordKeys& keys,
                                                                            std::uint8_t content_type,
                                                                            std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(kTls12RecordOverhead + data.size());
  if (auto sealed = tls12_seal_record_into(keys, content_type, data, out); !sealed)
    return std::unexpected(std::move(sealed.error()));
  return out;
}

// Returns the plaintext in a new vector and leaves the input record untouched. The explicit nonce
// is read from the record, while the sequence number comes from keys, so a dropped, repeated or
// reordered record fails authentication.
std::expected<std::vector<std::uint8_t>, TransportError> tls12_open_record(Tls12RecordKeys& keys,
                                                                            std::span<const std::uint8_t> record) {
  if (record.size() < kTls12RecordOverhead) return restls_tls12_fail("restls12: short record");
  const std::size_t declared = (std::size_t{record[3]} << 8) | record[4];
  if (declared != record.size() - 5) return restls_tls12_fail("restls12: record length mismatch");
  std::array<std::uint8_t, 12> nonce{};
  std::ranges::copy(keys.iv, nonce.begin());
  std::copy_n(record.begin() + 5, kTls12ExplicitNonceLen, nonce.begin() + kTls12IvLen);
  // Cannot wrap: the size check above ensures that declared covers at least the nonce and the tag.
  // A 129-byte record declares 124 and leaves 100 bytes of data.
  const std::size_t data_len = declared - kTls12ExplicitNonceLen - kTls12TagLen;
  // Type and version are taken from the record as received, so a changed header byte makes the
  // open below fail.
  const auto ad = additional_data(keys.sequence, record[0], record[1], record[2], data_len);
  std::vector<std::uint8_t> body(record.begin() + 5 + kTls12ExplicitNonceLen, record.end());
  if (!keys.aead.open(nonce, ad, body)) return restls_tls12_fail("restls12 open: authentication failed");
  body.resize(data_len);
  // Reached only after authentication succeeded, so a rejected record does not shift the sequence
  // number expected next.
  ++keys.sequence;
  return body;
}

std::expected<std::vector<std::uint8_t>, TransportError> tls12_plain_record(std::span<const std::uint8_t> message,
                                                                             std::uint16_t version) {
  // This bound is what lets the result of finish() be dereferenced unchecked below: the message
  // always fits its 16-bit length.
  if (message.size() > 0xFFFF) return restls_tls12_fail("restls12: record too large");
  ByteWriter w(5 + message.size());
  w.put_u8(kHandshakeType);
  w.put_u16(version);
  w.put_u16_prefixed([&](ByteWriter& b) { b.put_bytes(message); });
  return *w.finish();
}

// Returns the bare handshake message; tls12_plain_record can add the record header. Suites and
// signature schemes come from the same tables the server's answer is checked against, so a change
// to a table alters the offer and the check together.
std::expected<std::vector<std::uint8_t>, TransportError> tls12_build_client_hello(
    std::string_view server_name, std::span<const std::uint8_t, kTls13RandomLen> client_random,
    std::span<const std::uint8_t, kTls13SessionIdLen> session_id) {
  if (server_name.size() > 0xFFFF) return std::unexpected(TransportError::config("tls13: SNI too long"));
  ByteWriter w(512);
  w.put_u8(1);  // ClientHello
  w.put_u24_prefixed([&](ByteWriter& body) {
    body.put_u16(0x0303);
    body.put_bytes(client_random);
    body.put_u8_prefixed([&](ByteWriter& b) { b.put_bytes(session_id); });
    body.put_u16_prefixed([](ByteWriter& b) {
      for (const std::uint16_t s : kTls12Suites) b.put_u16(s);
    });
    body.put_u8_prefixed([](ByteWriter& b) { b.put_u8(0); });
    body.put_u16_prefixed([&](ByteWriter& ext) {
      extension(ext, 0, [&](ByteWriter& b) {  // server_name
        b.put_u16_prefixed([&](ByteWriter& list) {
          list.put_u8(0);  // host_name
          list.put_u16_prefixed([&](ByteWriter& name) { name.put_bytes(server_name); });
        });
      });
      // Offering this is what allows the server to send a CertificateStatus message, so the flight
      // handler has to accept one.
      extension(ext, 5, [](ByteWriter& b) {  // status_request: OCSP, no ids, no extensions
        b.put_u8(1);
        b.put_u32(0);
      });
      extension(ext, 10, [](ByteWriter& b) {  // supported_groups
        b.put_u16_prefixed([](ByteWriter& list) {
          // tls12_check_flight needs a key share for whichever group the server picks. A group
          // listed here without an entry in the shares passed there ends the handshake if the
          // server chooses it.
          for (const std::uint16_t g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) list.put_u16(g);
        });
      });
      extension(ext, 11, [](ByteWriter& b) {  // ec_point_formats: uncompressed
        b.put_u8_prefixed([](ByteWriter& list) { list.put_u8(0); });
      });
      extension(ext, 13, [](ByteWriter& b) {  // signature_algorithms
        b.put_u16_prefixed([](ByteWriter& list) {
          for (const std::uint16_t scheme : kTls13SignatureSchemes) list.put_u16(scheme);
        });
      });
      extension(ext, 65281, [](ByteWriter& b) { b.put_u8(0); });  // renegotiation_info, empty
      extension(ext, 16, [](ByteWriter& b) {                      // ALPN
        b.put_u16_prefixed([](ByteWriter& list) {
          for (const std::string_view id : {"h2", "http/1.1"})
            list.put_u8_prefixed([&](ByteWriter& one) { one.put_bytes(id); });
        });
      });
      extension(ext, 18, [](ByteWriter&) {});  // signed_certificate_timestamp
      extension(ext, 35, [](ByteWriter&) {});  // session_ticket
      // Offered with an empty body; parse_server_hello records whether the server echoed it.
      extension(ext, kRestlsTls12ExtExtendedMasterSecret, [](ByteWriter&) {});
    });
  });
  auto message = w.finish();
  // A name that passes the length check at the top can still be too long for the lengths around
  // it: 65535 bytes plus 3 bytes of type and length make a list of 65538, more than 16 bits can
  // hold.
  if (!message) return restls_tls12_fail("restls12: record too large");
  return std::move(*message);
}

std::expected<void, TransportError> tls12_append_transcript(std::vector<std::uint8_t>& transcript,
                                                           std::span<const std::uint8_t> message) {
  // Checked before inserting, so a refused message leaves the transcript as it was and a server
  // cannot make it grow without limit.
  if (transcript.size() + message.size() > kTls12MaxTranscript) return restls_tls12_fail("restls12: oversized server transcript");
  transcript.insert(transcript.end(), message.begin(), message.end());
  return {};
}

// Expects exactly one complete handshake message with its header. The flags in s act as a state
// machine: ServerHello, Certificate, optional CertificateStatus, ServerKeyExchange, optional
// CertificateRequest, ServerHelloDone. An error ends the handshake, since the state may already be
// partly filled.
std::expected<void, TransportError> tls12_handle_flight_message(
    Tls12FlightState& s, std::vector<std::uint8_t>& transcript,
    std::span<const std::uint8_t, kTls13RandomLen> client_random, std::span<const std::uint8_t> message) {
  ByteReader r(message);
  std::uint8_t type = 0;
  ByteReader body;
  if (auto ok = r.read_u8(type); !ok) return read_failure(ok.error());
  if (auto ok = r.read_u24_prefixed(body); !ok) return read_failure(ok.error());
  const bool certificate = !s.certificates.empty();
  // Starts out as success, so cases that only set a flag or check the order fall through to the
  // transcript step.
  Tls12Result<> handled;
  switch (type) {
    case kServerHello:
      if (s.server_hello) return restls_tls12_fail("restls12: duplicate ServerHello");
      handled = parse_server_hello(s, message);
      break;
    case kRestlsTls12Certificate:
      if (!s.server_hello || certificate || s.server_key_exchange || s.certificate_request || s.server_hello_done)
        return restls_tls12_fail("restls12: unexpected Certificate");
      handled = parse_certificate(s, body);
      break;
    case kCertificateStatus:
      if (!certificate || s.server_key_exchange || s.certificate_status || s.server_hello_done)
        return restls_tls12_fail("restls12: unexpected CertificateStatus");
      s.certificate_status = true;
      break;
    case kServerKeyExchange:
      if (!s.server_hello || !certificate || s.server_key_exchange || s.certificate_request || s.server_hello_done)
        return restls_tls12_fail("restls12: unexpected ServerKeyExchange");
      handled = parse_server_key_exchange(s, client_random, body);
      break;
    case kCertificateRequest:
      // server_key_exchange alone is enough as a precondition, because it is set only after a
      // ServerHello and a Certificate were accepted.
      if (s.certificate_request || s.server_hello_done || !s.server_key_exchange)
        return restls_tls12_fail("restls12: unexpected CR");
      s.certificate_request = true;
      break;
    case kServerHelloDone:
      if (!s.server_hello || !certificate || !s.server_key_exchange) return restls_tls12_fail("restls12: early ServerHelloDone");
      s.server_hello_done = true;
      break;
    case kRestlsTls12NewSessionTicket:
      // A ticket belongs to the server's closing messages, after the client's reply. Its content
      // is not parsed, but its bytes still join the transcript, which the server's Finished
      // covers.
      if (!s.server_hello_done) return restls_tls12_fail("restls12: NST before ServerHelloDone");
      break;
    default:
      return restls_tls12_fail(fmt::format("restls12: unexpected message {}", type));
  }
  if (!handled) return handled;
  // Appended with the header included and only after the message was accepted, because the
  // handshake hash runs over whole messages in the order they arrived.
  return tls12_append_transcript(transcript, message);
}

// Returns the negotiated suite and the index in shares of the key pair to use. Call it only on a
// finished flight: it reads certificates[0] and the stored signature without looking at the flags.
std::expected<std::pair<Tls12Suite, std::size_t>, TransportError> tls12_check_flight(
    const Tls12FlightState& s, const CertificatePolicy& policy, std::string_view host,
    std::span<const Tls13KeyShare> shares) {
  const auto suite = tls12_suite_from_code(s.suite);
  if (!suite) return restls_tls12_fail(fmt::format("restls12: unsupported cipher 0x{:04x}", s.suite));
  if (auto judged = tls13_verify_server_certificate(policy, host, s.certificates); !judged)
    return std::unexpected(std::move(judged.error()));
  // The server may sign only with a scheme the ClientHello listed, so this is settled before the
  // signature itself is verified.
  if (std::ranges::find(kTls13SignatureSchemes, s.signature_scheme) == kTls13SignatureSchemes.end())
    return restls_tls12_fail(fmt::format("restls12: unoffered SKE scheme 0x{:04x}", s.signature_scheme));
  // The first certificate is the server's own. This step proves that the holder of its key signed
  // the ECDHE point for this handshake, which the certificate check alone does not show.
  if (auto verified = tls13_verify_signature(s.signature_scheme, s.signature, s.signed_content, s.certificates[0]);
      !verified)
    return std::unexpected(std::move(verified.error()));
  // The index lets the caller find its matching private key: with shares for X25519 and secp256r1,
  // in that order, a server choosing secp256r1 yields 1.
  const auto share = std::ranges::find(shares, s.named_curve, &Tls13KeyShare::group);
  if (share == shares.end()) return restls_tls12_fail("restls12: server chose unoffered curve");
  return std::pair{*suite, static_cast<std::size_t>(share - shares.begin())};
}

}  // namespace vesk::transport
