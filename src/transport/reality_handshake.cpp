/*
 * Performs the client side of a TLS 1.3 handshake in which the server proves itself by an HMAC
 * inside its certificate. One handshake object sends the ClientHello, reads the ServerHello,
 * derives the handshake keys, decrypts the server's flight, checks the leaf and answers with its
 * own Finished, then hands over the stream with the application keys. The transcript ties these
 * steps together: messages join it in wire order, and key derivations and Finished values depend
 * on its exact content at that moment. The free functions parse and check without touching the
 * stream.
 */
#include "transport/reality_handshake.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include "common/asio_frame_warning.hpp"
#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/crypto/x25519.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/stream/stream_io.hpp"
#include "transport/tls13_key_schedule.hpp"
#include "transport/tls13_plaintext_reader.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using common::ByteReader;
using common::TransportError;

constexpr const char* kTarget = "vesk_transport::reality_tls";

constexpr std::uint8_t kServerHelloType = 2;
constexpr std::size_t kHandshakeHeaderLen = 4;
// Header 4, version 2, random 32, session id length 1, cipher suite 2 and compression 1 add up to
// 42: a message with an empty session id and no extensions block.
constexpr std::size_t kMinServerHello = 42;
constexpr std::uint16_t kLegacyVersion = 0x0303;
// The ClientHello record says TLS 1.0, as browsers send it.
constexpr std::uint16_t kLegacyRecordVersion = 0x0301;
constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kGroupX25519Code = 0x001d;
// The record header stores the length in 16 bits; the cast in send_client_hello relies on this
// bound.
constexpr std::size_t kMaxRecordPayload = 65535;

// Handshake message types (RFC 8446 4).
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kEncryptedExtensions = 8;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kFinished = 20;

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest (RFC 8446 4.1.3).
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// DER tags and the Ed25519 algorithm (RFC 8410 3: 1.3.101.112).
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerBitString = 0x03;
constexpr std::uint8_t kDerOid = 0x06;
constexpr std::uint8_t kDerExplicitVersion = 0xa0;
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
constexpr std::size_t kMaxDerLengthBytes = 4;
constexpr std::size_t kHmacSha512Len = 64;

// The result converts to a std::expected of whatever value type, so functions with different
// results share this helper.
std::unexpected<TransportError> reality_handshake_fail(std::string text) { return std::unexpected(TransportError::tls(std::move(text))); }
std::unexpected<TransportError> truncated() { return reality_handshake_fail("TLS parser truncated input"); }

