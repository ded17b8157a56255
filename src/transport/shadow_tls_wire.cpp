/*
 * Builds, patches and checks the records that carry the password proof, working on buffers without
 * any I/O. In version 3 the ClientHello patch saves the library's session id in the shared state.
 * The ServerHello then uses that id and sets up the HMAC and mask key with which the following
 * application data records are checked and unmasked. After the handshake the framing and verify
 * functions work on HMACs their callers own. Those are running states, so records must be handled
 * in wire order.
 */
#include "transport/shadow_tls_wire.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/mem.h>

#include "common/bytes/byte_reader.hpp"
#include "common/io_error.hpp"

namespace vesk::transport {
namespace {

using common::IoError;
using common::IoErrorKind;
using common::crypto::Hasher;
using common::crypto::HashKind;

constexpr std::size_t kHmacBlock = 64;  // SHA-1's block (RFC 2104)
constexpr std::uint8_t kShadowTlsWireClientHello = 1;
constexpr std::uint8_t kShadowTlsWireServerHello = 2;
constexpr std::uint16_t kSupportedVersions = 43;  // RFC 8446 4.2.1
constexpr std::uint16_t kShadowTlsWireTls13 = 0x0304;
// Offsets within a hello record, header included: the handshake type, its
// 24-bit length, the random, the session id's length and the session id.
constexpr std::size_t kShadowTlsWireHandshakeType = 5;
constexpr std::size_t kHandshakeLen = 6;
constexpr std::size_t kRandom = 11;
constexpr std::size_t kSessionIdLen = 43;
constexpr std::size_t kSessionId = 44;
constexpr std::size_t kSessionIdSize = 32;
// The ClientHello's session id: 28 random bytes, then the tag.
constexpr std::size_t kSessionRandomSize = 28;
// The tag fills bytes 72 to 75 of the record, and the rest of the hello starts at byte 76.
constexpr std::size_t kSessionTag = kSessionId + kSessionRandomSize;
constexpr std::size_t kHelloAfterSessionId = kSessionId + kSessionIdSize;

// RFC 8446 4.1.3: the ServerHello random of a HelloRetryRequest,
// SHA-256("HelloRetryRequest").
constexpr ShadowTlsRandom kShadowTlsWireHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Stores the low 16 bits of `len`, high byte first: 0x1234 becomes 0x12, 0x34. Callers keep `len`
// within the field.
void put_header(std::span<std::uint8_t> out, std::uint8_t type, std::size_t len) {
  out[0] = type;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = static_cast<std::uint8_t>(len);
}

// selects_tls13 walks the ServerHello's extensions (`n` = the echoed session
// id's length); one that cannot be walked within the record selects nothing.
bool selects_tls13(std::span<const std::uint8_t> record, std::size_t n) {
  common::ByteReader r(record);
  common::ByteReader extensions;
  // Session id, cipher suite (2) and compression method (1) come before the
  // extension block's length at n + 47.
  if (!r.skip(kSessionId + n + 3) || !r.read_u16_prefixed(extensions)) return false;
  bool tls13 = false;
  while (!extensions.empty()) {
    std::uint16_t type = 0;
    common::ByteReader body;
    // A broken extension gives false even when an earlier one selected TLS 1.3.
    if (!extensions.read_u16(type) || !extensions.read_u16_prefixed(body)) return false;
    std::uint16_t version = 0;
    // A ServerHello names a single version here, so the body must be exactly two bytes.
    if (type == kSupportedVersions && body.remaining() == 2 && body.read_u16(version) && version == kShadowTlsWireTls13)
      tls13 = true;
  }
  return tls13;
}

// put_back_session_id restores the library's session id over the `n` bytes
// the server echoed.
void put_back_session_id(common::RecordBuffer& record, std::size_t n, const ShadowTlsRandom& saved) {
  // The length byte claims more than the record holds: it is left as it came.
  if (record.size() < kSessionId + n) return;
  // Equal lengths need only an overwrite; no length field changes.
  if (n == kSessionIdSize) {
    std::copy(saved.begin(), saved.end(), record.begin() + kSessionId);
    return;
  }
  const std::size_t body = record.size() - common::kTlsRecordHeaderLen;
  // With nothing echoed (n = 0), a 90-byte body becomes 122 bytes, and the handshake length below
  // goes from 86 to 118.
  const std::size_t new_body = body - n + kSessionIdSize;
  // Such a body would not fit the record's length field, so the record stays unchanged.
  if (new_body > kShadowTlsMaxRecordLen) return;
  common::RecordBuffer rebuilt;
  rebuilt.reserve(common::kTlsRecordHeaderLen + new_body);
  rebuilt.insert(rebuilt.end(), record.begin(), record.begin() + kSessionId);
  rebuilt.insert(rebuilt.end(), saved.begin(), saved.end());
  rebuilt.insert(rebuilt.end(), record.begin() + static_cast<std::ptrdiff_t>(kSessionId + n), record.end());
  put_header(rebuilt, rebuilt[0], new_body);
  rebuilt[kSessionIdLen] = kSessionIdSize;
  // The handshake message grows (or shrinks) by as much as the record.
  const std::uint32_t old_len = (std::uint32_t{record[kHandshakeLen]} << 16) |
                                (std::uint32_t{record[kHandshakeLen + 1]} << 8) | record[kHandshakeLen + 2];
  // The 32 is added before `n`, which can be up to 255, is taken off; the mask keeps the result to
  // the field's 24 bits.
  const std::uint32_t new_len = (old_len + kSessionIdSize - static_cast<std::uint32_t>(n)) & 0xffffff;
  rebuilt[kHandshakeLen] = static_cast<std::uint8_t>(new_len >> 16);
  rebuilt[kHandshakeLen + 1] = static_cast<std::uint8_t>(new_len >> 8);
  rebuilt[kHandshakeLen + 2] = static_cast<std::uint8_t>(new_len);
  record = std::move(rebuilt);
}

// The caller has checked for at least 44 bytes, which covers the session id length at byte 43 and
// the random in bytes 11 to 42.
void process_server_hello(ShadowTlsV3State& state, common::RecordBuffer& record) {
  const std::size_t n = record[kSessionIdLen];
  // Must run before the session id is put back, since `n` describes the record as the server sent
  // it.
  if (selects_tls13(record, n)) state.tls13 = true;
  if (state.session_id) put_back_session_id(record, n, *state.session_id);
  ShadowTlsRandom random;
  std::copy_n(record.begin() + kRandom, random.size(), random.begin());
  // A retry request carries this fixed random, not a fresh one. Leaving hmac_sr unset lets
  // shadow_tls_process_server_record handle the real ServerHello that follows.
  if (random == kShadowTlsWireHelloRetryRandom) return;
  ShadowTlsHmac hmac(state.password);
  hmac.update(random);
  state.hmac_sr = hmac;
  state.server_random = random;
  // The mask key is SHA-256 over the password followed by the server random, so it differs with
  // each server random.
  Hasher mask(HashKind::Sha256);
  mask.update(state.password);
  mask.update(random);
  const auto digest = mask.finish();
  ShadowTlsRandom key;
  std::copy_n(digest.bytes().begin(), key.size(), key.begin());
  state.mask_key = key;
  // A TLS 1.2 cover sends no tagged record later to prove the server.
  state.authenticated = !state.tls13;
}

void process_application_data(ShadowTlsV3State& state, common::RecordBuffer& record) {
  // Cleared first, so the flag tells about the latest application data record. One that arrives
  // before the ServerHello, or has no payload after the tag, passes unchanged and leaves it false.
  state.authenticated = false;
  if (!state.hmac_sr || record.size() <= kShadowTlsV3Overhead) return;
  const auto data = std::span(record).subspan(kShadowTlsV3Overhead);
  // The HMAC runs over the masked bytes of all such records so far, so this must come before the
  // XOR below. The tag itself is not fed in.
  state.hmac_sr->update(data);
  const auto tag = state.hmac_sr->tag<kShadowTlsTagLen>();
  if (CRYPTO_memcmp(tag.data(), record.data() + common::kTlsRecordHeaderLen, tag.size()) != 0)
    throw IoError(IoErrorKind::InvalidData, "shadow-tls: v3 hmac mismatch, possible data corruption");
  // process_server_hello sets the key together with hmac_sr, so it is present here.
  const ShadowTlsRandom& key = *state.mask_key;
  // The key starts over with each record and repeats every 32 bytes: byte 32 uses key[0] again.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
  // Drops the tag so the library sees an ordinary record: 5 + 4 + 100 bytes become 5 + 100, and
  // the header is rewritten to say 100.
  record.erase(record.begin() + common::kTlsRecordHeaderLen, record.begin() + kShadowTlsV3Overhead);
  put_header(record, kShadowTlsApplicationData, record.size() - common::kTlsRecordHeaderLen);
  state.authenticated = true;
}

void append_record(common::ByteQueue& out, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data) {
  const auto space = out.append_space(common::kTlsRecordHeaderLen + prefix.size() + data.size());
  put_header(space, kShadowTlsApplicationData, prefix.size() + data.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!prefix.empty()) std::memcpy(space.data() + common::kTlsRecordHeaderLen, prefix.data(), prefix.size());
  if (!data.empty())
    std::memcpy(space.data() + common::kTlsRecordHeaderLen + prefix.size(), data.data(), data.size());
}

}  // namespace

// Both hashes take in their padded key here, so the password is not needed again and a copy of the
// object is a keyed HMAC at the same point.
ShadowTlsHmac::ShadowTlsHmac(std::span<const std::uint8_t> password) noexcept
    : inner_(HashKind::Sha1), outer_(HashKind::Sha1) {
  // RFC 2104: a key longer than the block is hashed first, then padded.
  std::array<std::uint8_t, kHmacBlock> key{};
  // A 64-byte password is used as it is; one of 65 bytes becomes its 20-byte digest followed by 44
  // zeros.
  if (password.size() > kHmacBlock) {
    const auto digest = common::crypto::sha1(password);
    std::copy(digest.begin(), digest.end(), key.begin());
  } else {
    std::copy(password.begin(), password.end(), key.begin());
  }
  std::array<std::uint8_t, kHmacBlock> pad;
  for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x36;
  inner_.update(pad);
  for (std::size_t i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x5c;
  outer_.update(pad);
}

// Finishes copies of the two hashes, so the running HMAC can take more data afterwards. The
// chained tags depend on this.
common::crypto::Digest ShadowTlsHmac::digest() const noexcept {
  Hasher inner = inner_;
  const auto inner_digest = inner.finish();
  Hasher outer = outer_;
  outer.update(inner_digest.bytes());
  return outer.finish();
}

void shadow_tls_patch_client_hello(std::span<std::uint8_t> record, ShadowTlsV3State& state,
                                   common::crypto::RandomSource& rng) {
  // The size test stands first, since the type at byte 5 and the session id length at byte 43 are
  // read after it.
  if (record.size() < kSessionId || record[0] != kShadowTlsHandshake || record[kShadowTlsWireHandshakeType] != kShadowTlsWireClientHello)
    throw IoError(IoErrorKind::InvalidData, "shadow-tls: first client record is not a ClientHello");
  if (record.size() < kHelloAfterSessionId || record[kSessionIdLen] != kSessionIdSize)
    throw IoError(IoErrorKind::InvalidData,
                  "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS 1.3 "
                  "middlebox-compat mode)");
  // Drawn before the record or the state is touched, so a failing generator leaves both as they
  // were.
  std::array<std::uint8_t, kSessionRandomSize> random;
  try {
    rng.fill(random);
  } catch (const std::system_error& e) {
    throw IoError(IoErrorKind::Other, fmt::format("boring rand: {}", e.what()));
  }
  ShadowTlsRandom saved;
  std::copy_n(record.begin() + kSessionId, saved.size(), saved.begin());
  // The library will expect its own session id echoed and knows nothing of the patch, so
  // put_back_session_id needs this copy.
  state.session_id = saved;
  std::copy(random.begin(), random.end(), record.begin() + kSessionId);
  ShadowTlsHmac hmac(state.password);
  // The HMAC covers bytes 5 to 71, four zeros in place of the tag, then everything from byte 76.
  // Bytes 72 to 75 still hold the library's id here and must stay out of it.
  hmac.update(record.subspan(common::kTlsRecordHeaderLen, kSessionTag - common::kTlsRecordHeaderLen));
  constexpr std::uint8_t kZeros[kShadowTlsTagLen] = {};
  hmac.update(kZeros);
  hmac.update(record.subspan(kHelloAfterSessionId));
  const auto tag = hmac.tag<kShadowTlsTagLen>();
  std::copy(tag.begin(), tag.end(), record.begin() + kSessionTag);
}

void shadow_tls_process_server_record(ShadowTlsV3State& state, common::RecordBuffer& record) {
  if (record.size() < common::kTlsRecordHeaderLen) return;
  const std::uint8_t type = record[0];
  // Once hmac_sr is set, later handshake records pass unchanged, so a second ServerHello cannot
  // restart the HMAC or replace the key.
  if (type == kShadowTlsHandshake && !state.hmac_sr && record.size() >= kSessionId &&
      record[kShadowTlsWireHandshakeType] == kShadowTlsWireServerHello) {
    process_server_hello(state, record);
  } else if (type == kShadowTlsApplicationData) {
    process_application_data(state, record);
  }
}

void shadow_tls_v2_frame_first(common::ByteQueue& out, std::span<const std::uint8_t, kShadowTlsV2TagLen> tag,
                               std::span<const std::uint8_t> data) {
  // The tag belongs to one single record, so too much data is refused here, not split;
  // ShadowTlsV2Stream::frame cuts it down beforehand.
  if (data.size() + tag.size() > kShadowTlsMaxRecordLen)
    throw IoError(IoErrorKind::InvalidInput,
                  fmt::format("shadow-tls: record payload {} + prefix {} overflows the u16 length field",
                              data.size(), tag.size()));
  append_record(out, tag, data);
}

void shadow_tls_v2_frame(common::ByteQueue& out, std::span<const std::uint8_t> data) {
  // Empty data produces no record.
  while (!data.empty()) {
    const auto chunk = data.first(std::min(data.size(), kShadowTlsChunk));
    append_record(out, {}, chunk);
    data = data.subspan(chunk.size());
  }
}

void shadow_tls_v3_frame(common::ByteQueue& out, ShadowTlsHmac& hmac, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto chunk = data.first(std::min(data.size(), kShadowTlsChunk));
    hmac.update(chunk);
    const auto tag = hmac.tag<kShadowTlsTagLen>();
    // The tag goes into the HMAC after it is taken, so the next tag depends on every earlier chunk
    // and tag. ShadowTlsV3Stream::read does the same with hmac_s_, and a lost or reordered record
    // makes the check fail.
    hmac.update(tag);
    append_record(out, tag, chunk);
    data = data.subspan(chunk.size());
  }
}

bool shadow_tls_v3_verify(ShadowTlsHmac& hmac, std::span<const std::uint8_t> record) {
  // A record of exactly 9 bytes, header and tag, goes on to the check with an empty payload; a
  // shorter one leaves the HMAC untouched.
  if (record.size() <= kShadowTlsV3Overhead - 1) return false;
  // Added before the comparison, so a failed check has advanced the HMAC too. Feeding in the tag
  // is left to the caller, because only hmac_s_ chains tags.
  hmac.update(record.subspan(kShadowTlsV3Overhead));
  const auto tag = hmac.tag<kShadowTlsTagLen>();
  const bool tag_ok = CRYPTO_memcmp(tag.data(), record.data() + common::kTlsRecordHeaderLen, tag.size()) == 0;
  return record[1] == 3 && record[2] == 3 && tag_ok;
}

void shadow_tls_bogus_alert(common::ByteQueue& out, common::crypto::RandomSource& rng) {
  constexpr std::size_t kAlertBody = 26;
  std::array<std::uint8_t, kAlertBody> random;
  try {
    rng.fill(random);
  } catch (const std::system_error&) {
    // Without random bytes nothing is queued and nothing is thrown, so the caller still reports
    // the error that led here.
    return;
  }
  const auto space = out.append_space(common::kTlsRecordHeaderLen + kAlertBody);
  put_header(space, kShadowTlsAlert, kAlertBody);
  std::memcpy(space.data() + common::kTlsRecordHeaderLen, random.data(), kAlertBody);
}

}  // namespace vesk::transport
