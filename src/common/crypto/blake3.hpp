// BLAKE3 in all its modes (hash, keyed hash, key derivation with a text or a
// raw byte context) and any output length, over the official C code with its
// run-time choice of SSE2, SSE4.1, AVX2 or AVX-512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk::common::crypto {

inline constexpr std::size_t kBlake3KeySize = 32;
inline constexpr std::size_t kBlake3OutSize = 32;

// Blake3 is an incremental hasher; it holds its whole state (about 2 KB)
// inline and never allocates. Copies are independent.
class Blake3 {
 public:
  // The plain hash.
  Blake3() noexcept;
  // keyed: the keyed hash (MAC) under a 32-byte key.
  static Blake3 keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept;
  // derive_key: key derivation with a text context (normally a fixed,
  // application-specific string); the key material goes through update.
  static Blake3 derive_key(std::string_view context) noexcept;
  // derive_key_raw: the same with a context of arbitrary bytes (0x00 bytes
  // included), hashed as they are.
  static Blake3 derive_key_raw(std::span<const std::uint8_t> context) noexcept;

  void update(std::span<const std::uint8_t> data) noexcept;
  // finalize writes the first out.size() bytes of the output stream (any
  // length; the first 32 are the standard digest). The hasher stays usable:
  // more input may follow and finalize may be called again.
  void finalize(std::span<std::uint8_t> out) const noexcept;

  static constexpr std::size_t kStateSize = 1912;

 private:
  struct Uninitialised {};
  explicit Blake3(Uninitialised) noexcept {}
  alignas(8) unsigned char state_[kStateSize];
};

// blake3_hash writes the plain hash of `data` (out.size() bytes).
void blake3_hash(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;

}  // namespace vesk::common::crypto