// Reads the 24-bit length behind the message type, hence from index 1: the bytes 02 00 00 5a give
// 90. The span must hold at least four bytes, which both callers check first.
std::uint32_t u24_at(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Returns the ServerHello with its four-byte handshake header, as a view into `record`, so the
// record must outlive the result. nullopt means a ChangeCipherSpec, after which the caller reads
// another record.
std::expected<std::optional<std::span<const std::uint8_t>>, TransportError> reality_server_hello_message(
    std::span<const std::uint8_t> record) {
  if (record.size() < kTls13RecordHeaderLen) return truncated();
  const std::uint8_t type = record[0];
  if (type == kTlsChangeCipherSpec) return std::nullopt;
  if (type != kTlsHandshake) return reality_handshake_fail(fmt::format("Reality TLS: expected handshake record, got {}", type));
  const auto body = record.subspan(kTls13RecordHeaderLen);
  if (body.size() < kHandshakeHeaderLen || body[0] != kServerHelloType)
    return reality_handshake_fail("Reality TLS: unexpected plaintext handshake");
  // The handshake keys take over right after the ServerHello, so the record
  // must hold it exactly (RFC 8446 5.1).
  if (u24_at(body) != body.size() - kHandshakeHeaderLen)
    return reality_handshake_fail("Reality TLS: fragmented plaintext ServerHello is not supported");
  return body;
}

// Walks the message field by field and refuses what this client cannot continue with. Unknown
// extensions are skipped, while supported_versions and key_share must both be present, in either
// order. The session id and key share are copied out, so the result does not depend on `message`.
std::expected<RealityServerHello, TransportError> reality_parse_server_hello(std::span<const std::uint8_t> message) {
  if (message.size() < kMinServerHello || message[0] != kServerHelloType) return reality_handshake_fail("invalid ServerHello");
  // The declared length must match exactly, so trailing bytes are refused as well as missing ones:
  // a message of 94 bytes must declare 90.
  if (message.size() != u24_at(message) + kHandshakeHeaderLen) return reality_handshake_fail("truncated ServerHello");
  ByteReader r(message.subspan(kHandshakeHeaderLen));
  std::uint16_t version = 0;
  std::span<const std::uint8_t> random;
  if (!r.read_u16(version) || !r.read_bytes(32, random)) return truncated();
  // A TLS 1.3 server still writes 0x0303 here; the version it really chose is in
  // supported_versions, checked below.
  if (version != kLegacyVersion) return reality_handshake_fail("Reality TLS: server selected a non-TLS1.3 legacy version");
  // A HelloRetryRequest has the same message type as a ServerHello and is told apart by this fixed
  // random, so it must be caught before the other fields are taken as a real answer.
  if (std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom)))
    return reality_handshake_fail("Reality TLS: HelloRetryRequest is not supported");
  RealityServerHello out;
  ByteReader session_id, extensions;
  std::uint8_t compression = 0;
  if (!r.read_u8_prefixed(session_id) || !r.read_u16(out.cipher_suite) || !r.read_u8(compression)) return truncated();
  out.session_id.assign(session_id.rest().begin(), session_id.rest().end());
  if (compression != 0) return reality_handshake_fail("Reality TLS: invalid ServerHello compression");
  if (!r.read_u16_prefixed(extensions)) return truncated();
  bool tls13 = false;
  bool key_share = false;
  while (!extensions.empty()) {
    std::uint16_t type = 0;
    ByteReader body;
    if (!extensions.read_u16(type) || !extensions.read_u16_prefixed(body)) return truncated();
    if (type == kExtSupportedVersions) {
      std::uint16_t v = 0;
      // In a ServerHello this extension holds one two-byte version, not a list as in the
      // ClientHello, so a body of another size counts as TLS 1.3 not chosen.
      tls13 = body.remaining() == 2 && body.read_u16(v) && v == kTls13;
    } else if (type == kExtKeyShare) {
      std::uint16_t group = 0;
      ByteReader key;
      if (!body.read_u16(group) || !body.read_u16_prefixed(key)) return truncated();
      VESK_LOG_FIELDS(common::log::Level::Debug, kTarget, "Reality TLS ServerHello key_share",
                      {"group", std::to_string(group)}, {"key_len", std::to_string(key.remaining())});
      // The length test also bounds the copy below to kRealityKeyLen bytes.
      if (group != kGroupX25519Code || key.remaining() != kRealityKeyLen)
        return reality_handshake_fail(fmt::format("Reality TLS: server selected key-share group 0x{:04x}", group));
      std::copy(key.rest().begin(), key.rest().end(), out.key_share.begin());
      key_share = true;
    }
  }
  if (!tls13) return reality_handshake_fail("Reality TLS: server did not negotiate TLS 1.3");
  if (!key_share) return reality_handshake_fail("Reality TLS: missing X25519 key share");
  return out;
}

// The suite selects the hash as well as the cipher, so it also decides the size of the Finished
// values: 32 bytes with SHA-256, 48 with SHA-384.
std::expected<Tls13Suite, TransportError> reality_cipher_suite(std::uint16_t code) {
  switch (code) {
    case 0x1301: return Tls13Suite::Aes128GcmSha256;
    case 0x1302: return Tls13Suite::Aes256GcmSha384;
    case 0x1303: return Tls13Suite::Chacha20Poly1305Sha256;
    default: return reality_handshake_fail(fmt::format("Reality TLS: unsupported cipher suite 0x{:04x}", code));
  }
}

// Serves both key agreements of the handshake: with the configured server key for authentication,
// and with the ServerHello's share for the traffic keys.
std::expected<RealityKey, TransportError> reality_x25519(std::span<const std::uint8_t, kRealityKeyLen> private_key,
                                                         std::span<const std::uint8_t, kRealityKeyLen> peer) {
  RealityKey shared{};
  if (!common::crypto::x25519(shared, private_key, peer)) return reality_handshake_fail("X25519 ECDH failed");
  return shared;
}

