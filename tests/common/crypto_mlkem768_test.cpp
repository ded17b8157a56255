// ML-KEM-768 against @noble/post-quantum (tests/oracles/node/mlkem768.js):
// keys from (d, z), encapsulation from m, decapsulation of the real and of
// a tampered ciphertext (implicit rejection); and keys that fail the
// modulus check against the `mlkem` package, whose check follows FIPS 203.
// Seeds come from a SeededRandom, so every run is the same.
#include "common/crypto/mlkem768.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "common/crypto/keccak.hpp"
#include "common/crypto/random.hpp"
#include "support/node_oracle.hpp"
#include "support/test_vectors.hpp"

namespace vesk::common::crypto {
namespace {

using namespace mlkem768;

struct Keys {
  std::array<std::uint8_t, kEncapsulationKeySize> ek;
  std::array<std::uint8_t, kDecapsulationKeySize> dk;
};

Keys keys_of(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z) {
  Keys k;
  keygen(d, z, k.ek, k.dk);
  return k;
}

// Sets coefficient `index` of the key's first polynomial to `value` (12 bits).
void set_coefficient(std::array<std::uint8_t, kEncapsulationKeySize>& ek, std::size_t index, std::uint16_t value) {
  const std::size_t byte = index / 2 * 3;
  if (index % 2 == 0) {
    ek[byte] = static_cast<std::uint8_t>(value);
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0xf0) | (value >> 8));
  } else {
    ek[byte + 1] = static_cast<std::uint8_t>((ek[byte + 1] & 0x0f) | (value & 0x0f) << 4);
    ek[byte + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, MatchesNobleForATableOfSeeds) {
  constexpr int kCases = 24;
  SeededRandom rng(2031);
  struct Case {
    std::array<std::uint8_t, 32> d, z, m;
    std::vector<std::uint8_t> tampered;
  };
  std::vector<Case> cases(kCases);
  nlohmann::json input;
  for (int i = 0; i < kCases; ++i) {
    Case& c = cases[i];
    rng.fill(c.d);
    rng.fill(c.z);
    rng.fill(c.m);
    // The first and the last byte of each seed set to the extremes too.
    if (i == 0) c.d.fill(0), c.z.fill(0), c.m.fill(0);
    if (i == 1) c.d.fill(0xff), c.z.fill(0xff), c.m.fill(0xff);
    Keys k = keys_of(c.d, c.z);
    std::array<std::uint8_t, kCiphertextSize> ct;
    std::array<std::uint8_t, kSharedSecretSize> ss;
    ASSERT_TRUE(encapsulate(k.ek, c.m, ct, ss));
    c.tampered.assign(ct.begin(), ct.end());
    // Flip one bit, in u for even cases and in v for odd ones.
    c.tampered[i % 2 == 0 ? (i * 37) % 960 : 960 + (i * 11) % 128] ^= static_cast<std::uint8_t>(1u << (i % 8));
    input["cases"].push_back({{"d", hex_lower(c.d)},
                              {"z", hex_lower(c.z)},
                              {"m", hex_lower(c.m)},
                              {"tampered_ct", hex_lower(c.tampered)}});
  }
  const auto out = test::run_node_oracle("mlkem768.js", input);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ((*out)["cases"].size(), static_cast<std::size_t>(kCases));
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Case& c = cases[i];
    const auto& ref = (*out)["cases"][i];
    const Keys k = keys_of(c.d, c.z);
    EXPECT_EQ(hex_lower(k.ek), ref["ek"].get<std::string>());
    EXPECT_EQ(hex_lower(k.dk), ref["dk"].get<std::string>());
    EXPECT_TRUE(check_encapsulation_key(k.ek));

    std::array<std::uint8_t, kCiphertextSize> ct;
    std::array<std::uint8_t, kSharedSecretSize> ss;
    ASSERT_TRUE(encapsulate(k.ek, c.m, ct, ss));
    EXPECT_EQ(hex_lower(ct), ref["ct"].get<std::string>());
    EXPECT_EQ(hex_lower(ss), ref["ss"].get<std::string>());

    std::array<std::uint8_t, kSharedSecretSize> back;
    ASSERT_TRUE(decapsulate(k.dk, ct, back));
    EXPECT_EQ(back, ss);
    EXPECT_EQ(hex_lower(back), ref["decapsulated"].get<std::string>());

    // A tampered ciphertext decapsulates to the implicit-rejection secret,
    // not to an error, and to the same one noble derives.
    std::array<std::uint8_t, kSharedSecretSize> rejected;
    ASSERT_TRUE(decapsulate(k.dk, std::span<const std::uint8_t, kCiphertextSize>(c.tampered), rejected));
    EXPECT_NE(rejected, ss);
    EXPECT_EQ(hex_lower(rejected), ref["tampered_ss"].get<std::string>());
  }
}

TEST(MlKem768, RefusesKeysThatFailTheModulusCheck) {
  SeededRandom rng(7);
  Keys k;
  keygen(rng, k.ek, k.dk);
  std::array<std::uint8_t, 32> m;
  rng.fill(m);
  struct Case {
    const char* name;
    std::size_t index;
    std::uint16_t value;
    bool canonical;
  };
  const Case cases[] = {
      {"q - 1 is the largest coefficient", 0, 3328, true},
      {"q itself", 0, 3329, false},
      {"an odd coefficient of 4095", 1, 4095, false},
      {"the last coefficient of the first polynomial at q", 255, 3329, false},
  };
  nlohmann::json input;
  std::vector<std::array<std::uint8_t, kEncapsulationKeySize>> keys;
  for (const auto& c : cases) {
    auto ek = k.ek;
    set_coefficient(ek, c.index, c.value);
    keys.push_back(ek);
    input["encapsulate"].push_back({{"ek", hex_lower(ek)}, {"m", hex_lower(m)}});
  }
  const auto out = test::run_node_oracle("mlkem768.js", input);
  ASSERT_TRUE(out) << out.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& ref = (*out)["encapsulate"][i];
    EXPECT_EQ(check_encapsulation_key(keys[i]), cases[i].canonical);
    std::array<std::uint8_t, kCiphertextSize> ct{};
    std::array<std::uint8_t, kSharedSecretSize> ss{};
    const bool ok = encapsulate(keys[i], m, ct, ss);
    EXPECT_EQ(ok, cases[i].canonical);
    if (ok) {
      EXPECT_EQ(hex_lower(ct), ref["ct"].get<std::string>());
      EXPECT_EQ(hex_lower(ss), ref["ss"].get<std::string>());
    } else {
      EXPECT_EQ(ref.value("error", ""), "invalid encapsulation key");
    }
  }
}

