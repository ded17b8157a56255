/*
 * Fills and wipes the inline buffer of Tls13Secret.
 */
#include "transport/tls13_suite.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/mem.h>

namespace vesk::transport {

Tls13Secret::Tls13Secret(std::span<const std::uint8_t> bytes) {
  auto out = fill(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
}

// Wipes the whole array, not just len_ bytes, since a longer earlier value may remain behind a
// shorter one.
Tls13Secret::~Tls13Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::span<std::uint8_t> Tls13Secret::fill(std::size_t len) {
  // Checked before len_ changes, so a throw keeps the old value.
  if (len > kTls13MaxHashLen) throw std::length_error("Tls13Secret: longer than a SHA-384 output");
  len_ = static_cast<std::uint8_t>(len);
  return {bytes_.data(), len};
}

}  // namespace vesk::transport