// Enforces the order EncryptedExtensions, Certificate, CertificateVerify, each at most once: a
// message passes when its predecessor's flag is set and its own is not. The limits come first
// because the server is not authenticated yet and could otherwise make the client hold ever more
// data.
std::expected<void, TransportError> ServerFlightGuard::admit(std::uint8_t type, std::size_t size,
                                                             std::size_t transcript_size) {
  if (++messages_ > kRealityMaxFlightMessages)
    return reality_handshake_fail(fmt::format("Reality TLS: server flight exceeded {} pre-authentication handshake messages",
                            kRealityMaxFlightMessages));
  // `transcript_size` is the size before this message is added, and it already includes both
  // hellos, so they count toward the limit.
  if (transcript_size + size > kRealityMaxTranscript)
    return reality_handshake_fail(fmt::format("Reality TLS: server flight transcript exceeded {} bytes", kRealityMaxTranscript));
  switch (type) {
    case kEncryptedExtensions:
      if (encrypted_extensions_) return reality_handshake_fail("Reality TLS: unexpected EncryptedExtensions in server flight");
      encrypted_extensions_ = true;
      return {};
    case kCertificate:
      if (!encrypted_extensions_ || certificate_) return reality_handshake_fail("Reality TLS: unexpected Certificate in server flight");
      certificate_ = true;
      return {};
    case kCertificateVerify:
      if (!certificate_ || certificate_verify_) return reality_handshake_fail("Reality TLS: unexpected CertificateVerify in server flight");
      certificate_verify_ = true;
      return {};
    default: return reality_handshake_fail(fmt::format("Reality TLS: unexpected handshake message {}", type));
  }
}

// Splits one decrypted record into handshake messages and passes each to handle. Returns true once
// the server Finished has been verified and false when another record is needed; after completion,
// further calls return true without looking at their input.
std::expected<bool, TransportError> RealityServerFlight::feed(std::span<const std::uint8_t> plaintext) {
  if (done_) return true;
  // A record must bring whole messages: one cannot continue into the next.
  ByteReader r(plaintext);
  bool whole = false;
  for (;;) {
    const auto start = r.rest();
    std::uint8_t type = 0;
    ByteReader body;
    if (!r.read_u8(type) || !r.read_u24_prefixed(body)) {
      if (!whole || !r.empty()) return reality_handshake_fail("Reality TLS: decrypted empty handshake record");
      return false;
    }
    whole = true;
    // `start` still covers everything from the message's type byte on, so the difference is header
    // plus body: with 100 bytes at the start and 60 left, the message is the first 40. The
    // transcript needs the header included.
    const auto message = start.first(start.size() - r.remaining());
    auto handled = handle(message);
    if (!handled) return handled;
    // Bytes after the server Finished (tickets) are dropped.
    if (*handled) return true;
    if (r.empty()) return false;
  }
}

// Takes one message with its header; feed has already read the type and length, so the first four
// bytes exist. An accepted message joins the transcript, and only a verified Finished returns
// true.
std::expected<bool, TransportError> RealityServerFlight::handle(std::span<const std::uint8_t> message) {
  const std::uint8_t type = message[0];
  switch (type) {
    case kEncryptedExtensions:
    case kCertificate:
    case kCertificateVerify: {
      // Admission comes before the append, so a message out of order or over a limit never enters
      // the transcript.
      if (auto admitted = guard_.admit(type, message.size(), transcript_.size()); !admitted)
        return std::unexpected(std::move(admitted.error()));
      transcript_.insert(transcript_.end(), message.begin(), message.end());
      if (type == kCertificate) {
        // RFC 8446 4.4.2: context, list; the first entry's DER is the leaf.
        ByteReader r(message.subspan(kHandshakeHeaderLen));
        ByteReader context, list, der;
        // An empty certificate list fails here too, since no first entry can be read from it.
        if (!r.read_u8_prefixed(context) || !r.read_u24_prefixed(list) || !list.read_u24_prefixed(der))
          return truncated();
        // Copied because `message` points into the record's buffer, which is gone when
        // reality_verify_leaf runs after the read loop.
        leaf_.assign(der.rest().begin(), der.rest().end());
      }
      return false;
    }
    case kNewSessionTicket: return reality_handshake_fail("Reality TLS: NewSessionTicket before Finished");
    case kFinished: {
      if (!guard_.complete()) return reality_handshake_fail("Reality TLS: incomplete server handshake");
      // The expected value covers the transcript up to, but not including, this Finished;
      // appending the message earlier would make the comparison fail.
      const Tls13Secret expected = reality_finished_verify_data(suite_, secret_.bytes(), transcript_);
      const auto received = message.subspan(kHandshakeHeaderLen);
      // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
      // sides.
      if (received.size() != expected.size() ||
          CRYPTO_memcmp(received.data(), expected.bytes().data(), expected.size()) != 0)
        return reality_handshake_fail("Reality TLS: server Finished verify_data mismatch");
      // The application secrets and the client's Finished are computed over a transcript that
      // includes the server's Finished, so it is added once it has been verified.
      transcript_.insert(transcript_.end(), message.begin(), message.end());
      done_ = true;
      return true;
    }
    default: return reality_handshake_fail(fmt::format("Reality TLS: unexpected handshake message {}", type));
  }
}

