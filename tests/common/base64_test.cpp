/*
 * Pins down three decoders that differ in strictness, along with their encoders. The plain decoder
 * accepts missing padding, the URL variant uses its own alphabet and refuses padding, and the
 * canonical one takes a single spelling per byte string and reports where and why it refuses.
 * Fixed inputs cover the edges, and seeded random bytes cover every length up to a limit.
 */
#include "common/bytes/base64.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/base64.h>

namespace vesk::common {
namespace {

TEST(Base64, EncodeDecodeRoundTrip) {
  // Lengths 0 to 4 cover each remainder modulo 3, and with it each amount of padding.
  for (std::string_view text : {"", "a", "ab", "abc", "abcd", "user:pa:ss"}) {
    SCOPED_TRACE(text);
    const auto decoded = base64_decode(base64_encode(text));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()), text);
  }
}

TEST(Base64, DecodePaddingAndRejects) {
  EXPECT_EQ(base64_decode("YWJj"), std::vector<std::uint8_t>({'a', 'b', 'c'}));
  EXPECT_EQ(base64_decode("YWI="), std::vector<std::uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode("YWI"), std::vector<std::uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode("YQ=="), std::vector<std::uint8_t>({'a'}));
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>());
  // "YR==" is refused for its spare bits: Y and R stand for 011000 and 010001, so after the byte
  // 01100001 the bits 0001 are left over, and they must be zero. Whitespace is refused too, even a
  // line break at the end.
  for (std::string_view bad : {"Y", "YQ=", "YR==", "Y Q=", "YQ==YQ==", "=", "YWJj\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).has_value());
  }
}

TEST(Base64Url, UnpaddedUrlAlphabet) {
  // Bytes whose standard encoding holds "+" and "/".
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf, 0xfe};
  EXPECT_EQ(base64_encode(bytes), "+/+//g==");
  EXPECT_EQ(base64url_encode(bytes), "-_-__g");
  EXPECT_EQ(base64url_decode("-_-__g"), bytes);
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(base64url_decode(""), std::vector<std::uint8_t>());
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(5);
  for (std::size_t n = 0; n < 100; ++n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    const std::string text = base64url_encode(b);
    // This is 4n/3 rounded up, the length without padding: 1 byte gives 6/3 = 2 symbols, 2 bytes
    // give 10/3 = 3, and 3 bytes give 14/3 = 4.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(text), b);
  }
  // Even correct padding is refused here, unlike in the plain decoder, and so are the standard
  // alphabet's own symbols.
  for (std::string_view bad : {"-_-__g==", "+/+/", "YR", "Y", "a b", "YQ="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64url_decode(bad).has_value());
  }
}

TEST(Base64Canonical, RefusesEverythingButTheCanonicalForm) {
  using Kind = Base64Error::Kind;
  struct Case {
    const char* name;
    std::string_view text;
    Base64Error error;
    const char* message;
  };
  // Length is judged before content: "YWJj\n" is reported for its 5 characters, not for the line
  // break. Padding errors point at the first "=", and trailing-bit errors at the last symbol
  // before it. In "YWJ=" that symbol is J, 001001, whose low two bits are 01 instead of 00.
  const Case cases[] = {
      {"padding left out", "YWI", {Kind::Length, 3}, "invalid length 3: not a multiple of 4"},
      {"trailing line break", "YWJj\n", {Kind::Length, 5}, "invalid length 5: not a multiple of 4"},
      {"line break inside", "YW\nJjYWJ", {Kind::Byte, 2, '\n'}, "invalid byte 0x0a at offset 2"},
      {"space", "YWJ YWJj", {Kind::Byte, 3, ' '}, "invalid byte 0x20 at offset 3"},
      {"url-safe alphabet", "YWJ-", {Kind::Byte, 3, '-'}, "invalid byte 0x2d at offset 3"},
      {"padding in the middle", "YQ==YWJj", {Kind::Padding, 2}, "invalid padding at offset 2"},
      {"padding before a symbol", "YQ=j", {Kind::Padding, 2}, "invalid padding at offset 2"},
      {"three padding bytes", "Y===", {Kind::Padding, 1}, "invalid padding at offset 1"},
      {"only padding", "====", {Kind::Padding, 0}, "invalid padding at offset 0"},
      {"bits after one byte", "YR==", {Kind::TrailingBits, 1},
       "non-zero trailing bits in the symbol at offset 1"},
      {"bits after two bytes", "YWJ=", {Kind::TrailingBits, 2},
       "non-zero trailing bits in the symbol at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = base64_decode_canonical(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(base64_decode_canonical(""), std::vector<std::uint8_t>());
  EXPECT_EQ(base64_decode_canonical("YWI="), std::vector<std::uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode_canonical("+/+/"), std::vector<std::uint8_t>({0xfb, 0xff, 0xbf}));
}

// BoringSSL's encoder is the reference for the canonical form: whatever it
// writes we decode to the same bytes, and our encoder writes the same text.
TEST(Base64Canonical, AgreesWithBoringSsl) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::size_t encoded_len = 0;
    // The length reported here includes room for a terminating NUL, while EVP_EncodeBlock returns
    // the count without it. For one byte that is 5 against 4, so the string is shrunk to the
    // returned count.
    ASSERT_TRUE(EVP_EncodedLength(&encoded_len, len));
    std::string reference(encoded_len, '\0');
    reference.resize(EVP_EncodeBlock(reinterpret_cast<std::uint8_t*>(reference.data()), bytes.data(), len));
    SCOPED_TRACE(reference);
    EXPECT_EQ(base64_encode(bytes), reference);
    EXPECT_EQ(base64_decode_canonical(reference), bytes);
  }
}

}  // namespace
}  // namespace vesk::common
