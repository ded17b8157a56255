// BlockCipher: one block cipher keyed for encryption, the building block of
// the stream modes (stream_cipher.hpp) and of packet ciphers that run their
// own mode over a block (kcptun's CFB, VMess's one-block auth ID).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "common/crypto/length_error.hpp"

namespace vesk::common::crypto {

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  // block_size: 8 or 16 bytes for the ciphers here; at most kMaxBlockSize.
  virtual std::size_t block_size() const noexcept = 0;
  // encrypt_block enciphers one block: `in` and `out` are block_size() bytes
  // each and may be the same bytes. Callable from several threads at once.
  virtual void encrypt_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept = 0;
};
using BlockCipherPtr = std::unique_ptr<BlockCipher>;

inline constexpr std::size_t kMaxBlockSize = 16;

enum class BlockCipherKind : std::uint8_t {
  Aes128,       // 16-byte key, 16-byte block
  Aes192,       // 24-byte key
  Aes256,       // 32-byte key
  Camellia128,  // 16-byte key, 16-byte block (RFC 3713)
  Camellia192,  // 24-byte key
  Camellia256,  // 32-byte key
  Blowfish,     // 8 to 56-byte key, 8-byte block
  Cast128,      // 5 to 16-byte key, 8-byte block (RFC 2144)
  Twofish,      // 16 to 32-byte key (shorter ones zero-padded), 16-byte block
  TripleDes,    // 24-byte key (three DES keys, encrypt-decrypt-encrypt), 8-byte block
};

// block_cipher_block_size: 16 bytes, or 8 for Blowfish, CAST-128 and 3DES.
constexpr std::size_t block_cipher_block_size(BlockCipherKind kind) {
  return kind == BlockCipherKind::Blowfish || kind == BlockCipherKind::Cast128 || kind == BlockCipherKind::TripleDes
             ? 8
             : 16;
}

// block_cipher_name: "aes-128", "camellia-256", "blowfish", "cast128",
// "twofish", "3des", ...
std::string_view block_cipher_name(BlockCipherKind kind);

// make_block_cipher keys a cipher of `kind`; a key length the kind does not
// take is refused. The key is not retained.
std::expected<BlockCipherPtr, LengthError> make_block_cipher(BlockCipherKind kind,
                                                             std::span<const std::uint8_t> key);

}  // namespace vesk::common::crypto
