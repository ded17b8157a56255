// Key derivation: HKDF, PBKDF2-HMAC-SHA1, OpenSSL's EVP_BytesToKey with MD5,
// and Argon2id.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/crypto/digest.hpp"

namespace vesk::common::crypto {

// hkdf fills `out` with HKDF (RFC 5869) over `kind`: extract with `salt`
// (empty means a zero block), expand with `info`. False only when `out` is
// longer than 255 digests.
[[nodiscard]] bool hkdf(HashKind kind, std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) noexcept;

// pbkdf2_hmac_sha1 fills `out` with PBKDF2 (RFC 8018) using HMAC-SHA1 and
// `iterations` rounds (at least 1; 0 counts as 1).
void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) noexcept;

// evp_bytes_to_key_md5 fills `key` as OpenSSL's EVP_BytesToKey does with MD5,
// one iteration and no salt: D1 = MD5(password), Di = MD5(Di-1 || password),
// the blocks concatenated and cut to key.size(). Any password, the empty one
// included, is accepted.
void evp_bytes_to_key_md5(std::span<const std::uint8_t> password, std::span<std::uint8_t> key) noexcept;

struct Argon2idParams {
  std::uint32_t time_cost = 3;    // passes over memory
  std::uint32_t memory_kib = 8;   // 1-KiB blocks; at least 8 per lane
  std::uint32_t parallelism = 1;  // lanes
};

// argon2id fills `out` (4 bytes or more) with Argon2id version 0x13
// (RFC 9106). `secret` and `ad` may be empty; the salt must be at least 8
// bytes long. On failure the error is libargon2's fixed description and
// `out` is unspecified. Allocates the memory the parameters ask for.
std::expected<void, std::string_view> argon2id(std::span<const std::uint8_t> password,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> secret,
                                               std::span<const std::uint8_t> ad, const Argon2idParams& params,
                                               std::span<std::uint8_t> out) noexcept;

}  // namespace vesk::common::crypto
