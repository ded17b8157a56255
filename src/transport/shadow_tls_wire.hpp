// The byte work of the shadow-tls client, without I/O: its HMAC, the
// version-3 ClientHello patch and server-record handling of the handshake,
// and the record framing of the version-2 and version-3 data streams.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto/digest.hpp"
#include "common/crypto/random.hpp"
#include "common/stream/byte_queue.hpp"
#include "common/stream/record_io.hpp"

namespace vesk::transport {

inline constexpr std::uint8_t kShadowTlsAlert = 21;
inline constexpr std::uint8_t kShadowTlsHandshake = 22;
inline constexpr std::uint8_t kShadowTlsApplicationData = 23;
// Tags: 4 bytes in version 3, 8 in the version-2 first write.
inline constexpr std::size_t kShadowTlsTagLen = 4;
inline constexpr std::size_t kShadowTlsV2TagLen = 8;
// Data records carry at most this many bytes of the caller's data.
inline constexpr std::size_t kShadowTlsChunk = 16384;
// A record's 16-bit length field.
inline constexpr std::size_t kShadowTlsMaxRecordLen = 0xffff;
// The version-3 header and tag in front of a data record's body.
inline constexpr std::size_t kShadowTlsV3Overhead = common::kTlsRecordHeaderLen + kShadowTlsTagLen;

using ShadowTlsRandom = std::array<std::uint8_t, 32>;

// ShadowTlsHmac: HMAC-SHA1 keyed with the password, fed incrementally. A tag
// is the first bytes of the HMAC of everything fed so far; taking one does
// not end the HMAC, later data continues from the same state.
class ShadowTlsHmac {
 public:
  explicit ShadowTlsHmac(std::span<const std::uint8_t> password) noexcept;
  void update(std::span<const std::uint8_t> data) noexcept { inner_.update(data); }
  // tag: the first N bytes of the HMAC so far.
  template <std::size_t N>
  std::array<std::uint8_t, N> tag() const noexcept {
    const common::crypto::Digest d = digest();
    std::array<std::uint8_t, N> out;
    std::copy_n(d.bytes().begin(), N, out.begin());
    return out;
  }

 private:
  common::crypto::Digest digest() const noexcept;
  common::crypto::Hasher inner_;  // fed with key ^ ipad, then the data
  common::crypto::Hasher outer_;  // fed with key ^ opad only
};

// shadow_tls_new_hmac: a fresh HMAC under the password.
inline ShadowTlsHmac shadow_tls_new_hmac(std::span<const std::uint8_t> password) noexcept {
  return ShadowTlsHmac(password);
}

// ShadowTlsV3State: what the version-3 handshake learns, shared by the shim
// and the dial.
struct ShadowTlsV3State {
  std::vector<std::uint8_t> password;
  // Keyed by the password and fed with the server random, then with every
  // tagged server record of the handshake.
  std::optional<ShadowTlsHmac> hmac_sr;
  std::optional<ShadowTlsRandom> server_random;
  // The session id the TLS library generated, put back into the ServerHello.
  std::optional<ShadowTlsRandom> session_id;
  // SHA-256(password || server random).
  std::optional<ShadowTlsRandom> mask_key;
  // The ServerHello selected TLS 1.3.
  bool tls13 = false;
  // The handshake produced an authenticated server record.
  bool authenticated = false;
};

// shadow_tls_patch_client_hello rewrites a whole ClientHello record (header
// included) in place: it saves the library's session id (bytes 44-75) in
// `state`, writes 28 bytes of `rng` to bytes 44-71 and, at 72-75, the tag of
// HMAC(password) over bytes 5-43, those random bytes, four zeros and bytes
// 76 on. Throws IoError InvalidData "shadow-tls: first client record is not
// a ClientHello" (under 44 bytes, or not type 22 with byte 5 = 1) or
// "shadow-tls: ClientHello has no 32-byte session id to patch (v3 needs TLS
// 1.3 middlebox-compat mode)"; IoError Other "boring rand: {}" when no
// random bytes can be drawn. The record is unchanged on error.
void shadow_tls_patch_client_hello(std::span<std::uint8_t> record, ShadowTlsV3State& state,
                                   common::crypto::RandomSource& rng);

// shadow_tls_process_server_record handles one whole server record (header
// included) of the version-3 handshake before the TLS library sees it:
// - the first ServerHello(s): notes TLS 1.3, puts the saved session id back
//   (rebuilding the record when fewer than 32 bytes were echoed) and, unless
//   it is a HelloRetryRequest, keys hmac_sr, the server random and the mask;
// - application data: checks the tag under hmac_sr, unmasks the body and
//   drops the tag; `authenticated` says whether the last one was tagged.
// Any other record passes unchanged. Throws IoError InvalidData
// "shadow-tls: v3 hmac mismatch, possible data corruption".
void shadow_tls_process_server_record(ShadowTlsV3State& state, common::RecordBuffer& record);

// shadow_tls_v2_frame_first queues the version-2 first write: one record of
// the 8-byte tag and all of `data`. Throws IoError InvalidInput
// "shadow-tls: record payload {} + prefix {} overflows the u16 length field"
// when it cannot be one record; nothing is queued then.
void shadow_tls_v2_frame_first(common::ByteQueue& out, std::span<const std::uint8_t, kShadowTlsV2TagLen> tag,
                               std::span<const std::uint8_t> data);
// shadow_tls_v2_frame queues `data` as application data records of at most
// kShadowTlsChunk bytes.
void shadow_tls_v2_frame(common::ByteQueue& out, std::span<const std::uint8_t> data);
// shadow_tls_v3_frame queues `data` in records of at most kShadowTlsChunk
// bytes, each tagged with `hmac` after feeding it the chunk; the tag is fed
// back into `hmac`, so every tag depends on all records before.
void shadow_tls_v3_frame(common::ByteQueue& out, ShadowTlsHmac& hmac, std::span<const std::uint8_t> data);
// shadow_tls_v3_verify feeds the data of a version-3 data record (bytes 9
// on) into `hmac` and compares its tag with bytes 5-8 in constant time;
// true when the record has version 3,3, is longer than 8 bytes and the tags
// match. `hmac` is fed whenever the record is long enough.
bool shadow_tls_v3_verify(ShadowTlsHmac& hmac, std::span<const std::uint8_t> record);
// shadow_tls_bogus_alert queues the 31-byte record that mimics an encrypted
// TLS alert: 21, 3, 3, 0, 26 and 26 random bytes. Nothing is queued when the
// random bytes cannot be drawn.
void shadow_tls_bogus_alert(common::ByteQueue& out, common::crypto::RandomSource& rng);

}  // namespace vesk::transport
