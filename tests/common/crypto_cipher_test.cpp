// Stream modes and ciphers against node:crypto (OpenSSL 3) in one oracle
// run per provider, each case with a seeded random key, IV and text, our
// side fed in uneven pieces; and the refusals of lengths a cipher does not
// take.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes/hex.hpp"
#include "common/crypto/block_cipher.hpp"
#include "common/crypto/random.hpp"
#include "common/crypto/stream_cipher.hpp"
#include "support/node_oracle.hpp"

namespace vesk::common::crypto {
namespace {

// One case: how we build the stream, and the OpenSSL name of the same cipher.
struct Case {
  std::string openssl;
  std::size_t key_size;
  std::size_t iv_size;  // 0: no IV
  // Arguments come as key, IV, direction. The ChaCha20 and RC4 entries below ignore the direction,
  // because XOR with a keystream is the same operation both ways.
  std::function<std::expected<StreamCipherPtr, LengthError>(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> iv, CipherDirection)>
      make;
};

// The IV is as long as one block of the cipher, 16 bytes for AES and 8 for 3DES. The key size is
// passed separately because one kind can take several, as Blowfish does with 16, 32 and 56 below.
// The lambda captures by value since it outlives this call.
Case block_case(BlockCipherKind kind, CipherMode mode, std::string openssl, std::size_t key_size) {
  return {std::move(openssl), key_size, block_cipher_block_size(kind),
          [kind, mode](auto key, auto iv, CipherDirection d) { return make_block_stream(kind, mode, d, key, iv); }};
}

// Applies `stream` in pieces of 1, 2, 3, ... bytes, so that every mode
// continues across calls at every offset inside a block.
void apply_in_pieces(StreamCipher& stream, std::vector<std::uint8_t>& data) {
  std::size_t at = 0;
  for (std::size_t piece = 1; at < data.size(); ++piece) {
    // The last piece is cut to what is left: for 100 bytes, pieces 1 to 13 cover 91 and the
    // fourteenth takes 9.
    const std::size_t n = std::min(piece, data.size() - at);
    stream.apply(std::span(data).subspan(at, n));
    at += n;
  }
}

// Runs every case both ways against the oracle.
void check_against_node(const std::vector<Case>& cases, bool legacy) {
  // Fixed seeds make a failing case recur with the same bytes. All cases draw from one generator
  // in table order, so inserting a case changes the inputs of those after it.
  SeededRandom rng(legacy ? 17 : 16);
  struct Drawn {
    std::vector<std::uint8_t> key, iv, plain;
  };
  std::vector<Drawn> drawn;
  nlohmann::json input;
  for (const Case& c : cases) {
    // The text length cycles from 100 to 106 with the case index. None of these is a multiple of
    // 16, so with 16-byte blocks the text ends inside a block.
    Drawn d{std::vector<std::uint8_t>(c.key_size), std::vector<std::uint8_t>(c.iv_size),
            std::vector<std::uint8_t>(100 + drawn.size() % 7)};
    rng.fill(d.key);
    rng.fill(d.iv);
    rng.fill(d.plain);
    input["cases"].push_back(
        {{"cipher", c.openssl}, {"key", hex_lower(d.key)}, {"iv", hex_lower(d.iv)}, {"data", hex_lower(d.plain)}});
    // The move comes last because the request above still reads these vectors.
    drawn.push_back(std::move(d));
  }
  const auto out = test::run_node_oracle("cipher.js", input, {.legacy_provider = legacy});
  ASSERT_TRUE(out) << out.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].openssl);
    const Drawn& d = drawn[i];
    auto enc = cases[i].make(d.key, d.iv, CipherDirection::Encrypt);
    ASSERT_TRUE(enc) << enc.error().message();
    // Works on a copy: apply overwrites its input, and d.plain is needed again for the round trip.
    std::vector<std::uint8_t> data = d.plain;
    apply_in_pieces(**enc, data);
    EXPECT_EQ(hex_lower(data), (*out)["out"][i].get<std::string>());
    // Decryption starts from a new stream, since enc has already advanced past the text. It takes
    // the whole text in one call, so the round trip also shows that piecewise and single-call
    // processing agree.
    auto dec = cases[i].make(d.key, d.iv, CipherDirection::Decrypt);
    ASSERT_TRUE(dec);
    (*dec)->apply(data);
    EXPECT_EQ(data, d.plain);
  }
}

