/*
 * Turns presented DER certificates into a leaf plus intermediates and checks the leaf for TLS
 * server use. The trust comes either from a store the caller supplies or from a temporary store
 * holding one certificate of the chain itself. Both ways end in the same helper and differ only in
 * the store and the flags they pass. A failing step returns at once with its ChainStep, so parsing
 * must succeed before a chain is fit to verify.
 */
#include "transport/chain_verify.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/ip_addr.hpp"
#include "transport/boring_error.hpp"

namespace vesk::transport {
namespace {

std::unexpected<ChainFailure> library_failure(ChainStep step) {
  return std::unexpected(ChainFailure{step, boring_error_text()});
}

X509* parse_der(std::span<const std::uint8_t> der) {
  const std::uint8_t* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

std::expected<void, ChainFailure> verify(X509_STORE* store, const X509Chain& chain, std::string_view host,
                                         unsigned long flags) {
  // The library's error queue outlives a call, so old entries are dropped here to keep them out of
  // this verification's failure text.
  ERR_clear_error();
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx) return library_failure(ChainStep::Context);
  if (!X509_STORE_CTX_init(ctx.get(), store, chain.leaf.get(), chain.intermediates.get()))
    return library_failure(ChainStep::Verify);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (flags != 0) X509_VERIFY_PARAM_set_flags(param, flags);
  if (!X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) ||
      !X509_STORE_CTX_set_trust(ctx.get(), X509_TRUST_SSL_SERVER))
    return library_failure(ChainStep::Verify);
  if (!host.empty()) {
    X509_VERIFY_PARAM_set_hostflags(param, 0);
    // The address setter needs a null-terminated string, which a string_view does not promise. An
    // IP address is matched against the certificate's address entries, not its DNS names.
    const std::string name(host);
    const bool set = common::parse_ip_addr(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                                 : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (!set) return library_failure(ChainStep::Host);
  }
  const int verdict = X509_verify_cert(ctx.get());
  if (verdict == 1) return {};
  if (verdict < 0) return library_failure(ChainStep::Verify);
  // A verdict of 0 is a rejected chain, whose reason is in the context; the queue is emptied so
  // nothing lingers for later library calls.
  ERR_clear_error();
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return std::unexpected(
      ChainFailure{ChainStep::Verdict, error == X509_V_OK ? "unknown" : X509_verify_cert_error_string(error)});
}

}  // namespace

void X509ChainFree::operator()(x509_st* cert) const noexcept { X509_free(cert); }
// Frees the certificates in the stack as well as the stack itself, so a pushed certificate must
// have no other owner of that reference.
void X509ChainFree::operator()(stack_st_X509* stack) const noexcept { sk_X509_pop_free(stack, X509_free); }

std::size_t X509Chain::size() const noexcept { return 1 + sk_X509_num(intermediates.get()); }

std::expected<X509Chain, ChainFailure> parse_x509_chain(std::span<const std::span<const std::uint8_t>> ders) {
  ERR_clear_error();
  X509Chain chain;
  // An empty list gives a null leaf and so fails as LeafDer, without reading ders[0].
  chain.leaf.reset(ders.empty() ? nullptr : parse_der(ders[0]));
  if (!chain.leaf) return library_failure(ChainStep::LeafDer);
  chain.intermediates.reset(sk_X509_new_null());
  if (!chain.intermediates) return library_failure(ChainStep::Stack);
  for (std::size_t i = 1; i < ders.size(); ++i) {
    bssl::UniquePtr<X509> cert(parse_der(ders[i]));
    if (!cert) return library_failure(ChainStep::ChainDer);
    if (!sk_X509_push(chain.intermediates.get(), cert.get())) return library_failure(ChainStep::ChainPush);
    // The stack owns the certificate once the push has succeeded; without this release it would be
    // freed twice.
    cert.release();
  }
  return chain;
}

std::expected<void, ChainFailure> verify_chain_to_pinned(const X509Chain& chain, std::size_t anchor,
                                                         std::string_view host) {
  ERR_clear_error();
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store) return library_failure(ChainStep::Store);
  // Position 0 is the leaf, which is not in the stack, so anchor 1 is index 0. An anchor of 0
  // would wrap around. The store takes its own reference and the chain keeps its own.
  if (!X509_STORE_add_cert(store.get(), sk_X509_value(chain.intermediates.get(), anchor - 1)))
    return library_failure(ChainStep::AnchorAdd);
  // The pinned certificate is the sole anchor even when it is not a root.
  return verify(store.get(), chain, host, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
}

std::expected<void, ChainFailure> verify_chain_to_store(X509_STORE* store, const X509Chain& chain,
                                                        std::string_view host) {
  return verify(store, chain, host, 0);
}

}  // namespace vesk::transport
