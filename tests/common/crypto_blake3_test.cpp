// BLAKE3 key derivation with raw byte contexts (0x00 bytes included, as
// VLESS encryption's contexts are) against @noble/hashes; text contexts and
// the other modes are checked against b3sum in crypto_vectors_test.cpp.
#include "common/crypto/blake3.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "common/crypto/random.hpp"
#include "support/node_oracle.hpp"

namespace vesk::common::crypto {
namespace {

// Derives BLAKE3 keys from contexts given as raw bytes and compares them in hex with the answers
// of a Node script. All inputs are fixed before one JSON request goes out, and each case is then
// hashed again in request order, so answer i belongs to case i. The second test needs no oracle:
// it holds the text and raw entry points to equal output for the same five bytes.
TEST(CryptoBlake3, RawByteContextsMatchNoble) {
  struct Case {
    std::vector<std::uint8_t> context;
    std::vector<std::uint8_t> material;
    std::size_t length;
  };
  SeededRandom rng(3);
  // The long cases cross BLAKE3's 1024-byte chunk (contexts of 1216 and 1500 bytes, material of
  // 1025), and 131 output bytes need three 64-byte output blocks.
  std::vector<Case> cases = {
      {{}, {1, 2, 3}, 32},
      {{0x00}, {}, 32},
      {{0x00, 0x00, 0x00, 0x00}, std::vector<std::uint8_t>(64, 0), 32},
      {{'V', 'L', 'E', 'S', 'S', 0x00, 0x01}, std::vector<std::uint8_t>(96, 7), 32},
      {std::vector<std::uint8_t>(1216), std::vector<std::uint8_t>(96, 9), 64},
      {std::vector<std::uint8_t>(1500), std::vector<std::uint8_t>(1025), 131},
  };
  for (std::size_t i = 3; i < cases.size(); ++i) {
    // Case 3 skips 7 bytes, which is its whole context, so those bytes stay as written and only
    // its material is redrawn.
    rng.fill(std::span(cases[i].context).subspan(i == 3 ? 7 : 0));
    rng.fill(cases[i].material);
  }
  cases[4].context[100] = 0;  // a 0x00 inside random bytes
  nlohmann::json input;
  for (const auto& c : cases)
    input["cases"].push_back(
        {{"context", hex_lower(c.context)}, {"material", hex_lower(c.material)}, {"length", c.length}});
  const auto out = test::run_node_oracle("blake3.js", input);
  ASSERT_TRUE(out) << out.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    Blake3 h = Blake3::derive_key_raw(cases[i].context);
    h.update(cases[i].material);
    std::vector<std::uint8_t> key(cases[i].length);
    h.finalize(key);
    EXPECT_EQ(hex_lower(key), (*out)["keys"][i].get<std::string>());
  }
}

TEST(CryptoBlake3, TextContextEqualsItsBytesAsRawContext) {
  Blake3 text = Blake3::derive_key("VLESS");
  Blake3 raw = Blake3::derive_key_raw(std::vector<std::uint8_t>{'V', 'L', 'E', 'S', 'S'});
  const std::vector<std::uint8_t> material(40, 1);
  text.update(material);
  raw.update(material);
  std::array<std::uint8_t, 32> a, b;
  text.finalize(a);
  raw.finalize(b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vesk::common::crypto
