/*
 * Seals and opens TLS 1.3 records through the EVP_AEAD interface for two key types that share one
 * set of helpers. key_aead turns a traffic secret into a key, an IV and a sequence of zero;
 * seal_with and open_with then build each record's nonce from the IV and that sequence. A Flavour
 * supplies the error texts and decides whether a failed open uses up a number. Both ends count
 * records separately, so records must be opened in the order they were sealed. A key update seals
 * its message under the old keys and only then rekeys.
 */
#include "transport/tls13_record.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <openssl/aead.h>
#include <openssl/err.h>
#include <openssl/mem.h>

#include "transport/boring_error.hpp"
#include "transport/tls13_key_schedule.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

// The outer header of every protected record (RFC 8446 5.2): application
// data, legacy version 3.3.
constexpr std::uint8_t kOuterType = kTlsApplicationData;
constexpr std::uint8_t kTls13RecordLegacyVersion[2] = {0x03, 0x03};

// The texts and the sequence rule that tell the two flavours apart.
struct Flavour {
  // A function rather than a fixed text, because one flavour reports the length and the other
  // ignores it.
  std::string (*too_large)(std::size_t inner_len);
  std::string_view seal_failed;
  std::string_view short_body;
  std::string_view open_failed;
  std::string_view missing_type;
  // Whether a failed decryption uses up its sequence number.
  bool advance_on_failed_open;
};

constexpr Flavour kTls13Texts{
    [](std::size_t) { return std::string("tls13: record too large"); },
    "tls13: seal: ",
    "tls13: short ciphertext",
    "tls13: open: ",
    "tls13: missing inner type",
    /*advance_on_failed_open=*/false,
};

// The size text counts the tag as well: an inner length of 65520 is reported as 65536, the first
// value that no longer fits the 16-bit length field.
constexpr Flavour kRealityTexts{
    [](std::size_t inner_len) { return fmt::format("TLS record exceeds u16 length: {}", inner_len + kTls13TagLen); },
    "TLS record encrypt: ",
    "TLS ciphertext too short",
    "TLS record decrypt: ",
    "TLS inner plaintext missing type",
    /*advance_on_failed_open=*/true,
};

// A value outside the three enumerators falls through the switch and throws, so callers never get
// a null algorithm.
const EVP_AEAD* aead_of(Tls13Suite suite) {
  switch (suite) {
    case Tls13Suite::Aes128GcmSha256: return EVP_aead_aes_128_gcm();
    case Tls13Suite::Aes256GcmSha384: return EVP_aead_aes_256_gcm();
    case Tls13Suite::Chacha20Poly1305Sha256: return EVP_aead_chacha20_poly1305();
  }
  throw std::invalid_argument("tls13: unknown cipher suite");
}

// key_aead derives the key (into `key`, of the suite's key length) and the IV
// from `secret`, keys the AEAD (re-keying the context it already has) and
// restarts the sequence.
void key_aead(detail::RecordAead& a, Tls13Suite suite, std::span<const std::uint8_t> secret,
              std::span<std::uint8_t> key) {
  // The derived key stays in the caller's buffer after this returns, so the caller decides whether
  // to keep it or wipe it.
  tls13_hkdf_expand_label_into(suite, secret, "key", {}, key);
  tls13_hkdf_expand_label_into(suite, secret, "iv", {}, a.iv);
  a.suite = suite;
  // Restarting at zero does not repeat a nonce under the same key, because the key changes in the
  // same step.
  a.seq = 0;
  // The first keying allocates the context; later ones reuse the allocation through the cleanup
  // and init below.
  if (!a.ctx) {
    a.ctx.reset(EVP_AEAD_CTX_new(aead_of(suite), key.data(), key.size(), kTls13TagLen));
    if (!a.ctx) throw std::bad_alloc();
    return;
  }
  // The old key state must be released before the context is initialised again, since init
  // overwrites it without freeing what it held.
  EVP_AEAD_CTX_cleanup(a.ctx.get());
  // The key length is the suite's own, so only an allocation can fail.
  if (!EVP_AEAD_CTX_init(a.ctx.get(), aead_of(suite), key.data(), key.size(), kTls13TagLen, nullptr))
    throw std::bad_alloc();
}

