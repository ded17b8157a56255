#include "common/inbound_auth.hpp"

#include <array>
#include <cstdint>

#include <openssl/mem.h>
#include <openssl/sha.h>

namespace vesk::common {
namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view text) {
  Digest d;
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), d.data());
  return d;
}

}  // namespace

bool check_inbound_credentials(const InboundUsers& users, std::string_view user,
                               std::string_view password) {
  if (users.empty()) return false;
  const auto it = users.find(std::string(user));
  // Digests have a fixed length, so neither the stored password's length nor
  // its content shapes the time the comparison takes. An unknown user costs
  // the same two digests and compare as a known one.
  const Digest stored = digest_of(it != users.end() ? std::string_view(it->second) : std::string_view());
  const Digest given = digest_of(password);
  const bool same = CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
  return same && it != users.end();
}

}  // namespace vesk::common
