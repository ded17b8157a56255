// Aead: the key-length rule, refusals of every kind of tampering, and that
// sealing and opening records allocate nothing.
#include "common/crypto/aead.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/random.hpp"
#include "support/alloc_counter.hpp"

namespace vesk::common::crypto {
namespace {

// Each test loops over this list, so a new kind is covered only once it is added here.
constexpr AeadKind kKinds[] = {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305,
                               AeadKind::XChaCha20Poly1305};

TEST(CryptoAead, RefusesAKeyOfAnyOtherLength) {
  // One byte more than the longest key, 32 bytes, so that first(n) stays in range for the size
  // that is one too long.
  const std::vector<std::uint8_t> bytes(33, 1);
  for (const AeadKind kind : kKinds) {
    SCOPED_TRACE(aead_name(kind));
    for (const std::size_t n : {std::size_t{0}, aead_key_size(kind) - 1, aead_key_size(kind) + 1}) {
      const auto made = Aead::create(kind, std::span(bytes).first(n));
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), std::string(aead_name(kind)) + ": invalid key length " + std::to_string(n));
    }
    EXPECT_TRUE(Aead::create(kind, std::span(bytes).first(aead_key_size(kind))));
  }
}

TEST(CryptoAead, OpenRefusesEveryTamperingAndSealRefusesBadShapes) {
  SeededRandom rng(5);
  for (const AeadKind kind : kKinds) {
    SCOPED_TRACE(aead_name(kind));
    std::vector<std::uint8_t> key(aead_key_size(kind)), nonce(aead_nonce_size(kind)), ad(13), plain(40);
    rng.fill(key);
    rng.fill(nonce);
    rng.fill(ad);
    rng.fill(plain);
    const Aead aead = *Aead::create(kind, key);
    std::vector<std::uint8_t> sealed(plain);
    // Sealing works in place: the plaintext comes first, and the extra bytes at the end are room
    // for the tag.
    sealed.resize(plain.size() + kAeadTagSize);
    ASSERT_TRUE(aead.seal(nonce, ad, sealed));

    // Takes its arguments by value because open() works on the record in place; each attempt thus
    // starts from an intact copy.
    auto opens = [&](std::vector<std::uint8_t> record, std::vector<std::uint8_t> n, std::vector<std::uint8_t> a) {
      return aead.open(n, a, record);
    };
    EXPECT_TRUE(opens(sealed, nonce, ad));
    // The first and last byte of the ciphertext, then the first and last byte of the tag.
    for (const std::size_t at : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
      auto flipped = sealed;
      flipped[at] ^= 0x80;
      EXPECT_FALSE(opens(flipped, nonce, ad)) << "byte " << at;
    }
    auto other_nonce = nonce;
    other_nonce.back() ^= 1;
    EXPECT_FALSE(opens(sealed, other_nonce, ad));
    auto other_ad = ad;
    other_ad[0] ^= 1;
    EXPECT_FALSE(opens(sealed, nonce, other_ad));
    EXPECT_FALSE(opens(sealed, nonce, {}));
    // With the last byte gone, the split between ciphertext and tag moves by one, so the tag no
    // longer matches.
    EXPECT_FALSE(opens(std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), nonce, ad));
    // Shorter than a tag, so subtracting the tag size from the length would go below zero.
    EXPECT_FALSE(opens(std::vector<std::uint8_t>(kAeadTagSize - 1), nonce, ad));

    // An empty plaintext is a bare tag; a record shorter than a tag or a
    // nonce of the wrong length is refused and left unchanged.
    std::vector<std::uint8_t> tag_only(kAeadTagSize);
    ASSERT_TRUE(aead.seal(nonce, {}, tag_only));
    EXPECT_TRUE(aead.open(nonce, {}, tag_only));
    // The fill value would reveal any write made before the refusal.
    std::vector<std::uint8_t> short_record(kAeadTagSize - 1, 0xaa);
    EXPECT_FALSE(aead.seal(nonce, ad, short_record));
    EXPECT_EQ(short_record, std::vector<std::uint8_t>(kAeadTagSize - 1, 0xaa));
    std::vector<std::uint8_t> record(plain);
    record.resize(plain.size() + kAeadTagSize);
    const auto before = record;
    // The record is well formed here, so only the nonce, one byte short, can be the reason for the
    // refusal.
    EXPECT_FALSE(aead.seal(std::span(nonce).first(nonce.size() - 1), ad, record));
    EXPECT_EQ(record, before);
  }
}

TEST(CryptoAead, RecordsAllocateNothing) {
  for (const AeadKind kind : kKinds) {
    SCOPED_TRACE(aead_name(kind));
    const std::vector<std::uint8_t> key(aead_key_size(kind), 3), nonce(aead_nonce_size(kind), 4);
    const Aead aead = *Aead::create(kind, key);
    std::vector<std::uint8_t> record(16384 + kAeadTagSize, 5);
    // Key, nonce, cipher and record are made before the count starts, as the vectors allocate.
    // Opening restores the plaintext in place, so the same buffer serves all eight rounds.
    const std::size_t n = test::allocations_during([&] {
      for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(aead.seal(nonce, {}, record));
        EXPECT_TRUE(aead.open(nonce, {}, record));
      }
    });
    EXPECT_EQ(n, 0u);
  }
}

}  // namespace
}  // namespace vesk::common::crypto
