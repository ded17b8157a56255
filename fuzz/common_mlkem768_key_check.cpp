// The ML-KEM-768 encapsulation-key check on arbitrary bytes, and
// encapsulation to every key it accepts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/crypto/mlkem768.hpp"

namespace mlkem = vesk::common::crypto::mlkem768;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, mlkem::kEncapsulationKeySize> ek{};
  std::memcpy(ek.data(), data, std::min(size, ek.size()));
  const bool canonical = mlkem::check_encapsulation_key(ek);
  const std::array<std::uint8_t, mlkem::kSeedSize> m{};
  std::array<std::uint8_t, mlkem::kCiphertextSize> ct;
  std::array<std::uint8_t, mlkem::kSharedSecretSize> shared;
  // Encapsulation refuses exactly the keys the check refuses.
  if (mlkem::encapsulate(ek, m, ct, shared) != canonical) __builtin_trap();
  return 0;
}
