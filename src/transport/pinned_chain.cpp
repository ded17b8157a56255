/*
 * Replaces the TLS library's own peer check on one connection with a certificate pin match.
 * Installing stores the pin and server name in an ex-data slot of the SSL object and registers a
 * callback; during the handshake the callback reads them back, walks the peer's certificates and
 * accepts or rejects. A match on the leaf is enough by itself, while a match further up also needs
 * a verified path from the leaf to that certificate.
 */
#include "transport/pinned_chain.hpp"

#include <memory>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "transport/chain_verify.hpp"

namespace vesk::transport {
namespace {

struct PinData {
  CertPin pin;
  std::string server_name;
};

void free_pin_data(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinData*>(ptr);
}

// The static registers the slot once per process; a new index per call would send the callback to
// a different slot from the one the installer filled.
int pin_ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin_data);
  return index;
}

// The leaf against a store of only the pinned certificate at `k`, with the
// certificates between them as untrusted intermediates.
bool verify_leaf_to(const STACK_OF(CRYPTO_BUFFER)* chain, std::size_t k, std::string_view server_name) {
  std::vector<std::span<const std::uint8_t>> ders;
  for (std::size_t i = 0; i <= k; ++i) {
    const CRYPTO_BUFFER* buf = sk_CRYPTO_BUFFER_value(chain, i);
    ders.emplace_back(CRYPTO_BUFFER_data(buf), CRYPTO_BUFFER_len(buf));
  }
  auto parsed = parse_x509_chain(ders);
  return parsed && verify_chain_to_pinned(*parsed, k, server_name).has_value();
}

ssl_verify_result_t pinned_callback(SSL* ssl, std::uint8_t* out_alert) {
  const auto* data = static_cast<const PinData*>(SSL_get_ex_data(ssl, pin_ex_index()));
  const bool ok = data != nullptr && verify_pinned_chain(ssl, data->pin, data->server_name);
  // Verification failures must not linger in the thread's error queue.
  ERR_clear_error();
  if (ok) return ssl_verify_ok;
  *out_alert = SSL_AD_BAD_CERTIFICATE;
  return ssl_verify_invalid;
}

}  // namespace

bool verify_pinned_chain(const ssl_st* ssl, const CertPin& pin, std::string_view server_name) {
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
  if (chain == nullptr || sk_CRYPTO_BUFFER_num(chain) == 0) return false;
  const std::size_t n = sk_CRYPTO_BUFFER_num(chain);
  for (std::size_t k = 0; k < n; ++k) {
    const CRYPTO_BUFFER* buf = sk_CRYPTO_BUFFER_value(chain, k);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(CRYPTO_BUFFER_data(buf), CRYPTO_BUFFER_len(buf), digest);
    if (CRYPTO_memcmp(digest, pin.data(), pin.size()) != 0) continue;
    if (k == 0) return true;
    // The first match decides: positions after `k` are not tried when this verification fails.
    return verify_leaf_to(chain, k, server_name);
  }
  return false;
}

bool install_pinned_chain_check(ssl_st* ssl, const CertPin& pin, std::string server_name) {
  auto data = std::make_unique<PinData>(PinData{pin, std::move(server_name)});
  auto* previous = static_cast<PinData*>(SSL_get_ex_data(ssl, pin_ex_index()));
  if (!SSL_set_ex_data(ssl, pin_ex_index(), data.get())) return false;
  // The connection owns the data from here and free_pin_data deletes it; before this point the
  // unique_ptr frees it on failure.
  data.release();
  delete previous;
  SSL_set_custom_verify(ssl, SSL_VERIFY_PEER, pinned_callback);
  return true;
}

}  // namespace vesk::transport