// Reads one tag-length-value element and moves `in` past it. A local reader does the walking, so
// on failure `in` stays where it was. The content is a view into the input.
std::optional<DerTlv> der_read_tlv(std::span<const std::uint8_t>& in) {
  ByteReader r(in);
  DerTlv out;
  std::uint8_t first = 0;
  if (!r.read_u8(out.tag) || !r.read_u8(first)) return std::nullopt;
  std::size_t len = first;
  // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length bytes
  // that follow: 82 01 2c announces two bytes, 0x012c, so 300. A count of zero is the indefinite
  // form, which DER does not allow.
  if (first & 0x80) {
    const std::size_t n = first & 0x7f;
    if (n == 0 || n > kMaxDerLengthBytes) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (!r.read_u8(b)) return std::nullopt;
      len = len << 8 | b;
    }
  }
  if (!r.read_bytes(len, out.content)) return std::nullopt;
  in = r.rest();
  return out;
}

// Finds the public key and signature of a certificate by position, without a full X.509 parse;
// another shape or key algorithm gives nullopt. The signature is a view into `der`, so the result
// must not outlive those bytes.
std::optional<RealityLeafKey> reality_leaf_ed25519_key(std::span<const std::uint8_t> der) {
  auto cert = der_read_tlv(der);
  if (!cert || cert->tag != kDerSequence) return std::nullopt;
  auto rest = cert->content;
  // These three reads share `rest`, so their order must follow the certificate: signed part,
  // algorithm, signature.
  const auto tbs = der_read_tlv(rest);
  const auto algorithm = der_read_tlv(rest);
  const auto signature = der_read_tlv(rest);
  // The first content byte of a BIT STRING counts its unused bits; requiring 0 means the signature
  // is whole bytes, and that first byte is dropped when the result is filled.
  if (!tbs || tbs->tag != kDerSequence || !algorithm || !signature || signature->tag != kDerBitString ||
      signature->content.empty() || signature->content[0] != 0)
    return std::nullopt;
  // The signed part is split to its end although a single element is used, so a malformed element
  // behind the key also rejects the certificate.
  std::vector<DerTlv> elements;
  for (auto in = tbs->content; !in.empty();) {
    auto e = der_read_tlv(in);
    if (!e) return std::nullopt;
    elements.push_back(*e);
  }
  // subjectPublicKeyInfo: the seventh element after an explicit version,
  // the sixth without (RFC 5280 4.1).
  const std::size_t at = !elements.empty() && elements[0].tag == kDerExplicitVersion ? 6 : 5;
  // `at` counts from zero: index 6 needs at least seven elements.
  if (elements.size() <= at || elements[at].tag != kDerSequence) return std::nullopt;
  auto spki = elements[at].content;
  auto alg = der_read_tlv(spki);
  auto key = der_read_tlv(spki);
  if (!alg || alg->tag != kDerSequence || !key || key->tag != kDerBitString) return std::nullopt;
  auto alg_in = alg->content;
  auto oid = der_read_tlv(alg_in);
  if (!oid || oid->tag != kDerOid || !std::ranges::equal(oid->content, kEd25519Oid)) return std::nullopt;
  // 33 bytes are the unused-bits byte, which must be 0, and the 32-byte Ed25519 key.
  if (key->content.size() != 33 || key->content[0] != 0) return std::nullopt;
  RealityLeafKey out;
  std::copy(key->content.begin() + 1, key->content.end(), out.public_key.begin());
  out.signature = signature->content.subspan(1);
  return out;
}

