// CertificateVerify: every scheme against a leaf of its kind, tampered
// signatures, the schemes TLS 1.3 refuses, and the library failures with
// their texts.
#include "transport/tls13_signature.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tls13_test_signer.hpp"
#include "transport/tls13_key_schedule.hpp"

namespace vesk::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_signer::fixture_der;
using test_signer::load_key;
using test_signer::sign;

// Signs content with fixture keys at run time and checks that the verifier accepts it, or refuses
// it with the right error. The first tests call tls13_verify_signature on plain bytes. The last
// one calls tls13_verify_certificate_verify, which takes a transcript, so server_content has to
// rebuild the bytes that a TLS 1.3 server signs. Comparing the two entry points shows that the
// second accepts fewer schemes.
const Bytes kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'};

// File names of a certificate and the private key that matches it; a mixed pair would make valid
// signatures fail.
struct Leaf {
  const char* cert;
  const char* key;
};
constexpr Leaf kP256{"leaf.der", "leaf.key"};
constexpr Leaf kP384{"leaf_p384.der", "leaf_p384.key"};
constexpr Leaf kRsa{"leaf_rsa.der", "leaf_rsa.key"};
constexpr Leaf kEd25519{"leaf_ed25519.der", "leaf_ed25519.key"};

TEST(Tls13Signature, EverySchemeVerifiesAndCatchesTampering) {
  struct Case {
    std::uint16_t scheme;
    Leaf leaf;
  };
  // RSA keys appear with both PKCS#1 v1.5 (0x04xx to 0x06xx ending in 01) and PSS (0x0804 to
  // 0x0806). Scheme 0x0603 names P-521 but is signed here with kP256.
  const Case cases[] = {{0x0403, kP256}, {0x0503, kP384}, {0x0603, kP256},  {0x0401, kRsa},
                        {0x0501, kRsa},  {0x0601, kRsa},  {0x0804, kRsa},   {0x0805, kRsa},
                        {0x0806, kRsa},  {0x0807, kEd25519}, {0x0403, kP384}};  // the curve is not compared
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scheme) + " " + c.leaf.cert);
    const auto key = load_key(c.leaf.key);
    const Bytes leaf = fixture_der(c.leaf.cert);
    // Signing afresh avoids stored signatures, which would differ from run to run for ECDSA and
    // PSS anyway.
    Bytes sig = sign(key.get(), c.scheme, kContent);
    auto ok = tls13_verify_signature(c.scheme, sig, kContent, leaf);
    EXPECT_TRUE(ok) << ok.error().display();
    Bytes other = kContent;
    // One flipped bit in the content leaves the signature well formed, so the failure has to be a
    // mismatch and not a parsing error.
    other.back() ^= 1;
    auto changed = tls13_verify_signature(c.scheme, sig, other, leaf);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "tls13: CertificateVerify mismatch");
  }
}

TEST(Tls13Signature, Refusals) {
  const Bytes p256 = fixture_der("leaf.der");
  const Bytes sig = sign(load_key("leaf.key").get(), 0x0403, kContent);
  Bytes cut = p256;
  // Half of the DER no longer holds the length its outer header announces, so parsing the leaf
  // fails.
  cut.resize(cut.size() / 2);
  struct Case {
    const char* name;
    std::uint16_t scheme;
    Bytes leaf;
    std::string text;  // exact, or a prefix ending in ": "
  };
  // The signature is valid for 0x0403 with this leaf, so the errors come from the scheme, the
  // certificate or the key type.
  const Case cases[] = {
      {"unknown scheme", 0x0201, p256, "tls13: unsupported CV scheme 0x0201"},
      {"cut leaf", 0x0403, cut, "tls13: bad leaf cert: "},
      {"PSS with an EC key", 0x0804, p256, "tls13: CV pad: "},
      {"Ed25519 scheme with an EC key", 0x0807, p256, "tls13: CV verifier: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tls13_verify_signature(c.scheme, sig, kContent, c.leaf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), common::TransportError::Kind::Tls);
    // What follows the colon is the library's own text, so only the prefix is compared.
    if (c.text.ends_with(": "))
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.text);
  }
}

// The signed content of RFC 8446 4.4.3 for a server.
Bytes server_content(Tls13Suite suite, const Bytes& transcript) {
  // The result is 64 spaces, 33 context bytes, a zero byte and the transcript hash: 130 bytes with
  // SHA-256, 146 with SHA-384.
  Bytes content(64, 0x20);
  const std::string context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  const auto hash = tls13_hash(suite, transcript);
  content.insert(content.end(), hash.bytes().begin(), hash.bytes().end());
  return content;
}

TEST(Tls13Signature, CertificateVerifyCoversTheTranscriptHash) {
  const Bytes transcript = {1, 0, 0, 1, 0, 2, 0, 0, 1, 0};
  // The two suites use different hashes, so the signed content differs and must be rebuilt for
  // each.
  for (const auto suite : {Tls13Suite::Aes128GcmSha256, Tls13Suite::Aes256GcmSha384}) {
    const Bytes sig = sign(load_key("leaf_ed25519.key").get(), 0x0807, server_content(suite, transcript));
    EXPECT_TRUE(tls13_verify_certificate_verify(suite, 0x0807, sig, fixture_der("leaf_ed25519.der"), transcript));
    const Bytes ecdsa = sign(load_key("leaf.key").get(), 0x0403, server_content(suite, transcript));
    EXPECT_TRUE(tls13_verify_certificate_verify(suite, 0x0403, ecdsa, fixture_der("leaf.der"), transcript));
    // The signature is intact but the transcript is not the signed one, which shows that the
    // transcript hash is covered.
    auto other = tls13_verify_certificate_verify(suite, 0x0403, ecdsa, fixture_der("leaf.der"), Bytes{1});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "tls13: CertificateVerify mismatch");
  }
  // Offered in the ClientHello, but not for handshake signatures; or never offered.
  const Bytes rsa_sig = sign(load_key("leaf_rsa.key").get(), 0x0401, server_content(Tls13Suite::Aes128GcmSha256, transcript));
  // For 0x0401 the signature is genuine and covers the right content, so the refusal comes from
  // the scheme alone. tls13_verify_signature accepts 0x0401, 0x0501 and 0x0603 in the first test;
  // the restriction belongs to the outer function.
  for (const std::uint16_t scheme : {0x0401, 0x0501, 0x0603, 0x0201}) {
    auto r = tls13_verify_certificate_verify(Tls13Suite::Aes128GcmSha256, scheme, rsa_sig, fixture_der("leaf_rsa.der"),
                                             transcript);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("restls: CV scheme 0x{:04x} unoffered or illegal in TLS 1.3", scheme));
  }
}

}  // namespace
}  // namespace vesk::transport
