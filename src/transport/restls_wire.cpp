/*
 * Turns payload bytes into records that look like TLS application data but carry a keyed tag, and
 * turns them back. The password becomes one key, and that key drives the session ids as well as
 * the hash behind each record's mask and MAC. Sealing lays out header, data and padding, then
 * masks the fields, then computes the MAC; opening goes the other way and checks the MAC before it
 * unmasks anything. No function here stores or advances a counter, so both ends must pass the same
 * value for the same record and direction.
 */
#include "transport/restls_wire.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/mem.h>

#include "common/crypto/blake3.hpp"

namespace vesk::transport {
namespace {

using common::crypto::Blake3;

constexpr std::string_view kKeyContext = "restls-traffic-key";
constexpr std::string_view kClientToServer = "client-to-server";
constexpr std::string_view kServerToClient = "server-to-client";
constexpr std::size_t kMaskInput = 32;

std::span<const std::uint8_t> restls_wire_bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

std::size_t header_len(bool explicit_nonce) { return explicit_nonce ? 13 : 5; }

// The mask over the length, command and count fields: H over the first
// (up to) 32 bytes after them.
RestlsHash field_mask(const RestlsKeys& keys, RestlsDirection direction, std::uint64_t counter,
                      std::span<const std::uint8_t> record, std::size_t h) {
  // The record must hold at least h + 12 bytes, or subspan is out of range. The hash input starts
  // after the masked fields, so the opener can rebuild the same mask before it knows their values.
  // With no bytes left, the mask depends on the keys, direction and counter alone.
  const auto after = record.subspan(h + kRestlsTagFields);
  return restls_hash(keys, direction, counter, {after.first(std::min(after.size(), kMaskInput))});
}

RestlsHash record_mac(const RestlsKeys& keys, RestlsDirection direction, std::uint64_t counter,
                      std::span<const std::uint8_t> mac_prefix, std::span<const std::uint8_t> record, std::size_t h) {
  // Skips only the MAC's own 8 bytes: the header, any explicit nonce, the masked fields, data and
  // padding are all covered.
  return restls_hash(keys, direction, counter, {mac_prefix, record.first(h), record.subspan(h + kRestlsMacLen)});
}

}  // namespace

RestlsKey restls_derive_key(std::span<const std::uint8_t> password) {
  auto hasher = Blake3::derive_key(kKeyContext);
  hasher.update(password);
  RestlsKey key{};
  hasher.finalize(key);
  return key;
}

RestlsHash restls_hash(const RestlsKeys& keys, RestlsDirection direction, std::uint64_t counter,
                       std::initializer_list<std::span<const std::uint8_t>> parts) {
  auto hasher = Blake3::keyed(keys.key);
  hasher.update(keys.server_random);
  // The label makes the two directions hash differently even at the same counter.
  hasher.update(restls_wire_bytes_of(direction == RestlsDirection::ClientToServer ? kClientToServer : kServerToClient));
  hasher.update(be64(counter));
  // Parts are joined without lengths between them, so where one part ends and the next begins does
  // not affect the result.
  for (const auto part : parts) hasher.update(part);
  RestlsHash out{};
  hasher.finalize(out);
  return out;
}

Tls13SessionId restls_tls13_session_id(const RestlsKey& key, std::span<const Tls13KeyShare> shares,
                                       common::crypto::RandomSource& random) {
  auto hasher = Blake3::keyed(key);
  for (const auto& share : shares) {
    const std::array<std::uint8_t, 2> group = {static_cast<std::uint8_t>(share.group >> 8),
                                               static_cast<std::uint8_t>(share.group)};
    hasher.update(group);
    hasher.update(share.public_key);
  }
  Tls13SessionId id{};
  hasher.finalize(std::span(id).first(16));
  random.fill(std::span(id).subspan(16));
  return id;
}

Tls13SessionId restls_tls12_session_id(const RestlsKey& key, std::span<const Tls13KeyShare> shares) {
  static constexpr std::size_t kPieces[] = {11, 11, 10};
  Tls13SessionId id{};
  std::size_t at = 0;
  // The three pieces fill 32 bytes. With fewer shares the tail stays zero, and shares past the
  // third are ignored. Share order matters, since it decides which piece each key fills.
  for (std::size_t i = 0; i < shares.size() && i < std::size(kPieces); ++i) {
    auto hasher = Blake3::keyed(key);
    hasher.update(shares[i].public_key);
    hasher.finalize(std::span(id).subspan(at, kPieces[i]));
    at += kPieces[i];
  }
  return id;
}

void restls_seal_record_into(const RestlsKeys& keys, RestlsDirection direction, const RecordPlan& plan,
                             std::uint64_t counter, std::span<const std::uint8_t> data, bool explicit_nonce,
                             std::span<const std::uint8_t> mac_prefix, std::span<std::uint8_t> out,
                             common::crypto::RandomSource& random) {
  const std::size_t h = header_len(explicit_nonce);
  // Every size must agree exactly: with a 5-byte header, 100 data bytes and 20 of padding, out is
  // 5 + 12 + 100 + 20 = 137 bytes and record_len is 132. Data may be longer than data_len; the
  // rest is not sealed, so the caller must keep it.
  if (out.size() != restls_sealed_len(plan) || plan.record_len + 5 < h + kRestlsTagFields ||
      plan.data_len > data.size() || h + kRestlsTagFields + plan.data_len + plan.padding_len != out.size())
    throw std::invalid_argument("restls_seal_record_into: plan and buffer disagree");
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(plan.record_len >> 8);
  out[4] = static_cast<std::uint8_t>(plan.record_len);
  if (explicit_nonce) std::ranges::copy(be64(counter + 1), out.begin() + 5);
  std::fill_n(out.begin() + h, kRestlsTagFields, 0);
  std::copy_n(data.begin(), plan.data_len, out.begin() + h + kRestlsTagFields);
  // Padding must be in place before the mask is computed: with 10 data bytes, the 32-byte mask
  // input also takes in the first 22 padding bytes.
  random.fill(out.subspan(h + kRestlsTagFields + plan.data_len));

  const auto mask = field_mask(keys, direction, counter, out, h);
  const std::uint8_t command = plan.response ? kRestlsCommandRespond : kRestlsCommandNone;
  const std::uint8_t count = plan.response ? plan.response_count : 0;
  // Big-endian length: 300 is 0x012C, so 0x01 is XORed with mask[0] and 0x2C with mask[1].
  out[h + 8] = static_cast<std::uint8_t>(plan.data_len >> 8) ^ mask[0];
  out[h + 9] = static_cast<std::uint8_t>(plan.data_len) ^ mask[1];
  out[h + 10] = command ^ mask[2];
  out[h + 11] = count ^ mask[3];
  // Comes last because the MAC covers the masked fields; any later change to the record would make
  // opening fail.
  const auto mac = record_mac(keys, direction, counter, mac_prefix, out, h);
  std::copy_n(mac.begin(), kRestlsMacLen, out.begin() + h);
}

std::vector<std::uint8_t> restls_seal_record(const RestlsKeys& keys, RestlsDirection direction,
                                             const RecordPlan& plan, std::uint64_t counter,
                                             std::span<const std::uint8_t> data, bool explicit_nonce,
                                             std::span<const std::uint8_t> mac_prefix,
                                             common::crypto::RandomSource& random) {
  std::vector<std::uint8_t> out(restls_sealed_len(plan));
  restls_seal_record_into(keys, direction, plan, counter, data, explicit_nonce, mac_prefix, out, random);
  return out;
}

std::expected<RestlsTagged, std::string_view> restls_open_tagged(const RestlsKeys& keys, RestlsDirection direction,
                                                                 std::uint64_t counter, bool explicit_nonce,
                                                                 std::span<const std::uint8_t> mac_prefix,
                                                                 std::span<const std::uint8_t> record) {
  if (record.size() <= 4 || record[0] != 0x17) return std::unexpected("restls: not an appdata record");
  // The smallest record is 17 bytes, a 5-byte header plus 12 tag bytes, with no data or padding.
  if (record.size() <= 16) return std::unexpected("restls: short tagged record");
  const std::size_t h = header_len(explicit_nonce);
  if (explicit_nonce) {
    // The 13-byte header raises the minimum to 25 bytes, which also keeps the nonce comparison
    // below in bounds.
    if (record.size() <= 24) return std::unexpected("restls: short GCM tagged record");
    const auto want = be64(counter + 1);
    if (!std::equal(want.begin(), want.end(), record.begin() + 5)) return std::unexpected("restls: bad GCM nonce");
  }
  const auto mac = record_mac(keys, direction, counter, mac_prefix, record, h);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a MAC matched. A wrong key, direction, counter or mac_prefix also ends here.
  if (CRYPTO_memcmp(mac.data(), record.data() + h, kRestlsMacLen) != 0) return std::unexpected("restls: bad record MAC");
  const auto mask = field_mask(keys, direction, counter, record, h);
  const std::size_t data_len = (std::size_t{static_cast<std::uint8_t>(record[h + 8] ^ mask[0])} << 8) |
                               static_cast<std::uint8_t>(record[h + 9] ^ mask[1]);
  RestlsTagged tagged;
  tagged.command = record[h + 10] ^ mask[2];
  tagged.count = record[h + 11] ^ mask[3];
  if (tagged.command > kRestlsCommandRespond) return std::unexpected("restls: unsupported command");
  // The subtraction cannot wrap, given the size checks above. A 137-byte record with a 5-byte
  // header allows at most 120 data bytes; whatever lies past data_len is padding and is dropped.
  if (data_len > record.size() - h - kRestlsTagFields) return std::unexpected("restls: data len exceeds record");
  // A view, not a copy: the record buffer must outlive the returned value.
  tagged.data = record.subspan(h + kRestlsTagFields, data_len);
  return tagged;
}

}  // namespace vesk::transport
