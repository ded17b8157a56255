/*
 * Keeps the TLS client settings of several browsers as compile-time constants and picks one by
 * name or from a random byte. Two selections run side by side: one yields a BrowserProfile, the
 * other a RealityHelloProfile value, and their name tables and random splits differ slightly.
 * Drawing the byte is separate from mapping it, so a given byte gives the same choice each time.
 * The profiles are immutable and live as long as the program, so the references and pointers
 * handed out stay valid and need no lock.
 */
#include "transport/browser_profile.hpp"

#include <openssl/rand.h>

namespace vesk::transport {
namespace {

// Order matters in these colon-separated lists, since it states preference. TLS 1.3 suites are
// absent because BoringSSL does not configure them through cipher strings.
constexpr std::string_view kChromeCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA";
constexpr std::string_view kFirefoxCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
constexpr std::string_view kSafariCiphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA:ECDHE-ECDSA-3DES-EDE-CBC-SHA:"
    "ECDHE-RSA-3DES-EDE-CBC-SHA:DES-CBC3-SHA";

constexpr std::string_view kChromeSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
constexpr std::string_view kFirefoxSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";
constexpr std::string_view kSafariSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha384:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha1";
constexpr std::string_view kEdgeSigalgs =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";

constexpr BrowserProfile kChrome{"chrome", kChromeCiphers, "X25519:P-256:P-384", kChromeSigalgs,
                                 /*grease=*/true, /*permute_extensions=*/true};
constexpr BrowserProfile kFirefox{"firefox", kFirefoxCiphers, "X25519:P-256:P-384:P-521",
                                  kFirefoxSigalgs, /*grease=*/false, /*permute_extensions=*/false};
constexpr BrowserProfile kSafari{"safari", kSafariCiphers, "X25519:P-256:P-384", kSafariSigalgs,
                                 /*grease=*/false, /*permute_extensions=*/false};
// Shares Chrome's ciphers and signature algorithms, but puts P-256 ahead of X25519 and turns off
// GREASE and extension permutation.
constexpr BrowserProfile kAndroid{"android", kChromeCiphers, "P-256:X25519", kChromeSigalgs,
                                  /*grease=*/false, /*permute_extensions=*/false};
// Differs from Chrome only in its signature algorithms, which add rsa_pkcs1_sha1 at the end; a
// change to kChromeCiphers therefore reaches Chrome, Android and Edge alike.
constexpr BrowserProfile kEdge{"edge", kChromeCiphers, "X25519:P-256:P-384", kEdgeSigalgs,
                               /*grease=*/true, /*permute_extensions=*/false};

// "random" draws one byte and reduces it modulo 12 on both backends.
constexpr unsigned kRandomProfileModulus = 12;

}  // namespace

const BrowserProfile& chrome_profile() { return kChrome; }
const BrowserProfile& firefox_profile() { return kFirefox; }
const BrowserProfile& safari_profile() { return kSafari; }
const BrowserProfile& android_profile() { return kAndroid; }
const BrowserProfile& edge_profile() { return kEdge; }

// Matching is exact and case-sensitive. "random" is not a profile name here and gives null like an
// unknown name, so callers must deal with it separately.
const BrowserProfile* fingerprint_profile(std::string_view name) {
  if (name == "chrome" || name == "chrome120") return &kChrome;
  if (name == "firefox" || name == "firefox120") return &kFirefox;
  if (name == "safari" || name == "safari16" || name == "ios") return &kSafari;
  if (name == "android") return &kAndroid;
  if (name == "edge") return &kEdge;
  return nullptr;
}

// Remainders 0 to 5 give Chrome, 6 to 10 Safari and 11 Firefox: byte 200 leaves 8, so Safari. As
// 256 is not a multiple of 12, remainders 0 to 3 come up 22 times and the others 21, which makes
// Chrome 130 of the 256 byte values, Safari 105 and Firefox 21.
const BrowserProfile& random_boring_profile(std::uint8_t byte) {
  const unsigned n = byte % kRandomProfileModulus;
  if (n <= 5) return kChrome;
  if (n <= 10) return kSafari;
  return kFirefox;
}

std::string_view reality_profile_name(RealityHelloProfile p) {
  switch (p) {
    case RealityHelloProfile::Chrome: return "chrome";
    case RealityHelloProfile::Firefox: return "firefox";
    case RealityHelloProfile::Safari: return "safari";
    case RealityHelloProfile::Ios: return "ios";
    case RealityHelloProfile::Edge: return "edge";
  }
  // Reached only by a value outside the listed enumerators.
  return "chrome";
}

// Unlike fingerprint_profile, this keeps "ios" apart from Safari and has no entry for "android",
// which gives nullopt.
std::optional<RealityHelloProfile> reality_profile_for_name(std::string_view name) {
  if (name == "chrome" || name == "chrome120") return RealityHelloProfile::Chrome;
  if (name == "firefox" || name == "firefox120") return RealityHelloProfile::Firefox;
  if (name == "safari" || name == "safari16") return RealityHelloProfile::Safari;
  if (name == "ios") return RealityHelloProfile::Ios;
  if (name == "edge") return RealityHelloProfile::Edge;
  return std::nullopt;
}

// Splits the Safari share of random_boring_profile in two: byte 201 leaves 9, which is Ios here
// but Safari there.
RealityHelloProfile random_reality_profile(std::uint8_t byte) {
  const unsigned n = byte % kRandomProfileModulus;
  if (n <= 5) return RealityHelloProfile::Chrome;
  if (n <= 8) return RealityHelloProfile::Safari;
  if (n <= 10) return RealityHelloProfile::Ios;
  return RealityHelloProfile::Firefox;
}

std::uint8_t random_profile_byte() {
  std::uint8_t b = 0;
  // RAND_bytes cannot fail in BoringSSL; it aborts instead.
  RAND_bytes(&b, 1);
  return b;
}

}  // namespace vesk::transport
