// Aead: the authenticated ciphers of the protocols' records (AES-GCM,
// ChaCha20-Poly1305, XChaCha20-Poly1305), sealing and opening in place over
// the caller's buffer with an explicit nonce and associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "common/crypto/length_error.hpp"

struct evp_aead_ctx_st;

namespace vesk::common::crypto {

enum class AeadKind : std::uint8_t {
  Aes128Gcm,          // 16-byte key, 12-byte nonce
  Aes256Gcm,          // 32-byte key, 12-byte nonce
  ChaCha20Poly1305,   // 32-byte key, 12-byte nonce (RFC 8439)
  XChaCha20Poly1305,  // 32-byte key, 24-byte nonce
};

// Every kind appends a 16-byte tag.
inline constexpr std::size_t kAeadTagSize = 16;

constexpr std::size_t aead_key_size(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }
constexpr std::size_t aead_nonce_size(AeadKind kind) { return kind == AeadKind::XChaCha20Poly1305 ? 24 : 12; }
// aead_name: "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "xchacha20-poly1305".
std::string_view aead_name(AeadKind kind);

class Aead {
 public:
  // create keys a cipher of `kind`; a key of any length but aead_key_size(kind)
  // is refused. The key is copied into the cipher's schedule; the caller's
  // bytes are not retained. Allocates once; sealing and opening never do.
  static std::expected<Aead, LengthError> create(AeadKind kind, std::span<const std::uint8_t> key);

  // A moved-from Aead may only be destroyed or assigned to.
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();  // wipes the key schedule

  AeadKind kind() const noexcept { return kind_; }

  // seal encrypts the first record.size() - 16 bytes of `record` in place
  // and writes the tag into its last 16 bytes. False only when `nonce` is not
  // aead_nonce_size(kind()) bytes long or `record` is shorter than the tag;
  // `record` is then unchanged. `ad` may be empty.
  [[nodiscard]] bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                          std::span<std::uint8_t> record) const noexcept;

  // open checks and decrypts a record sealed as above: on success the first
  // record.size() - 16 bytes hold the plaintext. False when the tag does not
  // verify, the nonce has the wrong length or the record is shorter than the
  // tag; the record's bytes are then unspecified and must not be used.
  [[nodiscard]] bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                          std::span<std::uint8_t> record) const noexcept;

 private:
  struct CtxFree {
    void operator()(evp_aead_ctx_st* ctx) const noexcept;
  };
  Aead(AeadKind kind, std::unique_ptr<evp_aead_ctx_st, CtxFree> ctx) noexcept;

  AeadKind kind_;
  std::unique_ptr<evp_aead_ctx_st, CtxFree> ctx_;
};

}  // namespace vesk::common::crypto
