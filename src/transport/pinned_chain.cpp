#include "transport/pinned_chain.hpp"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/ip_addr.hpp"

namespace vesk::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

struct PinData {
  CertPin pin;
  std::string server_name;
};

void free_pin_data(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinData*>(ptr);
}

int pin_ex_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin_data);
  return index;
}

X509* parse(const CRYPTO_BUFFER* buf) {
  const std::uint8_t* p = CRYPTO_BUFFER_data(buf);
  return d2i_X509(nullptr, &p, static_cast<long>(CRYPTO_BUFFER_len(buf)));
}

// The leaf against a store of only the pinned certificate at `k`.
bool verify_leaf_to(const STACK_OF(CRYPTO_BUFFER)* chain, std::size_t k, std::string_view server_name) {
  std::unique_ptr<X509, X509Free> leaf(parse(sk_CRYPTO_BUFFER_value(chain, 0)));
  std::unique_ptr<X509, X509Free> anchor(parse(sk_CRYPTO_BUFFER_value(chain, k)));
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!leaf || !anchor || !untrusted || !store) return false;
  for (std::size_t i = 1; i <= k; ++i) {
    X509* c = parse(sk_CRYPTO_BUFFER_value(chain, i));
    if (c == nullptr || !sk_X509_push(untrusted.get(), c)) {
      X509_free(c);
      return false;
    }
  }
  if (!X509_STORE_add_cert(store.get(), anchor.get())) return false;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get())) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  if (!X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) ||
      !X509_STORE_CTX_set_trust(ctx.get(), X509_TRUST_SSL_SERVER))
    return false;
  X509_VERIFY_PARAM_set_hostflags(param, 0);
  const std::string name(server_name);
  const bool set = common::parse_ip_addr(name)
                       ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (!set) return false;
  return X509_verify_cert(ctx.get()) == 1;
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
    return verify_leaf_to(chain, k, server_name);
  }
  return false;
}

bool install_pinned_chain_check(ssl_st* ssl, const CertPin& pin, std::string server_name) {
  auto data = std::make_unique<PinData>(PinData{pin, std::move(server_name)});
  auto* previous = static_cast<PinData*>(SSL_get_ex_data(ssl, pin_ex_index()));
  if (!SSL_set_ex_data(ssl, pin_ex_index(), data.get())) return false;
  data.release();
  delete previous;
  SSL_set_custom_verify(ssl, SSL_VERIFY_PEER, pinned_callback);
  return true;
}

}  // namespace vesk::transport
