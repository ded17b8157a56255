// The trust store of certificate verification: the built-in root set plus
// a configuration's extra roots, as the library backend's TLS contexts and
// the hand-built TLS 1.3 client both build it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/stream/transport_error.hpp"
#include "transport/tls_config.hpp"

struct ssl_ctx_st;
struct x509_store_st;

namespace vesk::transport {

struct X509StoreFree {
  void operator()(x509_store_st* store) const noexcept;
};
using X509StorePtr = std::unique_ptr<x509_store_st, X509StoreFree>;

// build_trust_store: a new store holding every built-in root and every
// certificate of `additional_roots` (DER). Errors (Config), with the
// library's text: "X509StoreBuilder::new: ", "root store add_cert: ",
// "additional_roots: invalid CA cert (boring): ", "additional_roots:
// add_cert (boring): ".
std::expected<X509StorePtr, common::TransportError> build_trust_store(std::span<const std::string> additional_roots);

// shared_trust_store: build_trust_store(additional_roots), made once per
// distinct list and shared afterwards (a store is safe to verify against
// from many threads at once). The process keeps at most
// kSharedTrustStores lists; beyond that the oldest is let go (its users keep
// their reference). Errors are build_trust_store's and are not kept.
inline constexpr std::size_t kSharedTrustStores = 16;
std::expected<std::shared_ptr<x509_store_st>, common::TransportError> shared_trust_store(
    std::span<const std::string> additional_roots);

// install_trust_store makes build_trust_store(config.additional_roots) the
// store of `ctx`, replacing its default one.
std::expected<void, common::TransportError> install_trust_store(ssl_ctx_st* ctx, const TlsConfig& config);

}  // namespace vesk::transport
