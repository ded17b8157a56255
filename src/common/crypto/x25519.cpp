/*
 * Adapts the library's X25519 functions to fixed-size spans, so key lengths are settled at compile
 * time and the raw pointers passed on need no length checks.
 */
#include "common/crypto/x25519.hpp"

#include <openssl/curve25519.h>

namespace vesk::common::crypto {

X25519KeyPair x25519_keypair(RandomSource& random) {
  X25519KeyPair pair;
  // Stored as drawn: X25519 clamps the scalar internally whenever the key is used.
  random.fill(pair.private_key);
  X25519_public_from_private(pair.public_key.data(), pair.private_key.data());
  return pair;
}

std::array<std::uint8_t, kX25519KeySize> x25519_public_key(
    std::span<const std::uint8_t, kX25519KeySize> private_key) noexcept {
  std::array<std::uint8_t, kX25519KeySize> out;
  X25519_public_from_private(out.data(), private_key.data());
  return out;
}

bool x25519(std::span<std::uint8_t, kX25519KeySize> shared, std::span<const std::uint8_t, kX25519KeySize> private_key,
            std::span<const std::uint8_t, kX25519KeySize> peer_public) noexcept {
  return X25519(shared.data(), private_key.data(), peer_public.data()) == 1;
}

}  // namespace vesk::common::crypto
