/*
 * Builds the X.509 store that certificate verification trusts, from the built-in roots and then a
 * configuration's DER roots. build_trust_store does the work; install_trust_store gives one TLS
 * context a fresh store, while shared_trust_store keeps finished stores in a process-wide list. A
 * failure at any step drops the half-filled store and returns a Config error.
 */
#include "transport/trust_store.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "transport/boring_error.hpp"
#include "transport/builtin_roots.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

std::unexpected<TransportError> trust_store_config_error(std::string_view what) {
  return std::unexpected(TransportError::config(fmt::format("{}{}", what, boring_error_text())));
}

}  // namespace

void X509StoreFree::operator()(x509_store_st* store) const noexcept { X509_STORE_free(store); }

std::expected<X509StorePtr, TransportError> build_trust_store(std::span<const std::string> additional_roots) {
  // The library's error queue outlives a call, so it is emptied before each step; otherwise a
  // failure could report an older, unrelated error.
  ERR_clear_error();
  X509StorePtr store(X509_STORE_new());
  if (!store) return trust_store_config_error("X509StoreBuilder::new: ");
  for (X509* root : builtin_roots()) {
    ERR_clear_error();
    if (!X509_STORE_add_cert(store.get(), root)) return trust_store_config_error("root store add_cert: ");
  }
  for (const auto& der : additional_roots) {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const std::uint8_t*>(der.data());
    bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return trust_store_config_error("additional_roots: invalid CA cert (boring): ");
    // The store takes its own reference, so `cert` may release its one at the end of each round.
    if (!X509_STORE_add_cert(store.get(), cert.get())) return trust_store_config_error("additional_roots: add_cert (boring): ");
  }
  return store;
}

std::expected<std::shared_ptr<X509_STORE>, TransportError> shared_trust_store(
    std::span<const std::string> additional_roots) {
  // A store of 119 roots costs far more to build than a handshake's
  // verification, and its lookups sort it on first use; build it once.
  static std::mutex mu;
  // Oldest first, guarded by `mu`. Keys compare element by element, so the same roots in another
  // order make a second entry.
  static std::deque<std::pair<std::vector<std::string>, std::shared_ptr<X509_STORE>>> stores;
  const std::vector<std::string> key(additional_roots.begin(), additional_roots.end());
  {
    std::lock_guard lock(mu);
    for (const auto& [roots, store] : stores)
      if (roots == key) return store;
  }
  // Built without the lock, so a slow build does not hold up callers whose list is already kept.
  // Two callers may therefore build the same list, and the second search below makes them share
  // the first one stored.
  auto built = build_trust_store(additional_roots);
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<X509_STORE> store(built->release(), X509StoreFree{});
  std::lock_guard lock(mu);
  for (const auto& [roots, existing] : stores)
    if (roots == key) return existing;  // built meanwhile by another caller
  if (stores.size() == kSharedTrustStores) stores.pop_front();
  stores.emplace_back(key, store);
  return store;
}

std::expected<void, TransportError> install_trust_store(SSL_CTX* ctx, const TlsConfig& config) {
  auto store = build_trust_store(config.additional_roots);
  if (!store) return std::unexpected(std::move(store.error()));
  // The context takes the store's reference.
  SSL_CTX_set_cert_store(ctx, store->release());
  return {};
}

}  // namespace vesk::transport