TEST(MlKem768, DecapsulationRefusesAKeyWhoseStoredHashDoesNotMatch) {
  SeededRandom rng(11);
  Keys k;
  keygen(rng, k.ek, k.dk);
  std::array<std::uint8_t, kCiphertextSize> ct;
  std::array<std::uint8_t, kSharedSecretSize> ss;
  ASSERT_TRUE(encapsulate(rng, k.ek, ct, ss));
  // The embedded encapsulation key starts after the 1152 secret bytes; its
  // hash follows it.
  for (const std::size_t at : {std::size_t{1152}, std::size_t{1152 + 1184}}) {
    auto dk = k.dk;
    dk[at] ^= 1;
    std::array<std::uint8_t, kSharedSecretSize> out{};
    EXPECT_FALSE(decapsulate(dk, ct, out)) << "byte " << at;
  }
}

TEST(MlKem768, RandomSourceDrawsTheSeedsInOrder) {
  SeededRandom a(99);
  Keys from_source;
  keygen(a, from_source.ek, from_source.dk);
  SeededRandom b(99);
  std::array<std::uint8_t, 32> d, z;
  b.fill(d);
  b.fill(z);
  const Keys from_seeds = keys_of(d, z);
  EXPECT_EQ(from_source.ek, from_seeds.ek);
  EXPECT_EQ(from_source.dk, from_seeds.dk);
}

// The sponge is internal to ML-KEM; its published answers make a broken
// permutation visible by name rather than as a mismatch of whole keys.
TEST(Keccak, MatchesPublishedAnswers) {
  test::for_each_vector("sha3.txt", [](const test::VectorCase& c) {
    const std::string kind = c.text("function");
    Keccak k = kind == "sha3-256"   ? Keccak::sha3_256()
               : kind == "sha3-512" ? Keccak::sha3_512()
               : kind == "shake128" ? Keccak::shake128()
                                    : Keccak::shake256();
    const auto& message = c.bytes("message");
    // Absorbed in two pieces, squeezed in two.
    k.absorb(std::span(message).first(message.size() / 3));
    k.absorb(std::span(message).subspan(message.size() / 3));
    std::vector<std::uint8_t> out(c.bytes("digest").size());
    k.squeeze(std::span(out).first(out.size() / 2));
    k.squeeze(std::span(out).subspan(out.size() / 2));
    EXPECT_EQ(hex_lower(out), hex_lower(c.bytes("digest")));
  });
}

}  // namespace
}  // namespace vesk::common::crypto
