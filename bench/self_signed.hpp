// A throw-away self-signed P-256 certificate and key for the library servers
// of the TLS benchmarks.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

namespace vesk::bench {

// Generates a fresh P-256 key on construction and issues a certificate for it, signed with that
// same key.
struct ServerIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ServerIdentity() {
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(ec);
    key = EVP_PKEY_new();
    // Hands ownership of ec to key, so ec must not be freed separately.
    EVP_PKEY_assign_EC_KEY(key, ec);
    cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // 86400 seconds, so the certificate expires one day after construction.
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    // Points into cert, so the entry added next edits the certificate's subject in place.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Comes last because the signature covers the fields set above; changing one later would
    // invalidate it.
    X509_sign(cert, key, EVP_sha256());
  }
};

}  // namespace vesk::bench
