// Digests the protocols name: MD5, SHA-1, SHA-224 and SHA-256 (one-shot,
// incremental and as HMAC), and BLAKE2b-256. The digests never allocate.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::common::crypto {

enum class HashKind : std::uint8_t { Md5, Sha1, Sha224, Sha256 };

inline constexpr std::size_t kMaxDigestSize = 32;
// digest_size: 16, 20, 28 and 32 bytes.
constexpr std::size_t digest_size(HashKind kind) {
  switch (kind) {
    case HashKind::Md5: return 16;
    case HashKind::Sha1: return 20;
    case HashKind::Sha224: return 28;
    case HashKind::Sha256: return 32;
  }
  return 0;
}

// Digest: the output of one hash or HMAC, digest_size(kind) bytes long.
class Digest {
 public:
  Digest() = default;
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool operator==(const Digest& o) const noexcept {
    return size_ == o.size_ && std::equal(bytes_.begin(), bytes_.begin() + size_, o.bytes_.begin());
  }

 private:
  friend class Hasher;
  friend Digest hmac(HashKind, std::span<const std::uint8_t>, std::span<const std::uint8_t>) noexcept;
  std::array<std::uint8_t, kMaxDigestSize> bytes_{};
  std::size_t size_ = 0;
};

// Hasher computes a digest over input given in pieces. Copying a Hasher
// copies its state, so a common prefix can be hashed once.
class Hasher {
 public:
  explicit Hasher(HashKind kind) noexcept;
  HashKind kind() const noexcept { return kind_; }
  void update(std::span<const std::uint8_t> data) noexcept;
  // finish returns the digest of everything given to update; the Hasher must
  // not be updated or finished again afterwards.
  Digest finish() noexcept;

  // The size of the largest state of the library's digests (SHA-256's).
  static constexpr std::size_t kStateSize = 112;

 private:
  HashKind kind_;
  alignas(8) unsigned char state_[kStateSize];
};

// One-shot digests.
std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 28> sha224(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) noexcept;
// blake2b_256: unkeyed BLAKE2b with a 32-byte output (RFC 7693).
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data) noexcept;

// hmac: HMAC (RFC 2104) of `data` under `key` with the digest `kind`.
Digest hmac(HashKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept;

}  // namespace vesk::common::crypto