// Authenticates the server: the leaf's signature field must hold the HMAC-SHA512 of the leaf's own
// public key under `auth_key`. That key derives from an agreement with the configured server key,
// so producing the value takes the matching private key or the client's ephemeral one. Issuer,
// names and validity dates play no part.
std::expected<void, TransportError> reality_verify_leaf(std::span<const std::uint8_t, kRealityKeyLen> auth_key,
                                                        std::span<const std::uint8_t> der) {
  if (der.empty()) return reality_handshake_fail("Reality TLS: missing certificate");
  const auto leaf = reality_leaf_ed25519_key(der);
  if (!leaf) return reality_handshake_fail("Reality authentication failed: leaf certificate is not Ed25519");
  std::uint8_t mac[kHmacSha512Len];
  unsigned mac_len = 0;
  if (HMAC(EVP_sha512(), auth_key.data(), auth_key.size(), leaf->public_key.data(), leaf->public_key.size(), mac,
           &mac_len) == nullptr ||
      leaf->signature.size() != kHmacSha512Len || CRYPTO_memcmp(mac, leaf->signature.data(), kHmacSha512Len) != 0)
    return reality_handshake_fail("Reality authentication failed: certificate signature HMAC mismatch");
  return {};
}

namespace {

// Handshake: the state of one handshake, wiped when it ends either way.
class Handshake {
 public:
  Handshake(common::BoxedStream stream, RealityHandshakeParams params, common::crypto::RandomSource& random)
      : stream_(std::move(stream)), params_(std::move(params)), random_(random) {}
  // The object lives in the coroutine frame of reality_handshake, so this also runs when a
  // time-out destroys that frame in mid-handshake.
  ~Handshake() {
    OPENSSL_cleanse(auth_key_.data(), auth_key_.size());
    OPENSSL_cleanse(static_secret_.data(), static_secret_.size());
  }

  // Runs the steps in order, each relying on members the previous one filled, and stops at the
  // first error. An IoError thrown by the stream becomes an error value here; other exceptions
  // pass through to the caller.
  asio::awaitable<std::expected<RealityHandshakeResult, TransportError>> run(std::chrono::system_clock::time_point now) {
    try {
      if (auto sent = co_await send_client_hello(now); !sent) co_return std::unexpected(std::move(sent.error()));
      auto hello = co_await read_server_hello();
      if (!hello) co_return std::unexpected(std::move(hello.error()));
      auto secrets = server_hello_keys(*hello);
      if (!secrets) co_return std::unexpected(std::move(secrets.error()));
      co_return co_await finish_flight(*secrets);
    } catch (const common::IoError& e) {
      co_return std::unexpected(TransportError::io(e));
    }
  }

 private:
  // 2-8: key material, the hello with its sealed session id, one record.
  asio::awaitable<std::expected<void, TransportError>> send_client_hello(std::chrono::system_clock::time_point now) {
    reality_hello_material(material_, random_);
    const auto order = reality_extension_order(params_.profile, random_);
    auto hello = reality_build_client_hello(params_.profile, order, params_.server_name, params_.alpn, material_, random_);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    // Agreement between this handshake's private key and the server's configured key. The auth key
    // made from it seals the session id and later checks the leaf; the traffic keys come from a
    // second agreement in server_hello_keys.
    auto shared = reality_x25519(material_.private_key, params_.server_public_key);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    static_secret_ = *shared;
    auth_key_ = reality_auth_key(static_secret_, material_.client_random);
    const auto unix_time = reality_unix_time(now);
    if (!unix_time) co_return std::unexpected(std::move(unix_time.error()));
    if (auto sealed = reality_seal_session_id(*hello, auth_key_, material_.client_random, *unix_time, params_.short_id);
        !sealed)
      co_return std::unexpected(std::move(sealed.error()));
    if (hello->size() > kMaxRecordPayload) co_return reality_handshake_fail("TLS record payload too large");
    // Copied after sealing, because the server has to echo the id as it went out on the wire.
    std::copy_n(hello->begin() + kRealitySessionIdOffset, kRealitySessionIdLen, session_id_.begin());
    common::ByteWriter record(kTls13RecordHeaderLen + hello->size());
    record.put_u8(kTlsHandshake);
    record.put_u16(kLegacyRecordVersion);
    record.put_u16(static_cast<std::uint16_t>(hello->size()));
    record.put_bytes(*hello);
    co_await common::write_all(*stream_, asio::buffer(record.view().data(), record.size()));
    co_await stream_->flush();
    // The transcript begins with the bare handshake message; TLS leaves the five-byte record
    // header out of it.
    transcript_ = std::move(*hello);
    co_return std::expected<void, TransportError>{};
  }

