/*
 * Picks the library that implements a block cipher, after checking the key length.
 * make_block_cipher runs check_block_key, which tests the key against key_range, and then passes
 * it to BoringSSL or nettle. make_block_stream calls the same check before it chooses a backend,
 * so both paths accept the same lengths.
 */
#include "common/crypto/block_cipher.hpp"

#include "common/crypto/backends.hpp"

namespace vesk::common::crypto {

namespace {

// Both bounds are inclusive; a kind with one fixed key length has min equal to max.
struct KeyRange {
  std::size_t min;
  std::size_t max;
};

KeyRange key_range(BlockCipherKind kind) {
  switch (kind) {
    case BlockCipherKind::Aes128:
    case BlockCipherKind::Camellia128: return {16, 16};
    case BlockCipherKind::Aes192:
    case BlockCipherKind::Camellia192:
    case BlockCipherKind::TripleDes: return {24, 24};
    case BlockCipherKind::Aes256:
    case BlockCipherKind::Camellia256: return {32, 32};
    case BlockCipherKind::Blowfish: return {8, 56};
    case BlockCipherKind::Cast128: return {5, 16};
    case BlockCipherKind::Twofish: return {16, 32};
  }
  return {0, 0};
}

// Every kind not listed goes to nettle, so a new kind served by BoringSSL has to be added here.
bool from_boringssl(BlockCipherKind kind) {
  switch (kind) {
    case BlockCipherKind::Aes128:
    case BlockCipherKind::Aes192:
    case BlockCipherKind::Aes256:
    case BlockCipherKind::TripleDes: return true;
    default: return false;
  }
}

}  // namespace

std::string_view block_cipher_name(BlockCipherKind kind) {
  switch (kind) {
    case BlockCipherKind::Aes128: return "aes-128";
    case BlockCipherKind::Aes192: return "aes-192";
    case BlockCipherKind::Aes256: return "aes-256";
    case BlockCipherKind::Camellia128: return "camellia-128";
    case BlockCipherKind::Camellia192: return "camellia-192";
    case BlockCipherKind::Camellia256: return "camellia-256";
    case BlockCipherKind::Blowfish: return "blowfish";
    case BlockCipherKind::Cast128: return "cast128";
    case BlockCipherKind::Twofish: return "twofish";
    case BlockCipherKind::TripleDes: return "3des";
  }
  return "block cipher";
}

std::optional<LengthError> detail::check_block_key(BlockCipherKind kind, std::span<const std::uint8_t> key) {
  const KeyRange range = key_range(kind);
  // A 7-byte Blowfish key is below min 8 and is refused, while 8 and 56 bytes pass.
  if (key.size() < range.min || key.size() > range.max) return LengthError{block_cipher_name(kind), "key", key.size()};
  return std::nullopt;
}

std::expected<BlockCipherPtr, LengthError> make_block_cipher(BlockCipherKind kind,
                                                             std::span<const std::uint8_t> key) {
  // The backends expect checked keys, so the refusal has to come before the dispatch.
  if (auto refused = detail::check_block_key(kind, key)) return std::unexpected(*refused);
  return from_boringssl(kind) ? detail::make_boring_block(kind, key) : detail::make_nettle_block(kind, key);
}

}  // namespace vesk::common::crypto
