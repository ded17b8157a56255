/*
 * Checks host values byte by byte and hashes two byte ranges as one SHA-256 message.
 */
#include "common/plugin_glue.hpp"

#include <algorithm>

#include <openssl/sha.h>

namespace vesk::common {

bool is_valid_host_value(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostValueLen) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast and fail
    // the 0x20 test.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

std::array<std::uint8_t, 32> sha256_concat(std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> b) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, a.data(), a.size());
  SHA256_Update(&ctx, b.data(), b.size());
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace vesk::common