// The per-record nonce (RFC 8446 5.3): the IV with the sequence number,
// big-endian, XORed into its last eight bytes.
std::array<std::uint8_t, kTls13IvLen> nonce_of(const detail::RecordAead& a) {
  // Works on a copy, so the stored IV stays unchanged for the next record. With sequence 0x0102,
  // the last byte is XORed with 02 and the one before it with 01; the first four bytes are always
  // the IV's own.
  std::array<std::uint8_t, kTls13IvLen> nonce = a.iv;
  for (std::size_t i = 0; i < 8; ++i)
    nonce[kTls13IvLen - 1 - i] ^= static_cast<std::uint8_t>(a.seq >> (8 * i));
  return nonce;
}

std::expected<void, TransportError> seal_with(detail::RecordAead& a, const Flavour& f, std::uint8_t content_type,
                                              std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  // The extra byte is the content type, which is encrypted along with the data. The largest
  // accepted input is 65518 bytes: the inner length is 65519 and the record length 65535, which
  // just fits two bytes.
  const std::size_t inner_len = data.size() + 1;
  if (inner_len >= kTls13MaxInnerPlaintext) return std::unexpected(TransportError::tls(f.too_large(inner_len)));
  // A wrongly sized buffer is a caller's mistake and throws, while oversized data is returned as
  // an error. Both are settled before the sequence moves or `out` is written.
  if (out.size() != tls13_sealed_len(data.size()))
    throw std::length_error("tls13: seal output is not the record's size");
  const std::size_t length = inner_len + kTls13TagLen;
  // The header has to be complete before sealing, because these five bytes are also the additional
  // data that the tag authenticates.
  out[0] = kOuterType;
  out[1] = kTls13RecordLegacyVersion[0];
  out[2] = kTls13RecordLegacyVersion[1];
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  const auto nonce = nonce_of(a);
  // Advances before the cipher runs, so a failed seal still uses up its number and its nonce is
  // not used again.
  ++a.seq;
  // The content type goes in as the scatter's extra input, so the data is
  // encrypted straight from the caller's buffer into the record.
  std::uint8_t* ciphertext = out.data() + kTls13RecordHeaderLen;
  // The ciphertext proper is as long as the data; the tail after it takes the encrypted type byte
  // and the tag, 1 + 16 = 17 bytes.
  std::size_t tail_len = 0;
  // Empties the error queue so that entries left by earlier calls do not mix with a failure of
  // this one.
  ERR_clear_error();
  if (!EVP_AEAD_CTX_seal_scatter(a.ctx.get(), ciphertext, ciphertext + data.size(), &tail_len,
                                 1 + kTls13TagLen, nonce.data(), nonce.size(), data.data(), data.size(),
                                 &content_type, 1, out.data(), kTls13RecordHeaderLen))
    return std::unexpected(TransportError::tls(std::string(f.seal_failed) + boring_error_text()));
  return {};
}

