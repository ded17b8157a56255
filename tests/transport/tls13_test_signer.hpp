// Signing with the fixture keys, for the tests of the CertificateVerify
// checks and the scripted TLS 1.3 server.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "support/tls_fixtures.hpp"

namespace vesk::transport::test_signer {

// load_key: the private key of a fixture ("leaf.key", "leaf_rsa.key", ...).
inline bssl::UniquePtr<EVP_PKEY> load_key(const std::string& name) {
  const std::string pem = vesk::test::TlsFixtures::get().read(name);
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("fixture key " + name);
  return key;
}

// sign: the signature of `content` under a TLS SignatureScheme (RFC 8446 4.2.3).
inline std::vector<std::uint8_t> sign(EVP_PKEY* key, std::uint16_t scheme, const std::vector<std::uint8_t>& content) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0401: case 0x0403: md = EVP_sha256(); break;
    case 0x0501: case 0x0503: md = EVP_sha384(); break;
    case 0x0601: case 0x0603: md = EVP_sha512(); break;
    case 0x0804: md = EVP_sha256(); pss = true; break;
    case 0x0805: md = EVP_sha384(); pss = true; break;
    case 0x0806: md = EVP_sha512(); pss = true; break;
    case 0x0807: break;
    default: throw std::invalid_argument("scheme");
  }
  bssl::ScopedEVP_MD_CTX ctx;
  EVP_PKEY_CTX* pctx = nullptr;
  if (!EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key)) throw std::runtime_error("sign init");
  if (pss && (!EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) ||
              !EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1)))
    throw std::runtime_error("sign pss");
  std::size_t len = 0;
  if (!EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size())) throw std::runtime_error("sign len");
  std::vector<std::uint8_t> sig(len);
  if (!EVP_DigestSign(ctx.get(), sig.data(), &len, content.data(), content.size())) throw std::runtime_error("sign");
  sig.resize(len);
  return sig;
}

// fixture_der: the DER bytes of a fixture certificate.
inline std::vector<std::uint8_t> fixture_der(const std::string& name) {
  const std::string der = vesk::test::TlsFixtures::get().read(name);
  return {der.begin(), der.end()};
}

}  // namespace vesk::transport::test_signer
