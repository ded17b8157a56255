/*
 * Wraps the C blake3_hasher, kept as raw bytes inside Blake3. The constructor or a factory picks
 * the mode by initialising that state, update feeds input into it, and finalize reads output
 * without changing it.
 */
#include "common/crypto/blake3.hpp"

#include <blake3.h>

namespace vesk::common::crypto {

// The header reserves the state by a fixed size without seeing the C type. A struct of another
// size stops the build here; a larger one would otherwise overrun the array.
static_assert(sizeof(blake3_hasher) == Blake3::kStateSize && alignof(blake3_hasher) <= 8);
static_assert(BLAKE3_KEY_LEN == kBlake3KeySize && BLAKE3_OUT_LEN == kBlake3OutSize);

namespace {

blake3_hasher* hasher(unsigned char* state) { return reinterpret_cast<blake3_hasher*>(state); }
const blake3_hasher* hasher(const unsigned char* state) { return reinterpret_cast<const blake3_hasher*>(state); }

}  // namespace

Blake3::Blake3() noexcept { blake3_hasher_init(hasher(state_)); }

Blake3 Blake3::keyed(std::span<const std::uint8_t, kBlake3KeySize> key) noexcept {
  // The tag skips the plain-hash initialisation, as the keyed one below sets up the state itself.
  Blake3 h{Uninitialised{}};
  blake3_hasher_init_keyed(hasher(h.state_), key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) noexcept {
  return derive_key_raw({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
}

Blake3 Blake3::derive_key_raw(std::span<const std::uint8_t> context) noexcept {
  Blake3 h{Uninitialised{}};
  blake3_hasher_init_derive_key_raw(hasher(h.state_), context.data(), context.size());
  return h;
}

void Blake3::update(std::span<const std::uint8_t> data) noexcept {
  blake3_hasher_update(hasher(state_), data.data(), data.size());
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  blake3_hasher_finalize(hasher(state_), out.data(), out.size());
}

void blake3_hash(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
  Blake3 h;
  h.update(data);
  h.finalize(out);
}

}  // namespace vesk::common::crypto
