// The ciphers taken from BoringSSL: AES and 3DES blocks, AES in CTR, OFB and
// CFB128, RC4 and ChaCha20. No nettle header may be included here.
#include <algorithm>
#include <cstring>

#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/des.h>
#include <openssl/mem.h>
#include <openssl/rc4.h>

#include "common/crypto/backends.hpp"

namespace vesk::common::crypto {

namespace {

// Encrypts single AES blocks under a schedule expanded once in the constructor. The key length is
// taken as it comes, so it must already be 16, 24 or 32 bytes.
class AesBlock final : public BlockCipher {
 public:
  explicit AesBlock(std::span<const std::uint8_t> key) {
    AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &key_);
  }
  // The schedule gives the key away, so it is wiped too; a plain memset of a dying object may be
  // optimised away.
  ~AesBlock() override { OPENSSL_cleanse(&key_, sizeof key_); }
  std::size_t block_size() const noexcept override { return AES_BLOCK_SIZE; }
  void encrypt_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept override {
    AES_encrypt(in.data(), out.data(), &key_);
  }

 private:
  AES_KEY key_;
};

class TripleDesBlock final : public BlockCipher {
 public:
  // Reads 24 bytes as three DES keys, at offsets 0, 8 and 16, without consulting key.size(); a
  // shorter span would be read past its end.
  explicit TripleDesBlock(std::span<const std::uint8_t> key) {
    DES_cblock k;
    for (int i = 0; i < 3; ++i) {
      std::memcpy(k.bytes, key.data() + 8 * i, 8);
      // The unchecked form ignores parity bits and accepts weak keys, so no 24-byte key is
      // refused.
      DES_set_key_unchecked(&k, &ks_[i]);
    }
    OPENSSL_cleanse(&k, sizeof k);
  }
  ~TripleDesBlock() override { OPENSSL_cleanse(ks_, sizeof ks_); }
  std::size_t block_size() const noexcept override { return 8; }
  void encrypt_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept override {
    DES_cblock block;
    std::memcpy(block.bytes, in.data(), 8);
    // Encrypt with the first key, decrypt with the second, encrypt with the third; three equal
    // keys thus amount to single DES.
    DES_ecb3_encrypt(&block, reinterpret_cast<DES_cblock*>(out.data()), &ks_[0], &ks_[1], &ks_[2], DES_ENCRYPT);
  }

 private:
  DES_key_schedule ks_[3];
};

// AES in one of BoringSSL's streaming modes; `num_` is its position inside
// the current block, so pieces of any length continue the stream.
class AesStream final : public StreamCipher {
 public:
  AesStream(CipherMode mode, CipherDirection direction, std::span<const std::uint8_t> key,
            std::span<const std::uint8_t> iv)
      : mode_(mode), enc_(direction == CipherDirection::Encrypt ? AES_ENCRYPT : AES_DECRYPT) {
    // CTR, OFB and CFB run the block cipher forwards in both directions, so decryption needs the
    // encryption schedule too.
    AES_set_encrypt_key(key.data(), static_cast<unsigned>(key.size() * 8), &key_);
    std::memcpy(ivec_, iv.data(), sizeof ivec_);
  }
  ~AesStream() override {
    OPENSSL_cleanse(&key_, sizeof key_);
    OPENSSL_cleanse(ecount_, sizeof ecount_);
  }
  void apply(std::span<std::uint8_t> data) noexcept override {
    switch (mode_) {
      case CipherMode::Ctr: {
        // The CTR function counts in unsigned, the other two in int, hence the copy. After 20
        // bytes num_ is 4, the offset into the second keystream block.
        unsigned num = static_cast<unsigned>(num_);
        AES_ctr128_encrypt(data.data(), data.data(), data.size(), &key_, ivec_, ecount_, &num);
        num_ = static_cast<int>(num);
        break;
      }
      case CipherMode::Ofb: AES_ofb128_encrypt(data.data(), data.data(), data.size(), &key_, ivec_, &num_); break;
      // CFB alone needs the direction: it feeds back ciphertext, which is the output when
      // encrypting and the input when decrypting.
      default: AES_cfb128_encrypt(data.data(), data.data(), data.size(), &key_, ivec_, &num_, enc_); break;
    }
  }

