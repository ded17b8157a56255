// The TLS 1.3 cipher suites of the hand-built TLS 1.3 clients (restls, JLS,
// REALITY), and Tls13Secret, the fixed-size holder of the hash-length values
// their key schedule produces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::transport {

// Tls13Suite: the negotiated cipher suite; the value is its code in the
// ServerHello (RFC 8446 B.4).
enum class Tls13Suite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,         // TLS_AES_128_GCM_SHA256
  Aes256GcmSha384 = 0x1302,         // TLS_AES_256_GCM_SHA384
  Chacha20Poly1305Sha256 = 0x1303,  // TLS_CHACHA20_POLY1305_SHA256
};

// Per-record constants shared by all three suites.
inline constexpr std::size_t kTls13IvLen = 12;
inline constexpr std::size_t kTls13TagLen = 16;
// The longest hash (SHA-384) and key (AES-256, ChaCha20) of any suite.
inline constexpr std::size_t kTls13MaxHashLen = 48;
inline constexpr std::size_t kTls13MaxKeyLen = 32;

// tls13_hash_len: Hash.length of the suite's hash (32 for SHA-256, 48 for SHA-384).
constexpr std::size_t tls13_hash_len(Tls13Suite suite) {
  return suite == Tls13Suite::Aes256GcmSha384 ? 48 : 32;
}

// tls13_key_len: the AEAD key length (16 for AES-128-GCM, else 32).
constexpr std::size_t tls13_key_len(Tls13Suite suite) {
  return suite == Tls13Suite::Aes128GcmSha256 ? 16 : 32;
}

// Tls13Secret: up to kTls13MaxHashLen bytes (a digest, an HMAC, a traffic or
// master secret), held inline and wiped when destroyed. Compare secrets with
// a constant-time comparison, never with ==.
class Tls13Secret {
 public:
  Tls13Secret() = default;
  // Copies `bytes`; more than kTls13MaxHashLen bytes throws std::length_error.
  explicit Tls13Secret(std::span<const std::uint8_t> bytes);
  Tls13Secret(const Tls13Secret&) = default;
  Tls13Secret& operator=(const Tls13Secret&) = default;
  ~Tls13Secret();

  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), len_}; }
  std::size_t size() const noexcept { return len_; }

  // fill gives write access to the first `len` (<= kTls13MaxHashLen) bytes,
  // which become the value; for the functions that compute one in place.
  std::span<std::uint8_t> fill(std::size_t len);

 private:
  std::array<std::uint8_t, kTls13MaxHashLen> bytes_{};
  std::uint8_t len_ = 0;
};

}  // namespace vesk::transport
