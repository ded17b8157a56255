/*
 * Seals and opens records in place through BoringSSL's EVP_AEAD interface. create checks the key
 * length against the kind, builds a context and hands it to an Aead, which owns it from then on.
 * seal and open share one record layout, text first and the 16-byte tag last, and check the nonce
 * and record lengths before they touch the context.
 */
#include "common/crypto/aead.hpp"

#include <new>
#include <utility>

#include <openssl/aead.h>

namespace vesk::common::crypto {

namespace {

const EVP_AEAD* evp_aead(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return EVP_aead_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aead_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305: return EVP_aead_chacha20_poly1305();
    case AeadKind::XChaCha20Poly1305: return EVP_aead_xchacha20_poly1305();
  }
  return nullptr;
}

}  // namespace

std::string_view aead_name(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm: return "aes-128-gcm";
    case AeadKind::Aes256Gcm: return "aes-256-gcm";
    case AeadKind::ChaCha20Poly1305: return "chacha20-poly1305";
    case AeadKind::XChaCha20Poly1305: return "xchacha20-poly1305";
  }
  return "aead";
}

// Defined here because it needs BoringSSL's header, while aead.hpp merely forward-declares the
// context struct.
void Aead::CtxFree::operator()(evp_aead_ctx_st* ctx) const noexcept { EVP_AEAD_CTX_free(ctx); }

Aead::Aead(AeadKind kind, std::unique_ptr<evp_aead_ctx_st, CtxFree> ctx) noexcept
    : kind_(kind), ctx_(std::move(ctx)) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

std::expected<Aead, LengthError> Aead::create(AeadKind kind, std::span<const std::uint8_t> key) {
  if (key.size() != aead_key_size(kind)) return std::unexpected(LengthError{aead_name(kind), "key", key.size()});
  std::unique_ptr<evp_aead_ctx_st, CtxFree> ctx(
      EVP_AEAD_CTX_new(evp_aead(kind), key.data(), key.size(), kAeadTagSize));
  // With a key of the right length only an allocation failure is left.
  if (!ctx) throw std::bad_alloc();
  return Aead(kind, std::move(ctx));
}

bool Aead::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                std::span<std::uint8_t> record) const noexcept {
  // The length test must come before the subtraction below, which would wrap around for a record
  // under 16 bytes.
  if (nonce.size() != aead_nonce_size(kind_) || record.size() < kAeadTagSize) return false;
  // A 20-byte record gives n = 4: text in bytes 0 to 3, tag in bytes 4 to 19.
  const std::size_t n = record.size() - kAeadTagSize;
  std::size_t tag_len = 0;
  // Output and input are the same pointer, so the text is encrypted in place; without extra input
  // the tag takes exactly 16 bytes.
  return EVP_AEAD_CTX_seal_scatter(ctx_.get(), record.data(), record.data() + n, &tag_len, kAeadTagSize,
                                   nonce.data(), nonce.size(), record.data(), n, nullptr, 0, ad.data(),
                                   ad.size()) == 1;
}

bool Aead::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                std::span<std::uint8_t> record) const noexcept {
  if (nonce.size() != aead_nonce_size(kind_) || record.size() < kAeadTagSize) return false;
  const std::size_t n = record.size() - kAeadTagSize;
  return EVP_AEAD_CTX_open_gather(ctx_.get(), record.data(), nonce.data(), nonce.size(), record.data(), n,
                                  record.data() + n, kAeadTagSize, ad.data(), ad.size()) == 1;
}

}  // namespace vesk::common::crypto