 private:
  CipherMode mode_;
  int enc_;
  AES_KEY key_;
  std::uint8_t ivec_[AES_BLOCK_SIZE];
  std::uint8_t ecount_[AES_BLOCK_SIZE] = {};
  int num_ = 0;
};

class Rc4Stream final : public StreamCipher {
 public:
  explicit Rc4Stream(std::span<const std::uint8_t> key) {
    RC4_set_key(&key_, static_cast<unsigned>(key.size()), key.data());
  }
  ~Rc4Stream() override { OPENSSL_cleanse(&key_, sizeof key_); }
  void apply(std::span<std::uint8_t> data) noexcept override {
    RC4(&key_, data.size(), data.data(), data.data());
  }

 private:
  RC4_KEY key_;
};

class ChaCha20Stream final : public StreamCipher {
 public:
  ChaCha20Stream(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter)
      : counter_(counter) {
    std::memcpy(key_, key.data(), sizeof key_);
    std::memcpy(nonce_, nonce.data(), sizeof nonce_);
  }
  ~ChaCha20Stream() override {
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(block_, sizeof block_);
  }
  // Uses up leftover keystream, then whole blocks, then opens a block for the tail. With counter
  // 0, 100 bytes take block 0 whole and 36 bytes of block 1, leaving counter_ at 2; a next call of
  // 30 takes the remaining 28 and then 2 from block 2.
  void apply(std::span<std::uint8_t> data) noexcept override {
    std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // The rest of a block begun by the previous call.
    for (; left > 0 && used_ < kBlock; --left) *p++ ^= block_[used_++];
    const std::size_t whole = left / kBlock * kBlock;
    if (whole > 0) {
      CRYPTO_chacha_20(p, p, whole, key_, nonce_, counter_);
      counter_ += static_cast<std::uint32_t>(whole / kBlock);
      p += whole;
      left -= whole;
    }
    if (left > 0) {
      // XOR with zeros leaves the bare keystream in block_, whose rest serves the next call.
      std::memset(block_, 0, kBlock);
      CRYPTO_chacha_20(block_, block_, kBlock, key_, nonce_, counter_++);
      for (used_ = 0; used_ < left; ++used_) p[used_] ^= block_[used_];
    }
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::uint8_t key_[32];
  std::uint8_t nonce_[12];
  std::uint32_t counter_;
  std::uint8_t block_[kBlock] = {};
  // Starts at kBlock, meaning nothing is left over, so the first call does not read the zeroed
  // block_.
  std::size_t used_ = kBlock;
};

}  // namespace

namespace detail {

BlockCipherPtr make_boring_block(BlockCipherKind kind, std::span<const std::uint8_t> key) {
  if (kind == BlockCipherKind::TripleDes) return std::make_unique<TripleDesBlock>(key);
  return std::make_unique<AesBlock>(key);
}

StreamCipherPtr make_aes_stream(CipherMode mode, CipherDirection direction, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv) {
  return std::make_unique<AesStream>(mode, direction, key, iv);
}

}  // namespace detail

std::expected<StreamCipherPtr, LengthError> make_rc4(std::span<const std::uint8_t> key) {
  // Key setup repeats the key over a 256-byte table, so an empty key has nothing to repeat and
  // bytes past 256 would go unused.
  if (key.empty() || key.size() > 256) return std::unexpected(LengthError{"rc4", "key", key.size()});
  return std::make_unique<Rc4Stream>(key);
}

std::expected<StreamCipherPtr, LengthError> make_chacha20(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> nonce,
                                                          std::uint32_t counter) {
  // The constructor copies 32 and 12 bytes whatever the spans hold, so both lengths must be
  // settled first.
  if (key.size() != 32) return std::unexpected(LengthError{"chacha20", "key", key.size()});
  if (nonce.size() != 12) return std::unexpected(LengthError{"chacha20", "nonce", nonce.size()});
  return std::make_unique<ChaCha20Stream>(key, nonce, counter);
}

}  // namespace vesk::common::crypto