TEST(CryptoCiphers, ModesMatchNodeCrypto) {
  std::vector<Case> cases;
  const std::pair<CipherMode, const char*> modes[] = {{CipherMode::Ctr, "ctr"},
                                                      {CipherMode::Ofb, "ofb"},
                                                      {CipherMode::Cfb, "cfb"},
                                                      {CipherMode::Cfb8, "cfb8"},
                                                      {CipherMode::Cfb1, "cfb1"}};
  const std::tuple<BlockCipherKind, const char*, std::size_t> ciphers[] = {
      {BlockCipherKind::Aes128, "aes-128", 16},           {BlockCipherKind::Aes192, "aes-192", 24},
      {BlockCipherKind::Aes256, "aes-256", 32},           {BlockCipherKind::Camellia128, "camellia-128", 16},
      {BlockCipherKind::Camellia192, "camellia-192", 24}, {BlockCipherKind::Camellia256, "camellia-256", 32},
  };
  // Six ciphers times five modes give 30 cases, with names joined like "aes-128-ctr".
  for (const auto& [kind, name, key_size] : ciphers)
    for (const auto& [mode, mode_name] : modes)
      cases.push_back(block_case(kind, mode, std::string(name) + "-" + mode_name, key_size));
  // 3DES: 8-byte blocks through the modes written here.
  cases.push_back(block_case(BlockCipherKind::TripleDes, CipherMode::Cfb, "des-ede3-cfb", 24));
  cases.push_back(block_case(BlockCipherKind::TripleDes, CipherMode::Ofb, "des-ede3-ofb", 24));
  cases.push_back(block_case(BlockCipherKind::TripleDes, CipherMode::Cfb1, "des-ede3-cfb1", 24));
  // OpenSSL's chacha20 IV is the 32-bit little-endian block counter, then the nonce.
  cases.push_back({"chacha20", 32, 16, [](auto key, auto iv, CipherDirection) {
                     // Bytes 78 56 34 12 give counter 0x12345678. The top byte is cast before its
                     // shift because it would otherwise promote to a signed int, where a value of
                     // 0x80 or more reaches the sign bit. The other 12 IV bytes are the nonce.
                     const std::uint32_t counter = iv[0] | iv[1] << 8 | iv[2] << 16 | static_cast<std::uint32_t>(iv[3]) << 24;
                     return make_chacha20(key, iv.subspan(4), counter);
                   }});
  check_against_node(cases, /*legacy=*/false);
}

// Names repeat with different key lengths, so variable-length key setup is checked as well as the
// modes. The RC4 entries have an IV size of 0 and send the oracle an empty IV.
TEST(CryptoCiphers, LegacyCiphersMatchNodeCrypto) {
  std::vector<Case> cases = {
      block_case(BlockCipherKind::Blowfish, CipherMode::Cfb, "bf-cfb", 16),
      block_case(BlockCipherKind::Blowfish, CipherMode::Cfb, "bf-cfb", 32),
      block_case(BlockCipherKind::Blowfish, CipherMode::Ofb, "bf-ofb", 56),
      block_case(BlockCipherKind::Cast128, CipherMode::Cfb, "cast5-cfb", 16),
      block_case(BlockCipherKind::Cast128, CipherMode::Ofb, "cast5-ofb", 10),
      {"rc4", 16, 0, [](auto key, auto, CipherDirection) { return make_rc4(key); }},
      {"rc4", 5, 0, [](auto key, auto, CipherDirection) { return make_rc4(key); }},
  };
  check_against_node(cases, /*legacy=*/true);
}

