// restls record wire format: the key K, the keyed hash H, the session ids
// that prove the client, and the tagged records sealed and opened with H.
// Plain functions over byte spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "common/crypto/random.hpp"
#include "transport/restls_script.hpp"
#include "transport/tls13_client_hello.hpp"
#include "transport/tls13_key_share.hpp"

namespace vesk::transport {

using RestlsKey = std::array<std::uint8_t, 32>;
using RestlsHash = std::array<std::uint8_t, 32>;

// restls_derive_key: K = BLAKE3 derive-key("restls-traffic-key", password).
RestlsKey restls_derive_key(std::span<const std::uint8_t> password);

// RestlsKeys: what keys every record of a connection.
struct RestlsKeys {
  RestlsKey key{};
  Tls13Random server_random{};
};

enum class RestlsDirection : std::uint8_t { ClientToServer, ServerToClient };

// restls_hash: H(direction, counter, parts...) = BLAKE3 keyed with K over
// server random ‖ direction label ‖ counter (64-bit big-endian) ‖ parts.
RestlsHash restls_hash(const RestlsKeys& keys, RestlsDirection direction, std::uint64_t counter,
                       std::initializer_list<std::span<const std::uint8_t>> parts);

// Session ids of the two variants. TLS 1.3: 16 bytes of BLAKE3 keyed with K
// over each share's group (16-bit big-endian) and public key, then 16 bytes
// of `random`. TLS 1.2: 11, 11 and 10 bytes of BLAKE3 keyed with K over each
// share's public key alone.
Tls13SessionId restls_tls13_session_id(const RestlsKey& key, std::span<const Tls13KeyShare> shares,
                                       common::crypto::RandomSource& random);
Tls13SessionId restls_tls12_session_id(const RestlsKey& key, std::span<const Tls13KeyShare> shares);

// Tagged record layout: header (5, or 13 with a TLS 1.2 explicit nonce),
// MAC 8, masked data length 2, masked command 1, masked count 1, data,
// padding.
inline constexpr std::size_t kRestlsMacLen = 8;
inline constexpr std::size_t kRestlsTagFields = 12;  // MAC, length, command, count
inline constexpr std::uint8_t kRestlsCommandNone = 0;
inline constexpr std::uint8_t kRestlsCommandRespond = 1;

// restls_sealed_len: the size of the record sealed from `plan`.
constexpr std::size_t restls_sealed_len(const RecordPlan& plan) { return 5 + plan.record_len; }

// restls_seal_record_into seals one tagged record from `plan` into `out`
// (exactly restls_sealed_len(plan) bytes): the first plan.data_len bytes of
// `data`, random padding, the masked fields and the MAC, which also covers
// `mac_prefix` when it is not empty. With `explicit_nonce` the header
// carries counter + 1 as a TLS 1.2 explicit nonce. `plan.record_len` must be
// at least the overhead (std::invalid_argument otherwise).
void restls_seal_record_into(const RestlsKeys& keys, RestlsDirection direction, const RecordPlan& plan,
                             std::uint64_t counter, std::span<const std::uint8_t> data, bool explicit_nonce,
                             std::span<const std::uint8_t> mac_prefix, std::span<std::uint8_t> out,
                             common::crypto::RandomSource& random = common::crypto::system_random());

// restls_seal_record: as restls_seal_record_into, returning the record.
std::vector<std::uint8_t> restls_seal_record(const RestlsKeys& keys, RestlsDirection direction,
                                             const RecordPlan& plan, std::uint64_t counter,
                                             std::span<const std::uint8_t> data, bool explicit_nonce,
                                             std::span<const std::uint8_t> mac_prefix,
                                             common::crypto::RandomSource& random = common::crypto::system_random());

// RestlsTagged: an opened tagged record; `data` points into the record.
struct RestlsTagged {
  std::uint8_t command = 0;
  std::uint8_t count = 0;
  std::span<const std::uint8_t> data;
};

// restls_open_tagged checks a whole record as a tagged record of
// `direction` at `counter`. The reason it is not one: "restls: not an
// appdata record", "restls: short tagged record", "restls: short GCM tagged
// record", "restls: bad GCM nonce", "restls: bad record MAC", "restls:
// unsupported command", "restls: data len exceeds record".
std::expected<RestlsTagged, std::string_view> restls_open_tagged(const RestlsKeys& keys, RestlsDirection direction,
                                                                 std::uint64_t counter, bool explicit_nonce,
                                                                 std::span<const std::uint8_t> mac_prefix,
                                                                 std::span<const std::uint8_t> record);

}  // namespace vesk::transport
