// What each library's file provides to the others in common/crypto. Inside
// common/crypto only: this header includes no library header, so that
// nettle's and BoringSSL's headers never meet in one file. Keys and IVs
// reach these functions already checked for length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/crypto/block_cipher.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/stream_cipher.hpp"

struct env_md_st;

namespace vesk::common::crypto::detail {

// boring_md: BoringSSL's EVP_MD of `kind` (digest.cpp).
const env_md_st* boring_md(HashKind kind);

// check_block_key: the refusal of a key length `kind` does not take, if any.
std::optional<LengthError> check_block_key(BlockCipherKind kind, std::span<const std::uint8_t> key);

// BoringSSL (boring_ciphers.cpp): AES and 3DES blocks; AES in CTR, OFB and CFB.
BlockCipherPtr make_boring_block(BlockCipherKind kind, std::span<const std::uint8_t> key);
StreamCipherPtr make_aes_stream(CipherMode mode, CipherDirection direction, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv);

// nettle (nettle_ciphers.cpp): Camellia, Blowfish, CAST-128 and Twofish
// blocks; nettle's CTR and CFB8 over any block cipher.
BlockCipherPtr make_nettle_block(BlockCipherKind kind, std::span<const std::uint8_t> key);
StreamCipherPtr make_nettle_mode(BlockCipherPtr cipher, CipherMode mode, CipherDirection direction,
                                 std::span<const std::uint8_t> iv);

}  // namespace vesk::common::crypto::detail