std::expected<std::vector<std::uint8_t>, TransportError> seal_record(detail::RecordAead& a, const Flavour& f,
                                                                      std::uint8_t content_type,
                                                                      std::span<const std::uint8_t> data) {
  // seal_with makes the same check, but testing here avoids allocating a record that would be
  // refused.
  if (data.size() + 1 >= kTls13MaxInnerPlaintext)
    return std::unexpected(TransportError::tls(f.too_large(data.size() + 1)));
  std::vector<std::uint8_t> out(tls13_sealed_len(data.size()));
  if (auto sealed = seal_with(a, f, content_type, data, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

// open_with decrypts `body` into `out`, which is `body` itself (in place) or
// a buffer that does not overlap it, of at least the body's size less the tag.
std::expected<Tls13Opened, TransportError> open_with(detail::RecordAead& a, const Flavour& f,
                                                     std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
                                                     std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  // This must come before the next line, where a body shorter than the tag would make the unsigned
  // subtraction wrap.
  if (body.size() < kTls13TagLen) return std::unexpected(TransportError::tls(std::string(f.short_body)));
  if (out.size() < body.size() - kTls13TagLen) throw std::length_error("tls13: open output shorter than the plaintext");
  const auto nonce = nonce_of(a);
  // The two flavours part here. If a record fails to authenticate at sequence 7, the REALITY keys
  // move on to 8, while the others stay at 7.
  if (f.advance_on_failed_open) ++a.seq;
  std::size_t plain_len = 0;
  ERR_clear_error();
  if (!EVP_AEAD_CTX_open(a.ctx.get(), out.data(), &plain_len, out.size(), nonce.data(), nonce.size(),
                         body.data(), body.size(), header.data(), header.size()))
    return std::unexpected(TransportError::tls(std::string(f.open_failed) + boring_error_text()));
  // Reached only when the tag was valid, so here a number is used up by success alone.
  if (!f.advance_on_failed_open) ++a.seq;
  // RFC 8446 5.4: the content type is the last non-zero byte; zeros after it
  // are padding.
  std::size_t end = plain_len;
  while (end > 0 && out[end - 1] == 0) --end;
  // Covers an empty plaintext as well as one of zeros alone. The record was authentic, so the
  // sequence has advanced in both flavours by now.
  if (end == 0) return std::unexpected(TransportError::tls(std::string(f.missing_type)));
  // Plaintext 68 69 17 00 00 leaves `end` at 3: the type is 0x17 and the data is the two bytes
  // before it. The returned span points into `out` and lives no longer than that buffer.
  return Tls13Opened{out[end - 1], out.first(end - 1)};
}

}  // namespace

namespace detail {
void AeadCtxFree::operator()(evp_aead_ctx_st* ctx) const noexcept {
  // Frees through OPENSSL_free, which zeroes the key schedule first.
  EVP_AEAD_CTX_free(ctx);
}

// Moving copies the array, so a moved-from object still holds the IV and wipes its own copy here.
// The context is released afterwards by its own deleter.
RecordAead::~RecordAead() { OPENSSL_cleanse(iv.data(), iv.size()); }
}  // namespace detail

// As with the IV, a move leaves the key bytes behind in the source, and they are wiped when the
// source is destroyed.
Tls13TrafficKeys::~Tls13TrafficKeys() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Expects aead_.suite to be set already, since it selects both the algorithm and how much of key_
// is filled. key() exposes just that front part.
void Tls13TrafficKeys::rekey(const Tls13Secret& secret) {
  secret_ = secret;
  key_aead(aead_, aead_.suite, secret_.bytes(), std::span(key_).first(tls13_key_len(aead_.suite)));
}

Tls13TrafficKeys tls13_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret) {
  Tls13TrafficKeys keys;
  // Must precede rekey, which would otherwise derive for the default suite, AES-128-GCM.
  keys.aead_.suite = suite;
  keys.rekey(Tls13Secret(secret));
  return keys;
}

std::expected<void, TransportError> tls13_seal_record_into(Tls13TrafficKeys& keys, std::uint8_t content_type,
                                                           std::span<const std::uint8_t> data,
                                                           std::span<std::uint8_t> out) {
  return seal_with(keys.aead_, kTls13Texts, content_type, data, out);
}

std::expected<std::vector<std::uint8_t>, TransportError> tls13_seal_record(Tls13TrafficKeys& keys,
                                                                           std::uint8_t content_type,
                                                                           std::span<const std::uint8_t> data) {
  return seal_record(keys.aead_, kTls13Texts, content_type, data);
}

std::expected<Tls13Opened, TransportError> tls13_open_record(
    Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<std::uint8_t> body) {
  // Passing `body` twice makes the decryption in place: the ciphertext is overwritten and the
  // result points into the caller's buffer.
  return open_with(keys.aead_, kTls13Texts, header, body, body);
}

std::expected<Tls13Opened, TransportError> tls13_open_record_into(
    Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
  return open_with(keys.aead_, kTls13Texts, header, body, out);
}

// next_traffic_secret: the secret of the next generation (RFC 8446 7.2).
static Tls13Secret next_traffic_secret(Tls13Suite suite, std::span<const std::uint8_t> secret) {
  // A separate object receives the new secret, because `secret` may be a view of the one still
  // stored in the keys being updated.
  Tls13Secret next;
  tls13_hkdf_expand_label_into(suite, secret, "traffic upd", {}, next.fill(tls13_hash_len(suite)));
  return next;
}

// KeyUpdate (RFC 8446 4.6.3): type 24, length 1, update_not_requested.
constexpr std::uint8_t kKeyUpdateNotRequested[] = {0x18, 0x00, 0x00, 0x01, 0x00};

// The argument is fully derived before rekey replaces the stored secret it was read from.
void tls13_update_traffic_keys(Tls13TrafficKeys& keys) { keys.rekey(next_traffic_secret(keys.suite(), keys.secret())); }

std::optional<std::vector<std::uint8_t>> tls13_seal_key_update(Tls13TrafficKeys& write_keys) {
  // Sealed under the current keys, because the peer can switch only after it has read this
  // message.
  auto record = tls13_seal_record(write_keys, kTlsHandshake, kKeyUpdateNotRequested);
  if (!record) return std::nullopt;
  // From here on the next record is sealed with the new key at sequence 0, so the returned record
  // must be sent before any later one.
  tls13_update_traffic_keys(write_keys);
  return std::move(*record);
}

void RealityRecordKeys::rekey(const Tls13Secret& secret) {
  secret_ = secret;
  // A local buffer, because this class keeps no key bytes. It is wiped below once the context has
  // been keyed from it.
  std::array<std::uint8_t, kTls13MaxKeyLen> key{};
  key_aead(aead_, aead_.suite, secret_.bytes(), std::span(key).first(tls13_key_len(aead_.suite)));
  OPENSSL_cleanse(key.data(), key.size());
}

RealityRecordKeys reality_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret) {
  RealityRecordKeys keys;
  // As in tls13_traffic_keys, the suite has to be in place before rekey reads it.
  keys.aead_.suite = suite;
  keys.rekey(Tls13Secret(secret));
  return keys;
}

