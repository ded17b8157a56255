// The ciphers taken from nettle: Camellia, Blowfish, CAST-128 and Twofish
// blocks, nettle's CTR and CFB8 modes over any BlockCipher, and Salsa20. No
// BoringSSL header may be included here: nettle's names collide with its.
#include <string.h>

#include <cstring>

#include <nettle/blowfish.h>
#include <nettle/camellia.h>
#include <nettle/cast128.h>
#include <nettle/cfb.h>
#include <nettle/ctr.h>
#include <nettle/salsa20.h>
#include <nettle/twofish.h>

#include "common/crypto/backends.hpp"

namespace vesk::common::crypto {

namespace {

// NettleBlock adapts one nettle context and its encryption function.
template <class Ctx, void (*Encrypt)(const Ctx*, size_t, uint8_t*, const uint8_t*), std::size_t BlockSize>
class NettleBlock final : public BlockCipher {
 public:
  template <class SetKey>
  explicit NettleBlock(SetKey&& set_key) {
    set_key(&ctx_);
  }
  ~NettleBlock() override { explicit_bzero(&ctx_, sizeof ctx_); }
  std::size_t block_size() const noexcept override { return BlockSize; }
  void encrypt_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept override {
    Encrypt(&ctx_, BlockSize, out.data(), in.data());
  }

 private:
  Ctx ctx_;
};

using Camellia128Block = NettleBlock<camellia128_ctx, camellia128_crypt, CAMELLIA_BLOCK_SIZE>;
using Camellia256Block = NettleBlock<camellia256_ctx, camellia256_crypt, CAMELLIA_BLOCK_SIZE>;
using BlowfishBlock = NettleBlock<blowfish_ctx, blowfish_encrypt, BLOWFISH_BLOCK_SIZE>;
using Cast128Block = NettleBlock<cast128_ctx, cast128_encrypt, CAST128_BLOCK_SIZE>;
using TwofishBlock = NettleBlock<twofish_ctx, twofish_encrypt, TWOFISH_BLOCK_SIZE>;

// encrypt_blocks is a nettle_cipher_func over a BlockCipher, so that
// nettle's modes run over any cipher of ours; `length` is whole blocks.
void encrypt_blocks(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  const auto& cipher = *static_cast<const BlockCipher*>(ctx);
  const std::size_t bs = cipher.block_size();
  for (std::size_t i = 0; i < length; i += bs) cipher.encrypt_block({src + i, bs}, {dst + i, bs});
}

// nettle's ctr_crypt steps the counter by a whole block even for a partial
// one, so the unused rest of a block's key stream is kept for the next call.
class CtrStream final : public StreamCipher {
 public:
  CtrStream(BlockCipherPtr cipher, std::span<const std::uint8_t> iv)
      : cipher_(std::move(cipher)), bs_(cipher_->block_size()), used_(bs_) {
    std::memcpy(ctr_, iv.data(), bs_);
  }
  ~CtrStream() override { explicit_bzero(stream_, sizeof stream_); }
  void apply(std::span<std::uint8_t> data) noexcept override {
    std::uint8_t* p = data.data();
    std::size_t left = data.size();
    for (; left > 0 && used_ < bs_; --left) *p++ ^= stream_[used_++];
    const std::size_t whole = left / bs_ * bs_;
    if (whole > 0) {
      ctr_crypt(cipher_.get(), encrypt_blocks, bs_, ctr_, whole, p, p);
      p += whole;
      left -= whole;
    }
    if (left > 0) {
      std::memset(stream_, 0, bs_);
      ctr_crypt(cipher_.get(), encrypt_blocks, bs_, ctr_, bs_, stream_, stream_);
      for (used_ = 0; used_ < left; ++used_) p[used_] ^= stream_[used_];
    }
  }

 private:
  BlockCipherPtr cipher_;
  std::size_t bs_;
  std::uint8_t ctr_[kMaxBlockSize];
  std::uint8_t stream_[kMaxBlockSize] = {};
  std::size_t used_;
};

// CFB8 carries its whole state in the shift register, so any piece continues.
class Cfb8Stream final : public StreamCipher {
 public:
  Cfb8Stream(BlockCipherPtr cipher, CipherDirection direction, std::span<const std::uint8_t> iv)
      : cipher_(std::move(cipher)), bs_(cipher_->block_size()), encrypt_(direction == CipherDirection::Encrypt) {
    std::memcpy(iv_, iv.data(), bs_);
  }
  void apply(std::span<std::uint8_t> data) noexcept override {
    if (encrypt_)
      cfb8_encrypt(cipher_.get(), encrypt_blocks, bs_, iv_, data.size(), data.data(), data.data());
    else
      cfb8_decrypt(cipher_.get(), encrypt_blocks, bs_, iv_, data.size(), data.data(), data.data());
  }

 private:
  BlockCipherPtr cipher_;
  std::size_t bs_;
  bool encrypt_;
  std::uint8_t iv_[kMaxBlockSize];
};

}  // namespace

namespace detail {

BlockCipherPtr make_nettle_block(BlockCipherKind kind, std::span<const std::uint8_t> key) {
  const std::size_t n = key.size();
  const std::uint8_t* k = key.data();
  switch (kind) {
    case BlockCipherKind::Camellia128:
      return std::make_unique<Camellia128Block>([k](camellia128_ctx* c) { camellia128_set_encrypt_key(c, k); });
    case BlockCipherKind::Camellia192:
      return std::make_unique<Camellia256Block>([k](camellia256_ctx* c) { camellia192_set_encrypt_key(c, k); });
    case BlockCipherKind::Camellia256:
      return std::make_unique<Camellia256Block>([k](camellia256_ctx* c) { camellia256_set_encrypt_key(c, k); });
    case BlockCipherKind::Blowfish:
      // nettle reports weak keys but schedules them all the same; the
      // protocols that use Blowfish take whatever key their peer has.
      return std::make_unique<BlowfishBlock>([k, n](blowfish_ctx* c) { (void)blowfish_set_key(c, n, k); });
    case BlockCipherKind::Cast128:
      return std::make_unique<Cast128Block>([k, n](cast128_ctx* c) { cast5_set_key(c, n, k); });
    case BlockCipherKind::Twofish:
      return std::make_unique<TwofishBlock>([k, n](twofish_ctx* c) { twofish_set_key(c, n, k); });
    default: return nullptr;
  }
}

StreamCipherPtr make_nettle_mode(BlockCipherPtr cipher, CipherMode mode, CipherDirection direction,
                                 std::span<const std::uint8_t> iv) {
  if (mode == CipherMode::Ctr) return std::make_unique<CtrStream>(std::move(cipher), iv);
  return std::make_unique<Cfb8Stream>(std::move(cipher), direction, iv);
}

}  // namespace detail

void salsa20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 8> nonce,
                 std::span<std::uint8_t> data) noexcept {
  salsa20_ctx ctx;
  salsa20_256_set_key(&ctx, key.data());
  salsa20_set_nonce(&ctx, nonce.data());
  salsa20_crypt(&ctx, data.size(), data.data(), data.data());
  explicit_bzero(&ctx, sizeof ctx);
}

}  // namespace vesk::common::crypto
