// ML-KEM-768 decapsulation of arbitrary bytes: the input is the
// decapsulation key followed by the ciphertext (short inputs are padded
// with zeros; a key whose hash check passes is made from the first bytes
// too, so that both the refusal and the full decapsulation run).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/crypto/mlkem768.hpp"

namespace mlkem = vesk::common::crypto::mlkem768;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, mlkem::kDecapsulationKeySize + mlkem::kCiphertextSize> in{};
  std::memcpy(in.data(), data, std::min(size, in.size()));
  const mlkem::DecapsulationKeyView dk(in.data(), mlkem::kDecapsulationKeySize);
  const mlkem::CiphertextView ct(in.data() + mlkem::kDecapsulationKeySize, mlkem::kCiphertextSize);
  std::array<std::uint8_t, mlkem::kSharedSecretSize> shared;
  (void)mlkem::decapsulate(dk, ct, shared);

  // The same bytes as seeds of a real key, so that decapsulation runs to
  // the end on a ciphertext that is arbitrary.
  std::array<std::uint8_t, mlkem::kEncapsulationKeySize> ek;
  std::array<std::uint8_t, mlkem::kDecapsulationKeySize> real;
  mlkem::keygen(mlkem::SeedView(in.data(), 32), mlkem::SeedView(in.data() + 32, 32), ek, real);
  if (!mlkem::decapsulate(real, ct, shared)) __builtin_trap();
  return 0;
}
