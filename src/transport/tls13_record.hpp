// TLS 1.3 record protection (RFC 8446 5.2-5.3) and key update (4.6.3, 7.2)
// for the hand-built TLS 1.3 clients, in two flavours with the same wire
// behaviour: Tls13TrafficKeys (restls, JLS; errors "tls13: ...") and
// RealityRecordKeys (REALITY; errors "TLS record ..." / "TLS ..."). Plain
// functions over byte spans; no I/O. A keys record belongs to one direction
// of one connection and is used by one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/stream/transport_error.hpp"
#include "transport/tls13_suite.hpp"

struct evp_aead_ctx_st;

namespace vesk::transport {

inline constexpr std::size_t kTls13RecordHeaderLen = 5;
// Record content types (RFC 8446 B.1).
inline constexpr std::uint8_t kTlsChangeCipherSpec = 20;
inline constexpr std::uint8_t kTlsAlert = 21;
inline constexpr std::uint8_t kTlsHandshake = 22;
inline constexpr std::uint8_t kTlsApplicationData = 23;
// An inner plaintext (data and content type) of this many bytes or more is
// refused: its record length (plus the tag) would not fit 16 bits.
inline constexpr std::size_t kTls13MaxInnerPlaintext = 65520;

namespace detail {
struct AeadCtxFree {
  void operator()(evp_aead_ctx_st* ctx) const noexcept;
};
// RecordAead: one direction's keyed AEAD, IV and sequence number.
struct RecordAead {
  Tls13Suite suite = Tls13Suite::Aes128GcmSha256;
  std::unique_ptr<evp_aead_ctx_st, AeadCtxFree> ctx;
  std::array<std::uint8_t, kTls13IvLen> iv{};
  std::uint64_t seq = 0;

  RecordAead() = default;
  RecordAead(RecordAead&&) noexcept = default;
  RecordAead& operator=(RecordAead&&) noexcept = default;
  ~RecordAead();
};
}  // namespace detail

// Tls13Opened: what an opened record holds. `data` points into the body that
// was opened (decrypted in place), padding and content type removed.
struct Tls13Opened {
  std::uint8_t content_type = 0;
  std::span<std::uint8_t> data;
};

// tls13_sealed_len: the size of the record that seals `data_len` bytes
// (header, data, content type byte, tag); no padding is ever added.
constexpr std::size_t tls13_sealed_len(std::size_t data_len) {
  return kTls13RecordHeaderLen + data_len + 1 + kTls13TagLen;
}

// Tls13TrafficKeys: one direction of a restls or JLS connection: the traffic
// secret, the key and IV derived from it, the sequence number (records
// protected since the last key change) and the suite. The AEAD is keyed once
// per key change, not per record. Move-only; the secret, key and AEAD state
// are wiped when the record is destroyed.
class Tls13TrafficKeys {
 public:
  Tls13TrafficKeys(Tls13TrafficKeys&&) noexcept = default;
  Tls13TrafficKeys& operator=(Tls13TrafficKeys&&) noexcept = default;
  ~Tls13TrafficKeys();

  Tls13Suite suite() const noexcept { return aead_.suite; }
  std::span<const std::uint8_t> secret() const noexcept { return secret_.bytes(); }
  std::span<const std::uint8_t> key() const noexcept { return {key_.data(), tls13_key_len(aead_.suite)}; }
  std::span<const std::uint8_t, kTls13IvLen> iv() const noexcept { return aead_.iv; }
  std::uint64_t sequence() const noexcept { return aead_.seq; }

 private:
  Tls13TrafficKeys() = default;
  // rekey derives key and IV from `secret`, keys the AEAD and restarts the
  // sequence at 0.
  void rekey(const Tls13Secret& secret);

  friend Tls13TrafficKeys tls13_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret);
  friend std::expected<Tls13Opened, common::TransportError> tls13_open_record_into(
      Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
      std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
  friend void tls13_update_traffic_keys(Tls13TrafficKeys& keys);
  friend std::expected<void, common::TransportError> tls13_seal_record_into(
      Tls13TrafficKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data,
      std::span<std::uint8_t> out);
  friend std::expected<std::vector<std::uint8_t>, common::TransportError> tls13_seal_record(
      Tls13TrafficKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data);
  friend std::expected<Tls13Opened, common::TransportError> tls13_open_record(
      Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
      std::span<std::uint8_t> body);

  Tls13Secret secret_;
  std::array<std::uint8_t, kTls13MaxKeyLen> key_{};
  detail::RecordAead aead_;
};

// tls13_traffic_keys: key = HKDF-Expand-Label(secret, "key", "", key length),
// IV = HKDF-Expand-Label(secret, "iv", "", 12), sequence 0. `secret` is a
// traffic secret of the suite's hash length.
Tls13TrafficKeys tls13_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret);

// tls13_seal_record_into protects `data` as one record of `content_type`
// into `out`, which must be exactly tls13_sealed_len(data.size()) bytes:
// header 17 03 03 and the length, then ciphertext and tag, with the header as
// additional data and the IV XOR the sequence number (big-endian, last eight
// bytes) as nonce. The sequence advances once the size is accepted.
// Errors (Tls): "tls13: record too large" when data and type make 65520
// bytes or more (nothing changes); "tls13: seal: <cipher error>".
// The record layer of RFC 8446 caps records at 2^14 + 256; callers split
// application data into pieces of at most 16384 bytes themselves.
std::expected<void, common::TransportError> tls13_seal_record_into(Tls13TrafficKeys& keys,
                                                                   std::uint8_t content_type,
                                                                   std::span<const std::uint8_t> data,
                                                                   std::span<std::uint8_t> out);

