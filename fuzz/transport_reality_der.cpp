// Walks arbitrary bytes as DER: der_read_tlv over the whole input (each
// element inside what was left), then the REALITY leaf walk to an Ed25519
// key and the HMAC check. Checks that a found key and signature lie inside
// the input and that a refusal is a Tls error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/reality_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::transport;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    const std::size_t before = in.size();
    const auto tlv = der_read_tlv(in);
    if (!tlv) {
      if (in.size() != before) std::abort();
      break;
    }
    if (in.size() >= before || tlv->content.data() < data || tlv->content.data() + tlv->content.size() > data + size)
      std::abort();
  }
  const std::span<const std::uint8_t> whole(data, size);
  if (const auto leaf = reality_leaf_ed25519_key(whole)) {
    if (leaf->signature.data() < data || leaf->signature.data() + leaf->signature.size() > data + size) std::abort();
  }
  const RealityKey auth_key{};
  auto verified = reality_verify_leaf(auth_key, whole);
  if (!verified && verified.error().kind() != vesk::common::TransportError::Kind::Tls) std::abort();
  return 0;
}
