// StreamCipher: a keyed key stream over a byte stream, applied in pieces of
// any size (Shadowsocks' stream ciphers, VLESS's masking streams): block
// ciphers in CTR, OFB and the CFB modes, RC4, ChaCha20; and Salsa20 for
// one-shot packets.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "common/crypto/block_cipher.hpp"
#include "common/crypto/length_error.hpp"

namespace vesk::common::crypto {

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // apply encrypts or decrypts (by the direction it was made for) `data` in
  // place, continuing exactly where the previous call stopped: applying to
  // "ab" and then "c" equals applying to "abc". Never allocates.
  virtual void apply(std::span<std::uint8_t> data) noexcept = 0;
};
using StreamCipherPtr = std::unique_ptr<StreamCipher>;

enum class CipherMode : std::uint8_t {
  Ctr,   // counter mode: the IV is the first counter block, incremented as one big-endian number
  Ofb,   // output feedback
  Cfb,   // cipher feedback of whole blocks (CFB128 for 16-byte blocks, CFB64 for 8-byte ones)
  Cfb8,  // cipher feedback of one byte per block operation
  Cfb1,  // cipher feedback of one bit per block operation (bits taken from the most significant)
};
enum class CipherDirection : std::uint8_t { Encrypt, Decrypt };

// make_block_stream: `mode` over a cipher of `kind` keyed with `key`, from
// `iv` (one block). A wrong key or IV length is refused. CTR and OFB are the
// same in both directions.
std::expected<StreamCipherPtr, LengthError> make_block_stream(BlockCipherKind kind, CipherMode mode,
                                                              CipherDirection direction,
                                                              std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> iv);

// make_block_stream over a cipher built elsewhere (owned from here on).
std::expected<StreamCipherPtr, LengthError> make_block_stream(BlockCipherPtr cipher, CipherMode mode,
                                                              CipherDirection direction,
                                                              std::span<const std::uint8_t> iv);

// make_rc4: RC4 keyed with 1 to 256 bytes; the same in both directions.
std::expected<StreamCipherPtr, LengthError> make_rc4(std::span<const std::uint8_t> key);

// make_chacha20: the IETF ChaCha20 key stream (RFC 8439: 32-byte key, 12-byte
// nonce) from block `counter` on; the same in both directions. The stream
// ends after block 2^32 - 1; applying past it is not supported.
std::expected<StreamCipherPtr, LengthError> make_chacha20(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> nonce,
                                                          std::uint32_t counter = 0);

// salsa20_xor XORs `data` with the Salsa20/20 key stream of `key` and the
// 8-byte `nonce` from block 0 (one packet, not a stream).
void salsa20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 8> nonce,
                 std::span<std::uint8_t> data) noexcept;

}  // namespace vesk::common::crypto