// tls13_seal_record: as tls13_seal_record_into, returning the record.
std::expected<std::vector<std::uint8_t>, common::TransportError> tls13_seal_record(
    Tls13TrafficKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data);

// tls13_open_record authenticates and decrypts `body` in place, with the
// received `header` (not validated here) as additional data, and returns the
// inner content type and the data before it (trailing zero padding dropped).
// The sequence advances only after a successful decryption. A failed
// decryption leaves `body` zeroed. Errors (Tls): "tls13: short ciphertext"
// (body under 16 bytes), "tls13: open: <cipher error>", "tls13: missing
// inner type" (the plaintext is all zeros). Callers treat every error as
// fatal for the connection.
std::expected<Tls13Opened, common::TransportError> tls13_open_record(
    Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<std::uint8_t> body);

// tls13_open_record_into: as tls13_open_record, decrypting into `out`
// instead of in place; `out` must not overlap `body` and must hold at least
// body.size() - 16 bytes (std::length_error otherwise); the opened data is
// the front of `out`, and the bytes of `out` after it are unspecified.
std::expected<Tls13Opened, common::TransportError> tls13_open_record_into(
    Tls13TrafficKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<const std::uint8_t> body, std::span<std::uint8_t> out);

// tls13_update_traffic_keys moves `keys` to the next generation (RFC 8446
// 7.2): secret = HKDF-Expand-Label(secret, "traffic upd", "", Hash.length),
// key and IV derived from it, sequence 0.
void tls13_update_traffic_keys(Tls13TrafficKeys& keys);

// tls13_seal_key_update seals the KeyUpdate message 18 00 00 01 00
// (update_not_requested) as a handshake record under the current write keys
// and then updates them. When the seal fails nothing is returned and the keys
// are left as they were.
std::optional<std::vector<std::uint8_t>> tls13_seal_key_update(Tls13TrafficKeys& write_keys);

// RealityRecordKeys: one direction of a REALITY connection: the suite, the
// traffic secret (for key update), the AEAD keyed from it (the key bytes are
// not kept), the sequence number and the IV. Move-only; the secret and the
// AEAD state are wiped when destroyed.
class RealityRecordKeys {
 public:
  RealityRecordKeys(RealityRecordKeys&&) noexcept = default;
  RealityRecordKeys& operator=(RealityRecordKeys&&) noexcept = default;
  ~RealityRecordKeys() = default;

  Tls13Suite suite() const noexcept { return aead_.suite; }
  std::span<const std::uint8_t> secret() const noexcept { return secret_.bytes(); }
  std::span<const std::uint8_t, kTls13IvLen> iv() const noexcept { return aead_.iv; }
  std::uint64_t sequence() const noexcept { return aead_.seq; }

 private:
  RealityRecordKeys() = default;
  void rekey(const Tls13Secret& secret);
  friend RealityRecordKeys reality_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret);
  friend void reality_update_traffic_keys(RealityRecordKeys& keys);
  friend std::expected<void, common::TransportError> reality_seal_record_into(
      RealityRecordKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data,
      std::span<std::uint8_t> out);
  friend std::expected<std::vector<std::uint8_t>, common::TransportError> reality_seal_record(
      RealityRecordKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data);
  friend std::expected<Tls13Opened, common::TransportError> reality_open_record(
      RealityRecordKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
      std::span<std::uint8_t> body);

  Tls13Secret secret_;
  detail::RecordAead aead_;
};

// reality_traffic_keys: as tls13_traffic_keys, keeping the secret, the keyed
// AEAD, the IV and sequence 0.
RealityRecordKeys reality_traffic_keys(Tls13Suite suite, std::span<const std::uint8_t> secret);

// reality_update_traffic_keys: as tls13_update_traffic_keys ("traffic upd").
void reality_update_traffic_keys(RealityRecordKeys& keys);

// reality_seal_key_update: as tls13_seal_key_update, under REALITY keys.
std::optional<std::vector<std::uint8_t>> reality_seal_key_update(RealityRecordKeys& write_keys);

// reality_seal_record_into: as tls13_seal_record_into, with the texts
// "TLS record exceeds u16 length: <inner length + 16>" and
// "TLS record encrypt: <cipher error>".
std::expected<void, common::TransportError> reality_seal_record_into(RealityRecordKeys& keys,
                                                                     std::uint8_t content_type,
                                                                     std::span<const std::uint8_t> data,
                                                                     std::span<std::uint8_t> out);

// reality_seal_record: as reality_seal_record_into, returning the record.
std::expected<std::vector<std::uint8_t>, common::TransportError> reality_seal_record(
    RealityRecordKeys& keys, std::uint8_t content_type, std::span<const std::uint8_t> data);

// reality_open_record: as tls13_open_record, except that the sequence
// advances as soon as the nonce is formed (a failed decryption uses up its
// number), with the texts "TLS ciphertext too short", "TLS record decrypt:
// <cipher error>" and "TLS inner plaintext missing type".
std::expected<Tls13Opened, common::TransportError> reality_open_record(
    RealityRecordKeys& keys, std::span<const std::uint8_t, kTls13RecordHeaderLen> header,
    std::span<std::uint8_t> body);

}  // namespace vesk::transport
