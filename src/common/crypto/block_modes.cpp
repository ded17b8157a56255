// The stream modes written here over the BlockCipher interface (OFB, CFB of
// whole blocks, CFB1), and the choice of which library serves a mode.
#include <string.h>

#include <cstring>

#include "common/crypto/backends.hpp"
#include "common/crypto/stream_cipher.hpp"

namespace vesk::common::crypto {

namespace {

// BlockModeStream holds the cipher and the feedback register that OFB and
// both CFB forms share.
class BlockModeStream : public StreamCipher {
 protected:
  BlockModeStream(BlockCipherPtr cipher, std::span<const std::uint8_t> iv)
      : cipher_(std::move(cipher)), bs_(cipher_->block_size()) {
    std::memcpy(reg_, iv.data(), bs_);
  }
  ~BlockModeStream() override { explicit_bzero(reg_, sizeof reg_); }
  void encrypt_register(std::uint8_t* out) const noexcept { cipher_->encrypt_block({reg_, bs_}, {out, bs_}); }

  BlockCipherPtr cipher_;
  std::size_t bs_;
  std::uint8_t reg_[kMaxBlockSize];
  std::size_t pos_ = 0;  // bytes of the current block already used
};

// OFB: the register is enciphered again for every block; its output is
// the key stream.
class OfbStream final : public BlockModeStream {
 public:
  OfbStream(BlockCipherPtr cipher, std::span<const std::uint8_t> iv) : BlockModeStream(std::move(cipher), iv) {}
  void apply(std::span<std::uint8_t> data) noexcept override {
    for (std::uint8_t& b : data) {
      if (pos_ == 0) encrypt_register(reg_);
      b ^= reg_[pos_];
      pos_ = (pos_ + 1) % bs_;
    }
  }
};

// CFB of whole blocks, kept as OpenSSL keeps it: after the block function
// the register holds the key stream, and each byte of it is replaced by the
// cipher-text byte it produced, so that a full register is the last
// cipher-text block.
class CfbStream final : public BlockModeStream {
 public:
  CfbStream(BlockCipherPtr cipher, CipherDirection direction, std::span<const std::uint8_t> iv)
      : BlockModeStream(std::move(cipher), iv), encrypt_(direction == CipherDirection::Encrypt) {}
  void apply(std::span<std::uint8_t> data) noexcept override {
    std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // The rest of a block begun by the previous call, then whole blocks
    // without the per-byte position arithmetic, then the start of the next.
    for (; left > 0 && pos_ != 0; --left) step(*p++);
    for (; left >= bs_; left -= bs_, p += bs_) {
      encrypt_register(reg_);
      for (std::size_t i = 0; i < bs_; ++i) {
        const std::uint8_t in = p[i];
        p[i] = static_cast<std::uint8_t>(in ^ reg_[i]);
        reg_[i] = encrypt_ ? p[i] : in;
      }
    }
    for (; left > 0; --left) step(*p++);
  }

 private:
  void step(std::uint8_t& b) noexcept {
    if (pos_ == 0) encrypt_register(reg_);
    const std::uint8_t in = b;
    b = static_cast<std::uint8_t>(in ^ reg_[pos_]);
    reg_[pos_] = encrypt_ ? b : in;
    pos_ = (pos_ + 1) % bs_;
  }

  bool encrypt_;
};

// CFB1: one block operation per bit, most significant bit first; the
// register shifts left by one bit and takes in the cipher-text bit.
class Cfb1Stream final : public BlockModeStream {
 public:
  Cfb1Stream(BlockCipherPtr cipher, CipherDirection direction, std::span<const std::uint8_t> iv)
      : BlockModeStream(std::move(cipher), iv), encrypt_(direction == CipherDirection::Encrypt) {}
  ~Cfb1Stream() override { explicit_bzero(stream_, sizeof stream_); }
  void apply(std::span<std::uint8_t> data) noexcept override {
    for (std::uint8_t& b : data) {
      std::uint8_t out = 0;
      for (int bit = 7; bit >= 0; --bit) {
        encrypt_register(stream_);
        const unsigned in_bit = (b >> bit) & 1u;
        const unsigned out_bit = in_bit ^ (stream_[0] >> 7);
        out = static_cast<std::uint8_t>(out | out_bit << bit);
        shift_in(encrypt_ ? out_bit : in_bit);
      }
      b = out;
    }
  }

 private:
  void shift_in(unsigned bit) noexcept {
    for (std::size_t i = 0; i + 1 < bs_; ++i) reg_[i] = static_cast<std::uint8_t>(reg_[i] << 1 | reg_[i + 1] >> 7);
    reg_[bs_ - 1] = static_cast<std::uint8_t>(reg_[bs_ - 1] << 1 | bit);
  }

  bool encrypt_;
  std::uint8_t stream_[kMaxBlockSize] = {};
};

bool is_aes(BlockCipherKind kind) {
  return kind == BlockCipherKind::Aes128 || kind == BlockCipherKind::Aes192 || kind == BlockCipherKind::Aes256;
}

}  // namespace

std::expected<StreamCipherPtr, LengthError> make_block_stream(BlockCipherPtr cipher, CipherMode mode,
                                                              CipherDirection direction,
                                                              std::span<const std::uint8_t> iv) {
  if (iv.size() != cipher->block_size()) return std::unexpected(LengthError{"block stream", "iv", iv.size()});
  switch (mode) {
    case CipherMode::Ctr:
    case CipherMode::Cfb8: return detail::make_nettle_mode(std::move(cipher), mode, direction, iv);
    case CipherMode::Ofb: return std::make_unique<OfbStream>(std::move(cipher), iv);
    case CipherMode::Cfb: return std::make_unique<CfbStream>(std::move(cipher), direction, iv);
    default: return std::make_unique<Cfb1Stream>(std::move(cipher), direction, iv);
  }
}

std::expected<StreamCipherPtr, LengthError> make_block_stream(BlockCipherKind kind, CipherMode mode,
                                                              CipherDirection direction,
                                                              std::span<const std::uint8_t> key,
                                                              std::span<const std::uint8_t> iv) {
  if (auto refused = detail::check_block_key(kind, key)) return std::unexpected(*refused);
  if (iv.size() != block_cipher_block_size(kind))
    return std::unexpected(LengthError{block_cipher_name(kind), "iv", iv.size()});
  // BoringSSL's AES modes run several blocks at once on AES-NI.
  if (is_aes(kind) && (mode == CipherMode::Ctr || mode == CipherMode::Ofb || mode == CipherMode::Cfb))
    return detail::make_aes_stream(mode, direction, key, iv);
  return make_block_stream(std::move(*make_block_cipher(kind, key)), mode, direction, iv);
}

}  // namespace vesk::common::crypto