void reality_update_traffic_keys(RealityRecordKeys& keys) {
  keys.rekey(next_traffic_secret(keys.suite(), keys.secret()));
}

std::optional<std::vector<std::uint8_t>> reality_seal_key_update(RealityRecordKeys& write_keys) {
  auto record = reality_seal_record(write_keys, kTlsHandshake, kKeyUpdateNotRequested);
  if (!record) return std::nullopt;
  // Runs only after a successful seal, so a failure does not move the keys to a generation the
  // peer was never told about.
  reality_update_traffic_keys(write_keys);
  return std::move(*record);
}

std::expected<void, TransportError> reality_seal_record_into(RealityRecordKeys& keys, std::uint8_t content_type,
                                                             std::span<const std::uint8_t> data,
                                                             std::span<std::uint8_t> out) {
  return seal_with(keys.aead_, kRealityTexts, content_type, data, out);
}

std::expected<std::vector<std::uint8_t>, TransportError> reality_seal_record(RealityRecordKeys& keys,
                                                                             std::uint8_t content_type,
                                                                             std::span<const std::uint8_t> data) {
  return seal_record(keys.aead_, kRealityTexts, content_type, data);
}

std::expected<Tls13Opened, TransportError> reality_open_record(
    RealityRecordKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<std::uint8_t> body) {
  return open_with(keys.aead_, kRealityTexts, header, body, body);
}

}  // namespace vesk::transport
