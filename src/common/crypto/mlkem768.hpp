// ML-KEM-768 (FIPS 203): key generation from the seeds (d, z), encapsulation
// from the message m, decapsulation with implicit rejection, and the input
// checks of FIPS 203 section 7. Constant time: no branch and no table index
// depends on a secret. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/crypto/random.hpp"

namespace vesk::common::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;  // each of d, z and m

using EncapsulationKeyView = std::span<const std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKeyView = std::span<const std::uint8_t, kDecapsulationKeySize>;
using CiphertextView = std::span<const std::uint8_t, kCiphertextSize>;
using SeedView = std::span<const std::uint8_t, kSeedSize>;

// keygen writes the key pair of the seeds `d` and `z`
// (ML-KEM.KeyGen_internal): the same seeds give the same keys.
void keygen(SeedView d, SeedView z, std::span<std::uint8_t, kEncapsulationKeySize> ek,
            std::span<std::uint8_t, kDecapsulationKeySize> dk) noexcept;
// keygen with d and then z drawn from `random`.
void keygen(RandomSource& random, std::span<std::uint8_t, kEncapsulationKeySize> ek,
            std::span<std::uint8_t, kDecapsulationKeySize> dk);

// check_encapsulation_key is the modulus check: true when decoding the key's
// 1152 coefficient bytes and encoding them again gives the same bytes (every
// 12-bit coefficient is below q = 3329).
bool check_encapsulation_key(EncapsulationKeyView ek) noexcept;

// encapsulate writes the ciphertext and the shared secret for `ek` and the
// message `m` (ML-KEM.Encaps_internal). False, writing nothing, when `ek`
// fails check_encapsulation_key.
[[nodiscard]] bool encapsulate(EncapsulationKeyView ek, SeedView m, std::span<std::uint8_t, kCiphertextSize> ct,
                               std::span<std::uint8_t, kSharedSecretSize> shared) noexcept;
// encapsulate with m drawn from `random` (only once `ek` has passed).
[[nodiscard]] bool encapsulate(RandomSource& random, EncapsulationKeyView ek,
                               std::span<std::uint8_t, kCiphertextSize> ct,
                               std::span<std::uint8_t, kSharedSecretSize> shared);

// decapsulate writes the shared secret of `ct` under `dk`. A ciphertext that
// was not made for this key yields the implicit-rejection secret (derived
// from z and the ciphertext), indistinguishable to the sender, not an
// error. False, writing nothing, only when `dk` fails its hash check (the
// hash of its embedded encapsulation key differs from the one it stores).
[[nodiscard]] bool decapsulate(DecapsulationKeyView dk, CiphertextView ct,
                               std::span<std::uint8_t, kSharedSecretSize> shared) noexcept;

}  // namespace vesk::common::crypto::mlkem768
