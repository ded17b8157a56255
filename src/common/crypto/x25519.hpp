// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/crypto/random.hpp"

namespace vesk::common::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  std::array<std::uint8_t, kX25519KeySize> private_key;
  std::array<std::uint8_t, kX25519KeySize> public_key;
};

// x25519_keypair draws a private key from `random` and derives its public key.
X25519KeyPair x25519_keypair(RandomSource& random);

// x25519_public_key: the public key of `private_key`.
std::array<std::uint8_t, kX25519KeySize> x25519_public_key(
    std::span<const std::uint8_t, kX25519KeySize> private_key) noexcept;

// x25519 writes the shared secret of `private_key` and `peer_public` to
// `shared`. False when the peer's key is of small order (the secret would be
// all zeros); `shared` is then unspecified.
[[nodiscard]] bool x25519(std::span<std::uint8_t, kX25519KeySize> shared,
                          std::span<const std::uint8_t, kX25519KeySize> private_key,
                          std::span<const std::uint8_t, kX25519KeySize> peer_public) noexcept;

}  // namespace vesk::common::crypto
