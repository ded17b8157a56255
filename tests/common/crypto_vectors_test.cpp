// The crypto primitives against the known answers in tests/vectors/:
// published vectors, and answers made by other implementations (coreutils,
// b3sum, openssl, python's hashlib), never by ours.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "common/crypto/aead.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/block_cipher.hpp"
#include "common/crypto/checksum.hpp"
#include "common/crypto/digest.hpp"
#include "common/crypto/kdf.hpp"
#include "common/crypto/stream_cipher.hpp"
#include "common/crypto/x25519.hpp"
#include "support/test_vectors.hpp"

namespace vesk::common::crypto {
namespace {

using test::VectorCase;

// Replays records of known answers through the crypto primitives. Each test passes a callback to
// for_each_vector and reads a record's inputs and expected outputs by field name. Where one vector
// file mixes primitives, the answer field that is present selects the branch, and the final else
// takes whatever is left. Most results are compared as hex text, so a mismatch prints readable
// bytes, and each record builds its own cipher, hash or key objects.
std::string crypto_vectors_hex(std::span<const std::uint8_t> b) { return hex_lower(b); }

// Reads bytes most significant first: 10 00 gives 4096. An empty field gives 0, and beyond four
// bytes only the last four count, as earlier ones are shifted out.
std::uint32_t be_number(const std::vector<std::uint8_t>& b) {
  std::uint32_t v = 0;
  for (const std::uint8_t x : b) v = v << 8 | x;
  return v;
}

// Inverts aead_name by trying each kind, so the vector file has to spell names exactly as
// aead_name does.
AeadKind aead_kind(const std::string& name) {
  for (const AeadKind k :
       {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305, AeadKind::XChaCha20Poly1305})
    if (aead_name(k) == name) return k;
  // ADD_FAILURE marks the test as failed but does not leave the function, so a kind must still be
  // returned.
  ADD_FAILURE() << "unknown aead " << name;
  return AeadKind::Aes128Gcm;
}

TEST(CryptoVectors, AeadSealsAndOpensInPlace) {
  test::for_each_vector("aead.txt", [](const VectorCase& c) {
    auto aead = Aead::create(aead_kind(c.text("aead")), c.bytes("key"));
    ASSERT_TRUE(aead);
    const auto& pt = c.bytes("plaintext");
    std::vector<std::uint8_t> record(pt);
    // Makes room for the tag behind the text. seal takes the whole record, encrypts the front in
    // place and writes the tag into the last kAeadTagSize bytes.
    record.resize(pt.size() + kAeadTagSize);
    ASSERT_TRUE(aead->seal(c.bytes("nonce"), c.bytes("ad"), record));
    EXPECT_EQ(crypto_vectors_hex(std::span(record).first(pt.size())), crypto_vectors_hex(c.bytes("ciphertext")));
    EXPECT_EQ(crypto_vectors_hex(std::span(record).last(kAeadTagSize)), crypto_vectors_hex(c.bytes("tag")));
    // Opens the record that seal just produced. The ciphertext and tag are compared first because
    // open overwrites the front with plaintext.
    ASSERT_TRUE(aead->open(c.bytes("nonce"), c.bytes("ad"), record));
    EXPECT_EQ(crypto_vectors_hex(std::span(record).first(pt.size())), crypto_vectors_hex(pt));
  });
}

TEST(CryptoVectors, DigestsOneShotAndInPieces) {
  test::for_each_vector("digests.txt", [](const VectorCase& c) {
    const auto& m = c.bytes("message");
    EXPECT_EQ(crypto_vectors_hex(md5(m)), crypto_vectors_hex(c.bytes("md5")));
    EXPECT_EQ(crypto_vectors_hex(sha1(m)), crypto_vectors_hex(c.bytes("sha1")));
    EXPECT_EQ(crypto_vectors_hex(sha224(m)), crypto_vectors_hex(c.bytes("sha224")));
    EXPECT_EQ(crypto_vectors_hex(sha256(m)), crypto_vectors_hex(c.bytes("sha256")));
    EXPECT_EQ(crypto_vectors_hex(blake2b_256(m)), crypto_vectors_hex(c.bytes("blake2b_256")));
    const std::pair<HashKind, const char*> kinds[] = {
        {HashKind::Md5, "md5"}, {HashKind::Sha1, "sha1"}, {HashKind::Sha224, "sha224"}, {HashKind::Sha256, "sha256"}};
    for (const auto& [kind, field] : kinds) {
      SCOPED_TRACE(field);
      Hasher h(kind);
      // The split rounds down: a 5-byte message goes in as 2 and 3 bytes, and an empty one as two
      // empty updates.
      h.update(std::span(m).first(m.size() / 2));
      Hasher copy = h;  // a copied state finishes alike
      h.update(std::span(m).subspan(m.size() / 2));
      // The copy was taken mid-message and needs the second half itself. If the two shared state,
      // that half would be hashed twice and the digests would be wrong.
      copy.update(std::span(m).subspan(m.size() / 2));
      const Digest d = h.finish();
      EXPECT_EQ(d.size(), digest_size(kind));
      EXPECT_EQ(crypto_vectors_hex(d.bytes()), crypto_vectors_hex(c.bytes(field)));
      EXPECT_EQ(copy.finish(), d);
    }
  });
}

TEST(CryptoVectors, HmacHkdfPbkdf2Argon2id) {
  test::for_each_vector("hmac_kdf.txt", [](const VectorCase& c) {
    // An HMAC record is recognised by its MD5 answer alone but must carry the answers for all four
    // hashes.
    if (c.has("hmac_md5")) {
      EXPECT_EQ(crypto_vectors_hex(hmac(HashKind::Md5, c.bytes("key"), c.bytes("data")).bytes()), crypto_vectors_hex(c.bytes("hmac_md5")));
      EXPECT_EQ(crypto_vectors_hex(hmac(HashKind::Sha1, c.bytes("key"), c.bytes("data")).bytes()), crypto_vectors_hex(c.bytes("hmac_sha1")));
      EXPECT_EQ(crypto_vectors_hex(hmac(HashKind::Sha224, c.bytes("key"), c.bytes("data")).bytes()), crypto_vectors_hex(c.bytes("hmac_sha224")));
      EXPECT_EQ(crypto_vectors_hex(hmac(HashKind::Sha256, c.bytes("key"), c.bytes("data")).bytes()), crypto_vectors_hex(c.bytes("hmac_sha256")));
    } else if (c.has("okm")) {
      // The requested output length is the length of the expected answer.
      std::vector<std::uint8_t> okm(c.bytes("okm").size());
      // Any hash name other than "sha1" is treated as SHA-256.
      const HashKind kind = c.text("hash") == "sha1" ? HashKind::Sha1 : HashKind::Sha256;
      ASSERT_TRUE(hkdf(kind, okm, c.bytes("ikm"), c.bytes("salt"), c.bytes("info")));
      EXPECT_EQ(crypto_vectors_hex(okm), crypto_vectors_hex(c.bytes("okm")));
    } else if (c.has("dk")) {
      std::vector<std::uint8_t> dk(c.bytes("dk").size());
      pbkdf2_hmac_sha1(c.bytes("password"), c.bytes("salt"), be_number(c.bytes("iterations")), dk);
      EXPECT_EQ(crypto_vectors_hex(dk), crypto_vectors_hex(c.bytes("dk")));
    } else {
      // The tag size must be the real one: Argon2 hashes the tag length into its starting state,
      // so another length changes every byte and does not just cut the tag.
      std::vector<std::uint8_t> tag(c.bytes("tag").size());
      const Argon2idParams params{be_number(c.bytes("time_cost")), be_number(c.bytes("memory_kib")),
                                  be_number(c.bytes("parallelism"))};
      ASSERT_TRUE(argon2id(c.bytes("password"), c.bytes("salt"), c.bytes("secret"), c.bytes("ad"), params, tag));
      EXPECT_EQ(crypto_vectors_hex(tag), crypto_vectors_hex(c.bytes("tag")));
    }
  });
}

TEST(CryptoVectors, EvpBytesToKeyMd5) {
  test::for_each_vector("evp_bytes_to_key.txt", [](const VectorCase& c) {
    const auto& want = c.bytes("key");
    // Every prefix length: the blocks are cut, not padded.
    for (const std::size_t n : {std::size_t{16}, std::size_t{24}, std::size_t{32}, want.size()}) {
      std::vector<std::uint8_t> key(n);
      evp_bytes_to_key_md5(c.bytes("password"), key);
      // A shorter key must be the start of the longer one: 24 bytes are one 16-byte MD5 block and
      // half of the next. The expected key therefore needs at least 32 bytes.
      EXPECT_EQ(crypto_vectors_hex(key), crypto_vectors_hex(std::span(want).first(n))) << n << " bytes";
    }
  });
}

TEST(CryptoVectors, BlockCiphersEncipherOneBlock) {
  const std::pair<BlockCipherKind, std::string_view> names[] = {
      {BlockCipherKind::Aes128, "aes-128"},           {BlockCipherKind::Aes192, "aes-192"},
      {BlockCipherKind::Aes256, "aes-256"},           {BlockCipherKind::Camellia128, "camellia-128"},
      {BlockCipherKind::Camellia192, "camellia-192"}, {BlockCipherKind::Camellia256, "camellia-256"},
      {BlockCipherKind::Twofish, "twofish"},
  };
  test::for_each_vector("block_ciphers.txt", [&](const VectorCase& c) {
    const auto it = std::find_if(std::begin(names), std::end(names),
                                 [&](const auto& n) { return n.second == c.text("cipher"); });
    // Stops on a cipher name missing from the table, before the end iterator is dereferenced
    // below.
    ASSERT_NE(it, std::end(names));
    EXPECT_EQ(block_cipher_name(it->first), it->second);
    auto cipher = make_block_cipher(it->first, c.bytes("key"));
    ASSERT_TRUE(cipher);
    // The same buffer is input and output, so encrypt_block must also work in place.
    std::vector<std::uint8_t> block = c.bytes("plaintext");
    (*cipher)->encrypt_block(block, block);
    EXPECT_EQ(crypto_vectors_hex(block), crypto_vectors_hex(c.bytes("ciphertext")));
  });
}

TEST(CryptoVectors, X25519ChaCha20AndChecksums) {
  test::for_each_vector("x25519_checksums.txt", [](const VectorCase& c) {
    if (c.has("result")) {
      std::array<std::uint8_t, 32> out;
      // A fixed-size span built from a vector requires exactly 32 bytes in the field; the
      // conversion does not check this.
      ASSERT_TRUE(x25519(out, std::span<const std::uint8_t, 32>(c.bytes("scalar")),
                         std::span<const std::uint8_t, 32>(c.bytes("u"))));
      EXPECT_EQ(crypto_vectors_hex(out), crypto_vectors_hex(c.bytes("result")));
    } else if (c.has("shared")) {
      const std::span<const std::uint8_t, 32> a(c.bytes("alice_private"));
      const std::span<const std::uint8_t, 32> b(c.bytes("bob_private"));
      EXPECT_EQ(crypto_vectors_hex(x25519_public_key(a)), crypto_vectors_hex(c.bytes("alice_public")));
      EXPECT_EQ(crypto_vectors_hex(x25519_public_key(b)), crypto_vectors_hex(c.bytes("bob_public")));
      std::array<std::uint8_t, 32> ab, ba;
      // Each side uses the peer's public key from the record, not the one computed above, so an
      // error in deriving public keys does not spread into the shared secret.
      ASSERT_TRUE(x25519(ab, a, std::span<const std::uint8_t, 32>(c.bytes("bob_public"))));
      ASSERT_TRUE(x25519(ba, b, std::span<const std::uint8_t, 32>(c.bytes("alice_public"))));
      EXPECT_EQ(crypto_vectors_hex(ab), crypto_vectors_hex(c.bytes("shared")));
      EXPECT_EQ(ab, ba);
    } else if (c.has("ciphertext")) {
      // The counter numbers the first 64-byte keystream block, so a record with counter 1 skips
      // the first 64 keystream bytes.
      auto stream = make_chacha20(c.bytes("key"), c.bytes("nonce"), be_number(c.bytes("counter")));
      ASSERT_TRUE(stream);
      std::vector<std::uint8_t> data = c.bytes("plaintext");
      (*stream)->apply(data);
      EXPECT_EQ(crypto_vectors_hex(data), crypto_vectors_hex(c.bytes("ciphertext")));
    } else if (c.has("crc32")) {
      EXPECT_EQ(crc32(c.bytes("message")), be_number(c.bytes("crc32")));
    } else {
      EXPECT_EQ(fnv1a32(c.bytes("message")), be_number(c.bytes("fnv1a32")));
    }
  });
}

TEST(CryptoVectors, Blake3InEveryModeAndLength) {
  const std::string key = "whats the Elvish word for friend";
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  // The text is exactly 32 characters long, and the span points into the string, which has to
  // outlive it.
  const std::span<const std::uint8_t, 32> key_bytes(reinterpret_cast<const std::uint8_t*>(key.data()), 32);
  test::for_each_vector("blake3.txt", [&](const VectorCase& c) {
    const std::size_t n = std::stoul(c.text("input_len"));
    std::vector<std::uint8_t> input(n);
    // Bytes run from 0 to 250 and then wrap, so byte 251 is 0 again. The period does not line up
    // with 1024-byte chunks: the second chunk starts with 20, so swapped chunks would show.
    for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const std::pair<Blake3, const char*> modes[] = {
        {Blake3(), "hash"}, {Blake3::keyed(key_bytes), "keyed_hash"}, {Blake3::derive_key(context), "derive_key"}};
    // Binds to a copy of each pair, so h can be updated although the table is const.
    for (auto [h, field] : modes) {
      SCOPED_TRACE(field);
      const auto& want = c.bytes(field);
      // Fed in uneven pieces; the full 131 bytes, then the usual 32.
      for (std::size_t at = 0; at < n;) {
        // Pieces double at first (1, 2, 4, up to 512 at offset 511). Offset 1023 then gives 1 + 26
        // = 27 bytes. An empty input skips the loop and is finalized without any update.
        const std::size_t piece = std::min<std::size_t>(n - at, 1 + at % 997);
        h.update(std::span(input).subspan(at, piece));
        at += piece;
      }
      std::vector<std::uint8_t> out(want.size());
      h.finalize(out);
      EXPECT_EQ(crypto_vectors_hex(out), crypto_vectors_hex(want));
      std::array<std::uint8_t, kBlake3OutSize> digest;
      // finalize runs a second time on the same hasher, so the first call must leave its state
      // intact, and the shorter output must be a prefix of the longer.
      h.finalize(digest);
      EXPECT_EQ(crypto_vectors_hex(digest), crypto_vectors_hex(std::span(want).first(kBlake3OutSize)));
    }
    std::array<std::uint8_t, kBlake3OutSize> one_shot;
    blake3_hash(input, one_shot);
    EXPECT_EQ(crypto_vectors_hex(one_shot), crypto_vectors_hex(std::span(c.bytes("hash")).first(kBlake3OutSize)));
  });
}

}  // namespace
}  // namespace vesk::common::crypto