TEST(CryptoCiphers, RefusesLengthsTheCipherDoesNotTake) {
  // One buffer backs every key and IV in the table; first(n) only chooses the length, so the byte
  // values play no part in the refusals.
  const std::vector<std::uint8_t> bytes(64, 1);
  const std::span<const std::uint8_t> b(bytes);
  struct Case {
    const char* name;
    std::expected<StreamCipherPtr, LengthError> made;
    const char* message;
  };
  // Each stream row with both a key and an IV breaks just one of them, so the message shows which
  // check fired: the Camellia row pairs a good 32-byte key with an 8-byte IV. The Blowfish key of
  // 57 is one byte longer than the 56 accepted in the legacy table.
  Case cases[] = {
      {"aes-128 key of 15", make_block_stream(BlockCipherKind::Aes128, CipherMode::Ctr, CipherDirection::Encrypt,
                                              b.first(15), b.first(16)),
       "aes-128: invalid key length 15"},
      {"camellia iv of 8", make_block_stream(BlockCipherKind::Camellia256, CipherMode::Cfb1,
                                             CipherDirection::Encrypt, b.first(32), b.first(8)),
       "camellia-256: invalid iv length 8"},
      {"blowfish key of 7", make_block_stream(BlockCipherKind::Blowfish, CipherMode::Cfb, CipherDirection::Encrypt,
                                              b.first(7), b.first(8)),
       "blowfish: invalid key length 7"},
      {"blowfish key of 57", make_block_stream(BlockCipherKind::Blowfish, CipherMode::Cfb, CipherDirection::Encrypt,
                                               b.first(57), b.first(8)),
       "blowfish: invalid key length 57"},
      {"empty rc4 key", make_rc4({}), "rc4: invalid key length 0"},
      {"chacha20 nonce of 8", make_chacha20(b.first(32), b.first(8)), "chacha20: invalid nonce length 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop here on success, because error() may only be called when no stream was made.
    ASSERT_FALSE(c.made);
    EXPECT_EQ(c.made.error().message(), c.message);
  }
  // The 16-byte two-key form of 3DES is refused, not expanded to 24 bytes.
  auto three_des = make_block_cipher(BlockCipherKind::TripleDes, b.first(16));
  ASSERT_FALSE(three_des);
  EXPECT_EQ(three_des.error().message(), "3des: invalid key length 16");
}

// A cipher built elsewhere (kcptun's TEA and XTEA will be) runs in every
// mode through the same interface as a built-in one.
TEST(CryptoCiphers, ModesRunOverAnyBlockCipher) {
  const std::vector<std::uint8_t> key(16, 7);
  const std::vector<std::uint8_t> iv(16, 9);
  for (const CipherMode mode : {CipherMode::Ctr, CipherMode::Ofb, CipherMode::Cfb, CipherMode::Cfb8, CipherMode::Cfb1}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto builtin = make_block_stream(BlockCipherKind::Camellia128, mode, CipherDirection::Encrypt, key, iv);
    // This overload takes a cipher that already holds its key, so only the IV is passed, and it
    // comes after the direction.
    auto external = make_block_stream(*make_block_cipher(BlockCipherKind::Camellia128, key), mode,
                                      CipherDirection::Encrypt, iv);
    ASSERT_TRUE(builtin && external);
    // 77 bytes are four 16-byte blocks and 13 more, so both streams end inside a block.
    std::vector<std::uint8_t> a(77, 3), b(77, 3);
    (*builtin)->apply(a);
    apply_in_pieces(**external, b);
    EXPECT_EQ(a, b);
  }
}

TEST(CryptoCiphers, Salsa20IsItsOwnInverseAndDependsOnTheNonce) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 0x80;
  const std::array<std::uint8_t, 8> nonce_a{}, nonce_b{1};
  std::vector<std::uint8_t> data(150, 0x5a);
  const auto original = data;
  salsa20_xor(key, nonce_a, data);
  EXPECT_NE(data, original);
  // Starts from the original text, so the nonce alone can make it differ from data. The comparison
  // has to come before the next call, which turns data back into the original.
  auto other = original;
  salsa20_xor(key, nonce_b, other);
  EXPECT_NE(other, data);
  salsa20_xor(key, nonce_a, data);
  EXPECT_EQ(data, original);
}

}  // namespace
}  // namespace vesk::common::crypto