  // 9-11: the ServerHello record, ChangeCipherSpec skipped.
  asio::awaitable<std::expected<RealityServerHello, TransportError>> read_server_hello() {
    for (;;) {
      auto record = co_await reality_read_record(*stream_);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!*record) co_return reality_handshake_fail("Reality TLS: EOF while reading ServerHello");
      auto message = reality_server_hello_message(**record);
      if (!message) co_return std::unexpected(std::move(message.error()));
      // A ChangeCipherSpec is the one case that goes round the loop again.
      if (!*message) continue;
      auto parsed = reality_parse_server_hello(**message);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      VESK_LOG_FIELDS(common::log::Level::Debug, kTarget, "Reality TLS received ServerHello",
                      {"cipher_suite", fmt::format("0x{:04x}", parsed->cipher_suite)},
                      {"session_id_len", std::to_string(parsed->session_id.size())});
      // The echo proves nothing yet, but a server that does not echo is
      // refused before any key is derived from its share.
      if (!std::ranges::equal(parsed->session_id, session_id_))
        co_return reality_handshake_fail("Reality TLS: server did not echo ClientHello session_id");
      // The handshake secrets cover exactly ClientHello and ServerHello, so this append must
      // happen before server_hello_keys runs. It also copies the bytes out of `record`, which ends
      // with this iteration.
      transcript_.insert(transcript_.end(), (*message)->begin(), (*message)->end());
      co_return std::move(*parsed);
    }
  }

  // 12-13: ECDHE and the handshake keys.
  std::expected<Tls13HandshakeSecrets, TransportError> server_hello_keys(const RealityServerHello& hello) {
    auto ecdhe = reality_x25519(material_.private_key, hello.key_share);
    if (!ecdhe) return std::unexpected(std::move(ecdhe.error()));
    auto suite = reality_cipher_suite(hello.cipher_suite);
    if (!suite) return std::unexpected(std::move(suite.error()));
    // Until here suite_ holds only a default; the derivation below and the later hashes and keys
    // depend on the negotiated value.
    suite_ = *suite;
    auto secrets = tls13_derive_handshake_secrets(suite_, *ecdhe, transcript_);
    // Wiped before the result is looked at, so the shared secret is cleared whether or not the
    // derivation succeeded.
    OPENSSL_cleanse(ecdhe->data(), ecdhe->size());
    return secrets;
  }

