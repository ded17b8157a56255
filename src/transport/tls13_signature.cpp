/*
 * Checks with BoringSSL that the server's CertificateVerify was signed by the key in its leaf
 * certificate. tls13_verify_certificate_verify filters the scheme, rebuilds the signed content
 * from the transcript and passes it to tls13_verify_signature, which extracts the key and runs the
 * digest-verify calls. Success shows possession of the leaf's key only; the chain and the server
 * name are not examined here. The calls share BoringSSL's per-thread error queue, from which the
 * library error texts are drawn.
 */
#include "transport/tls13_signature.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "transport/boring_error.hpp"
#include "transport/tls13_key_schedule.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

constexpr std::uint16_t kEd25519 = 0x0807;
// The schemes of the ClientHello that TLS 1.3 allows in CertificateVerify
// (RFC 8446 4.2.3: PKCS #1 v1.5 only for certificates, never for handshake
// signatures).
constexpr std::uint16_t kCertificateVerifySchemes[] = {0x0403, 0x0804, 0x0503, 0x0805, 0x0807, 0x0806};
// RFC 8446 4.4.3: 64 spaces, the context string and a zero byte precede the
// transcript hash.
constexpr std::size_t kContentPadding = 64;
constexpr std::string_view kServerContext = "TLS 1.3, server CertificateVerify";

// Call this directly after the failing library call, while the error queue still describes that
// failure.
std::unexpected<TransportError> tls13_signature_library_error(std::string_view what) {
  return std::unexpected(TransportError::tls(fmt::format("{}{}", what, boring_error_text())));
}

// A null md stands for Ed25519, which does its own hashing. With pss false and a digest set, the
// type of the key decides between PKCS #1 v1.5 and ECDSA.
struct Scheme {
  const EVP_MD* md = nullptr;
  bool pss = false;
};

// Accepts more than kCertificateVerifySchemes: 0x0401, 0x0501, 0x0601 and 0x0603 are known here
// but refused by tls13_verify_certificate_verify.
std::optional<Scheme> scheme_of(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0401:
    case 0x0403: return Scheme{EVP_sha256()};
    case 0x0501:
    case 0x0503: return Scheme{EVP_sha384()};
    case 0x0601:
    case 0x0603: return Scheme{EVP_sha512()};
    case 0x0804: return Scheme{EVP_sha256(), true};
    case 0x0805: return Scheme{EVP_sha384(), true};
    case 0x0806: return Scheme{EVP_sha512(), true};
    case kEd25519: return Scheme{};
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<void, TransportError> tls13_verify_signature(std::uint16_t scheme,
                                                           std::span<const std::uint8_t> signature,
                                                           std::span<const std::uint8_t> content,
                                                           std::span<const std::uint8_t> leaf_der) {
  // Errors left on this thread by earlier library calls would otherwise show up in the texts built
  // below.
  ERR_clear_error();
  // d2i_X509 advances the pointer it is given, hence the separate variable.
  const std::uint8_t* p = leaf_der.data();
  bssl::UniquePtr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  if (!leaf) return tls13_signature_library_error("tls13: bad leaf cert: ");
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(leaf.get()));
  if (!key) return tls13_signature_library_error("tls13: leaf pubkey: ");
  // The scheme is looked up after the certificate is parsed, so a bad leaf is reported first even
  // when the scheme is unknown as well.
  const auto how = scheme_of(scheme);
  if (!how) return std::unexpected(TransportError::tls(fmt::format("tls13: unsupported CV scheme 0x{:04x}", scheme)));

  bssl::ScopedEVP_MD_CTX ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is borrowed from ctx, which frees it. The PSS settings below must be made after this call
  // and before any content is fed in.
  if (!EVP_DigestVerifyInit(ctx.get(), &pctx, how->md, nullptr, key.get()))
    return tls13_signature_library_error("tls13: CV verifier: ");
  if (how->pss) {
    // This fails for a key that is not RSA, so scheme 0x0804 with an ECDSA leaf ends with the "CV
    // pad" error and not as a mismatch.
    if (!EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING)) return tls13_signature_library_error("tls13: CV pad: ");
    // -1: the salt is as long as the digest (RFC 8446 4.2.3).
    if (!EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1)) return tls13_signature_library_error("tls13: CV salt: ");
    if (!EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, how->md)) return tls13_signature_library_error("tls13: CV mgf1: ");
  }
  int verdict = 0;
  if (scheme == kEd25519) {
    // Ed25519 signs the message itself, in one pass.
    verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size());
  } else {
    if (!EVP_DigestVerifyUpdate(ctx.get(), content.data(), content.size())) return tls13_signature_library_error("tls13: CV update: ");
    verdict = EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size());
  }
  // Only 1 means a valid signature. Zero is an ordinary mismatch, whose queued library errors are
  // dropped so that they do not leak into a later error text.
  if (verdict == 1) return {};
  if (verdict < 0) return tls13_signature_library_error("tls13: CV verify: ");
  ERR_clear_error();
  return std::unexpected(TransportError::tls("tls13: CertificateVerify mismatch"));
}

std::expected<void, TransportError> tls13_verify_certificate_verify(Tls13Suite suite, std::uint16_t scheme,
                                                                    std::span<const std::uint8_t> signature,
                                                                    std::span<const std::uint8_t> leaf_der,
                                                                    std::span<const std::uint8_t> transcript) {
  // This filter must precede the general check, which would accept a PKCS #1 v1.5 signature under
  // 0x0401.
  if (std::ranges::find(kCertificateVerifySchemes, scheme) == std::end(kCertificateVerifySchemes))
    return std::unexpected(
        TransportError::tls(fmt::format("restls: CV scheme 0x{:04x} unoffered or illegal in TLS 1.3", scheme)));
  const Tls13Secret hash = tls13_hash(suite, transcript);
  // The content is 64 + 33 + 1 + 32 = 130 bytes with SHA-256 and 146 with SHA-384. The string_view
  // has no terminator, so the zero byte is added by hand.
  std::vector<std::uint8_t> content(kContentPadding, 0x20);
  content.insert(content.end(), kServerContext.begin(), kServerContext.end());
  content.push_back(0);
  content.insert(content.end(), hash.bytes().begin(), hash.bytes().end());
  return tls13_verify_signature(scheme, signature, content, leaf_der);
}

}  // namespace vesk::transport
