/*
 * Derives keys from secrets or passwords into buffers the caller owns, whose size sets how many
 * bytes are made. HKDF and PBKDF2 go to BoringSSL and Argon2id to libargon2, while the MD5 chain
 * is built here from single hashes. The functions share no state.
 */
#include "common/crypto/kdf.hpp"

#include <algorithm>

#include <argon2.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/md5.h>

#include "common/crypto/backends.hpp"

namespace vesk::common::crypto {

bool hkdf(HashKind kind, std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
          std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) noexcept {
  return HKDF(out.data(), out.size(), detail::boring_md(kind), secret.data(), secret.size(), salt.data(), salt.size(),
              info.data(), info.size()) == 1;
}

void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) noexcept {
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(),
                         salt.size(), std::max<std::uint32_t>(iterations, 1), out.size(), out.data());
}

void evp_bytes_to_key_md5(std::span<const std::uint8_t> password, std::span<std::uint8_t> key) noexcept {
  std::uint8_t block[MD5_DIGEST_LENGTH];
  std::size_t done = 0;
  // A 24-byte key takes 16 bytes from the first digest and min(16, 24 - 16) = 8 from the second;
  // an empty key skips the loop.
  while (done < key.size()) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    // The first round has no previous digest, and block is still uninitialised then.
    if (done > 0) MD5_Update(&ctx, block, sizeof block);
    MD5_Update(&ctx, password.data(), password.size());
    MD5_Final(block, &ctx);
    const std::size_t n = std::min(sizeof block, key.size() - done);
    std::copy_n(block, n, key.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
}

std::expected<void, std::string_view> argon2id(std::span<const std::uint8_t> password,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> secret,
                                               std::span<const std::uint8_t> ad, const Argon2idParams& params,
                                               std::span<std::uint8_t> out) noexcept {
  // Zeroing leaves the allocator callbacks null, so libargon2 allocates and frees its memory
  // itself.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  // Unlike threads, the lane count enters the hash, so changing it changes the output.
  ctx.lanes = params.parallelism;
  // Lanes run one after another on the calling thread: the result is the
  // same, and a worker thread never spawns threads of its own.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  // These flags leave the password and secret unwiped, so the const_casts above do not lead to
  // writes into the caller's buffers.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // The message is a static string, so the view outlives this call.
  if (rc != ARGON2_OK) return std::unexpected(std::string_view(argon2_error_message(rc)));
  return {};
}

}  // namespace vesk::common::crypto