  // 14-19: the encrypted flight, authentication, application keys and our
  // Finished.
  asio::awaitable<std::expected<RealityHandshakeResult, TransportError>> finish_flight(
      const Tls13HandshakeSecrets& secrets) {
    // One key object serves the whole flight: TLS 1.3 nonces follow a per-key record count, which
    // must not restart between records.
    auto server_keys = reality_traffic_keys(suite_, secrets.server_handshake_traffic_secret.bytes());
    RealityServerFlight flight(suite_, secrets.server_handshake_traffic_secret, transcript_);
    for (bool done = false; !done;) {
      auto record = co_await reality_read_record(*stream_);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!*record) co_return reality_handshake_fail("Reality TLS: EOF during encrypted handshake");
      auto& bytes = **record;
      // Skipped before decryption, since this record is sent in the clear and does not count
      // toward the protected records' numbering.
      if (bytes[0] == kTlsChangeCipherSpec) continue;
      if (bytes[0] != kTlsApplicationData)
        co_return reality_handshake_fail(fmt::format("Reality TLS: expected encrypted record, got {}", bytes[0]));
      VESK_LOG_FIELDS(common::log::Level::Debug, kTarget, "Reality TLS decrypting encrypted handshake record",
                      {"record_version", fmt::format("0x{:02x}{:02x}", bytes[1], bytes[2])},
                      {"record_len", std::to_string(bytes.size() - kTls13RecordHeaderLen)});
      const std::span<const std::uint8_t, kTls13RecordHeaderLen> header(bytes.data(), kTls13RecordHeaderLen);
      auto opened = reality_open_record(server_keys, header, std::span(bytes).subspan(kTls13RecordHeaderLen));
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      // Protected records carry application data as their outer type, so the real type is known
      // only after opening. An alert ends the handshake, and types other than handshake are passed
      // over.
      if (opened->content_type == kTlsAlert) co_return reality_handshake_fail("Reality TLS: server alert");
      if (opened->content_type != kTlsHandshake) continue;
      auto fed = flight.feed(opened->data);
      if (!fed) co_return std::unexpected(std::move(fed.error()));
      done = *fed;
    }
    // The Finished checked in the flight shows only that the peer holds the handshake keys, which
    // whoever answered the hello would. This check ties it to the configured public key, and it
    // comes before our Finished so that an unproven server gets no answer.
    if (auto verified = reality_verify_leaf(auth_key_, flight.leaf()); !verified)
      co_return std::unexpected(std::move(verified.error()));

    // Hashed after the flight loop, so it covers ClientHello through server Finished, as TLS 1.3
    // requires for the application traffic secrets.
    const Tls13Secret th = tls13_hash(suite_, transcript_);
    const Tls13Secret client_ap = tls13_derive_secret(suite_, secrets.master_secret.bytes(), "c ap traffic", th.bytes());
    const Tls13Secret server_ap = tls13_derive_secret(suite_, secrets.master_secret.bytes(), "s ap traffic", th.bytes());
    const Tls13Secret verify =
        reality_finished_verify_data(suite_, secrets.client_handshake_traffic_secret.bytes(), transcript_);
    // The message header is type 20 and a 24-bit length. The verify data is one hash long, 32 or
    // 48 bytes, so the upper two length bytes are 0: with SHA-256 the header is 20 0 0 32.
    std::vector<std::uint8_t> finished = {kFinished, 0, 0, static_cast<std::uint8_t>(verify.size())};
    finished.insert(finished.end(), verify.bytes().begin(), verify.bytes().end());
    // Our Finished is still sealed with the client handshake keys; the application keys come into
    // use with the returned stream.
    auto client_keys = reality_traffic_keys(suite_, secrets.client_handshake_traffic_secret.bytes());
    auto record = reality_seal_record(client_keys, kTlsHandshake, finished);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_await common::write_all(*stream_, asio::buffer(*record));
    co_await stream_->flush();
    VESK_DEBUG(kTarget, "Reality TLS handshake complete");
    // The server's secret gives the keys for reading and the client's those for writing.
    co_return RealityHandshakeResult{std::move(stream_), reality_traffic_keys(suite_, server_ap.bytes()),
                                     reality_traffic_keys(suite_, client_ap.bytes())};
  }

  // Owned here until success moves it into the result; after a failure it is destroyed with this
  // object, and the caller does not get it back.
  common::BoxedStream stream_;
  RealityHandshakeParams params_;
  common::crypto::RandomSource& random_;
  RealityHelloMaterial material_;
  RealityKey static_secret_{};
  RealityKey auth_key_{};
  std::array<std::uint8_t, kRealitySessionIdLen> session_id_{};
  std::vector<std::uint8_t> transcript_;
  Tls13Suite suite_ = Tls13Suite::Aes128GcmSha256;
};

}  // namespace

// Awaiting run here, rather than returning its awaitable, keeps `handshake` alive in this frame
// while run is suspended and using its members.
asio::awaitable<std::expected<RealityHandshakeResult, TransportError>> reality_handshake(
    common::BoxedStream stream, RealityHandshakeParams params, common::crypto::RandomSource& random,
    std::chrono::system_clock::time_point now) {
  Handshake handshake(std::move(stream), std::move(params), random);
  co_return co_await handshake.run(now);
}

}  // namespace vesk::transport
