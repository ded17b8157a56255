/*
 * Computes digests through BoringSSL, choosing the algorithm by HashKind where a kind is given. A
 * Hasher sets up its library context inside its own state_ buffer on construction, update feeds
 * that context and finish reads the result out into a Digest. The fixed-size functions and hmac
 * work in one call and do not touch a Hasher.
 */
#include "common/crypto/digest.hpp"

#include <cstring>

#include <openssl/blake2.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "common/crypto/backends.hpp"

namespace vesk::common::crypto {

// The library contexts are laid over Hasher's state_ by casts, so each must fit its size and its
// 8-byte alignment; a context that outgrows it stops the build.
static_assert(sizeof(MD5_CTX) <= Hasher::kStateSize && alignof(MD5_CTX) <= 8);
static_assert(sizeof(SHA_CTX) <= Hasher::kStateSize && alignof(SHA_CTX) <= 8);
static_assert(sizeof(SHA256_CTX) <= Hasher::kStateSize && alignof(SHA256_CTX) <= 8);

const EVP_MD* detail::boring_md(HashKind kind) {
  switch (kind) {
    case HashKind::Md5: return EVP_md5();
    case HashKind::Sha1: return EVP_sha1();
    case HashKind::Sha224: return EVP_sha224();
    case HashKind::Sha256: return EVP_sha256();
  }
  // Reached only by a value outside the enum.
  return nullptr;
}

Hasher::Hasher(HashKind kind) noexcept : kind_(kind) {
  switch (kind_) {
    case HashKind::Md5: MD5_Init(reinterpret_cast<MD5_CTX*>(state_)); break;
    case HashKind::Sha1: SHA1_Init(reinterpret_cast<SHA_CTX*>(state_)); break;
    // SHA-224 is SHA-256 with other start values and a cut output, so both share SHA256_CTX.
    case HashKind::Sha224: SHA224_Init(reinterpret_cast<SHA256_CTX*>(state_)); break;
    case HashKind::Sha256: SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); break;
  }
}

void Hasher::update(std::span<const std::uint8_t> data) noexcept {
  switch (kind_) {
    case HashKind::Md5: MD5_Update(reinterpret_cast<MD5_CTX*>(state_), data.data(), data.size()); break;
    case HashKind::Sha1: SHA1_Update(reinterpret_cast<SHA_CTX*>(state_), data.data(), data.size()); break;
    case HashKind::Sha224: SHA224_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size()); break;
    case HashKind::Sha256: SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size()); break;
  }
}

Digest Hasher::finish() noexcept {
  Digest d;
  // The library writes just this many bytes, 20 for Sha1, and the rest of bytes_ stays zero; size_
  // keeps bytes() to the written part.
  d.size_ = digest_size(kind_);
  switch (kind_) {
    case HashKind::Md5: MD5_Final(d.bytes_.data(), reinterpret_cast<MD5_CTX*>(state_)); break;
    case HashKind::Sha1: SHA1_Final(d.bytes_.data(), reinterpret_cast<SHA_CTX*>(state_)); break;
    case HashKind::Sha224: SHA224_Final(d.bytes_.data(), reinterpret_cast<SHA256_CTX*>(state_)); break;
    case HashKind::Sha256: SHA256_Final(d.bytes_.data(), reinterpret_cast<SHA256_CTX*>(state_)); break;
  }
  return d;
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 16> out;
  MD5(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 20> out;
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 28> sha224(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 28> out;
  SHA224(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// BLAKE2b has no HashKind, so it is available neither in Hasher nor in hmac.
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, 32> out;
  BLAKE2B256(data.data(), data.size(), out.data());
  return out;
}

Digest hmac(HashKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept {
  Digest d;
  // HMAC() reports here how many bytes it wrote, such as 28 for Sha224; bytes_ holds 32, enough
  // for each kind.
  unsigned len = 0;
  // HMAC() fails only on allocation, which the one-shot form does not do.
  HMAC(detail::boring_md(kind), key.data(), key.size(), data.data(), data.size(), d.bytes_.data(), &len);
  d.size_ = len;
  return d;
}

}  // namespace vesk::common::crypto
