/*
 * Turns a TlsConfig into a BoringConnector, which boring_connect later uses to make each
 * connection. The work splits in two: the SSL_CTX carries what connections can share (cipher and
 * group lists, ALPN, trust anchors, client certificate), while names, versions, pin and ECH list
 * stay in the connector and are applied to each SSL object. init_boring_connector takes the
 * context from a process-wide cache where the configuration allows sharing, and builds a private
 * one otherwise. One cached context can therefore serve several connectors, each with its own ECH
 * list.
 */
#include "transport/boring_connector.hpp"

#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "transport/boring_error.hpp"
#include "transport/browser_profile.hpp"
#include "transport/trust_store.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;

constexpr const char* kBoringConnectorBackendTarget = "vesk_transport::tls::boring_backend";
// Client contexts keep a small session cache.
constexpr unsigned long kSessionCacheSize = 64;
// An ALPN protocol id is at most 255 bytes (RFC 7301 §3.1); longer entries are
// refused by the layer factory before they get here.
constexpr std::size_t kMaxAlpnId = 255;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The text comes from the library's error queue, so callers run ERR_clear_error before the library
// call; otherwise an older error on the same thread could end up in the message.
TransportError config_error(std::string_view what) {
  return TransportError::config(fmt::format("{}{}", what, boring_error_text()));
}
TransportError tls_error(std::string_view what) {
  return TransportError::tls(fmt::format("{}{}", what, boring_error_text()));
}

// A read-only memory BIO over `text`; nothing for text the API cannot address.
BIO* mem_bio(const std::string& text) {
  // A larger size would turn negative in the cast, and a negative length tells the library to
  // measure the text with strlen. The BIO borrows the bytes, so `text` must outlive it.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// A PEM password callback that supplies none: an encrypted key fails to parse
// instead of prompting on a terminal.
int no_pem_password(char*, int, int, void*) { return 0; }

// One clear of the error queue is enough here, since the first failing setter returns at once.
// Each std::string temporary supplies the terminating NUL the library needs and lives until its
// call ends.
std::expected<void, TransportError> apply_profile(SSL_CTX* ctx, const BrowserProfile& p) {
  ERR_clear_error();
  if (!SSL_CTX_set_cipher_list(ctx, std::string(p.ciphers).c_str()))
    return std::unexpected(config_error("boring: set_cipher_list: "));
  if (!SSL_CTX_set1_curves_list(ctx, std::string(p.groups).c_str()))
    return std::unexpected(config_error("boring: set_curves_list: "));
  SSL_CTX_set_grease_enabled(ctx, p.grease ? 1 : 0);
  SSL_CTX_set_permute_extensions(ctx, p.permute_extensions ? 1 : 0);
  if (!SSL_CTX_set1_sigalgs_list(ctx, std::string(p.sigalgs).c_str()))
    return std::unexpected(config_error("boring: set_sigalgs_list: "));
  return {};
}

// ALPN wire format (RFC 7301 §3.1): each id as one length byte and its bytes.
std::string alpn_wire(const std::vector<std::string>& alpn) {
  std::string out;
  for (const auto& id : alpn) {
    // The length byte and the append below share one bound, so they cannot disagree. For "h2" and
    // "http/1.1" the result is 2, "h2", 8, "http/1.1": 12 bytes. A 300-byte id would be cut to
    // 255, where a plain cast would write 44 and garble the rest of the list.
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(std::min(id.size(), kMaxAlpnId))));
    out.append(id, 0, kMaxAlpnId);
  }
  return out;
}

std::expected<void, TransportError> install_client_cert(SSL_CTX* ctx, const ClientCert& cc) {
  ERR_clear_error();
  // Only the first certificate of cert_pem is read; the key never reaches a text.
  std::unique_ptr<BIO, BioFree> cert_bio(mem_bio(cc.cert_pem));
  // A null BIO gives a null certificate, so text that is too long and text that does not parse end
  // in the same error.
  std::unique_ptr<X509, X509Free> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_pem_password, nullptr) : nullptr);
  if (!cert) return std::unexpected(config_error("client_cert.cert_pem: PEM parse error (boring): "));
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> key_bio(mem_bio(cc.key_pem));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pem_password, nullptr) : nullptr);
  if (!key) return std::unexpected(config_error("client_cert.key_pem: PEM parse error (boring): "));
  ERR_clear_error();
  // The context takes its own references, so the local owners may free theirs on return. The
  // certificate goes in first, which lets the library refuse a private key that does not match it.
  if (!SSL_CTX_use_certificate(ctx, cert.get())) return std::unexpected(tls_error("boring: set_certificate: "));
  ERR_clear_error();
  if (!SSL_CTX_use_PrivateKey(ctx, key.get())) return std::unexpected(tls_error("boring: set_private_key: "));
  return {};
}

// The process-wide context cache; contexts are never evicted.
struct ConnectorCache {
  // Guards the map only. The contexts are reference counted, and callers use their copies without
  // this lock.
  std::mutex mutex;
  std::map<ConnectorKey, TlsContextRef> contexts;
};

ConnectorCache& connector_cache() {
  // Allocated once and never destroyed, so static objects that still use the cache during exit
  // find it intact.
  static ConnectorCache* const cache = new ConnectorCache();
  return *cache;
}

// Additional roots and client certificates are not part of ConnectorKey, so caching them would
// give one layer's trust or identity to another with an equal key. A cached "random" would repeat
// the first profile drawn for as long as the process runs.
bool bypasses_cache(const TlsConfig& config) {
  return !config.additional_roots.empty() || config.client_cert.has_value() ||
         config.fingerprint == "random";
}

std::expected<TlsContextRef, TransportError> cached_context(const TlsConfig& config) {
  ConnectorKey key{config.fingerprint, config.curves, config.alpn, config.skip_cert_verify};
  auto& cache = connector_cache();
  {
    std::lock_guard lock(cache.mutex);
    // The returned copy takes its own reference while the lock is held.
    if (auto it = cache.contexts.find(key); it != cache.contexts.end()) return it->second;
  }
  // Built outside the lock so that layers of other keys build in parallel.
  auto built = build_boring_connector(config);
  // Failures are not stored, so the next call with this key builds again.
  if (!built) return std::unexpected(std::move(built.error()));
  std::lock_guard lock(cache.mutex);
  // Two threads can miss on the same key and both build. try_emplace keeps the first context, the
  // later one is freed on return, and both callers get the stored one.
  auto [it, inserted] = cache.contexts.try_emplace(std::move(key), std::move(*built));
  return it->second;
}

}  // namespace

// Takes over the caller's reference without adding one, so the caller must not free `ctx`
// afterwards.
TlsContextRef TlsContextRef::adopt(ssl_ctx_st* ctx) noexcept {
  TlsContextRef r;
  r.ctx_ = ctx;
  return r;
}
TlsContextRef::TlsContextRef(const TlsContextRef& other) noexcept : ctx_(other.ctx_) {
  if (ctx_) SSL_CTX_up_ref(ctx_);
}
TlsContextRef& TlsContextRef::operator=(const TlsContextRef& other) noexcept {
  if (this != &other) {
    if (other.ctx_) SSL_CTX_up_ref(other.ctx_);
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = other.ctx_;
  }
  return *this;
}
TlsContextRef::TlsContextRef(TlsContextRef&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
TlsContextRef& TlsContextRef::operator=(TlsContextRef&& other) noexcept {
  // Without this test, a self-move would free the context and then store the freed pointer again.
  if (this != &other) {
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
TlsContextRef::~TlsContextRef() {
  if (ctx_) SSL_CTX_free(ctx_);
}

std::expected<TlsContextRef, TransportError> build_boring_connector(const TlsConfig& config) {
  // 1. Base context.
  ERR_clear_error();
  // Owned here so that each early return below frees the half-built context.
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return std::unexpected(config_error("boring TLS init: "));
  // Partial writes let a write report progress before the whole buffer is sent; the moving-buffer
  // mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The system's default verification paths are not loaded: the store is
  // replaced below, or nothing is verified, so they would only cost a parse of
  // the system bundle per context.
  if (!SSL_CTX_set_cipher_list(ctx.get(), std::string(kBoringDefaultCiphers).c_str()))
    return std::unexpected(config_error("boring TLS init: "));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // 2. Browser profile.
  if (config.fingerprint) {
    // Stays null for a name without a profile: the build then goes on with the default ciphers set
    // above instead of failing.
    const BrowserProfile* profile = nullptr;
    if (*config.fingerprint == "random") {
      profile = &random_boring_profile(random_profile_byte());
    } else {
      profile = fingerprint_profile(*config.fingerprint);
      if (profile == nullptr)
        VESK_WARN(kBoringConnectorBackendTarget,
                  "client-fingerprint=\"{}\" is not yet supported; using BoringSSL defaults. See "
                  "docs/specs/ech-utls-design.md §10 for the deferred list.",
                  common::log::escape_for_log(*config.fingerprint));
    }
    if (profile != nullptr) {
      if (auto r = apply_profile(ctx.get(), *profile); !r) return std::unexpected(std::move(r.error()));
    }
  }

  // 3. Groups override.
  if (config.curves) {
    // Must follow the profile step, because this call replaces the groups the profile has set.
    ERR_clear_error();
    if (!SSL_CTX_set1_curves_list(ctx.get(), config.curves->c_str()))
      return std::unexpected(config_error("boring: set_curves_list: "));
  }

  // 4. ALPN.
  if (!config.alpn.empty()) {
    ERR_clear_error();
    const std::string wire = alpn_wire(config.alpn);
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike most of the API.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const std::uint8_t*>(wire.data()),
                                wire.size()) != 0)
      return std::unexpected(config_error("boring: set_alpn_protos: "));
  }

  // 5. Verification: the trust anchors are exactly the built-in roots plus the
  // additional roots; with skip_cert_verify nothing is verified or parsed.
  if (config.skip_cert_verify) {
    // Connections inherit this mode, and boring_connect reads it back to decide whether a server's
    // ECH retry configurations may replace the list.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else if (auto r = install_trust_store(ctx.get(), config); !r) {
    return std::unexpected(std::move(r.error()));
  }

  // 6. Client certificate.
  if (config.client_cert) {
    if (auto r = install_client_cert(ctx.get(), *config.client_cert); !r)
      return std::unexpected(std::move(r.error()));
  }

  // 7. Session cache.
  SSL_CTX_sess_set_cache_size(ctx.get(), kSessionCacheSize);
  // Passes on the single reference from SSL_CTX_new, so the count stays at one.
  return TlsContextRef::adopt(ctx.release());
}

BoringConnector::BoringConnector(TlsContextRef context, std::string sni,
                                 std::optional<std::string> verify_name,
                                 std::optional<TlsVersion> min_version,
                                 std::optional<TlsVersion> max_version,
                                 std::optional<std::array<std::uint8_t, 32>> cert_pin,
                                 std::optional<std::string> ech)
    : context_(std::move(context)),
      sni_(std::move(sni)),
      verify_name_(std::move(verify_name)),
      min_version_(min_version),
      max_version_(max_version),
      cert_pin_(cert_pin),
      ech_(std::move(ech)) {}

std::optional<std::string> BoringConnector::ech_list() const {
  // Returns a copy made under the lock, so a connect keeps a stable list while another one
  // replaces it.
  std::lock_guard lock(ech_mutex_);
  return ech_;
}

// Affects later connects only; those under way have already taken their copy.
void BoringConnector::replace_ech_list(std::string list) {
  std::lock_guard lock(ech_mutex_);
  ech_ = std::move(list);
}

std::expected<BoringConnectorPtr, TransportError> init_boring_connector(const TlsConfig& config) {
  if (!config.sni)
    return std::unexpected(TransportError::config(
        "TlsLayer requires sni to be Some; None is reserved for non-TLS paths."));
  auto ctx = bypasses_cache(config) ? build_boring_connector(config) : cached_context(config);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  std::optional<std::string> verify_name;
  // Left empty when not configured, in which case boring_connect checks the certificate against
  // the SNI name.
  if (config.verify_name) verify_name = normalize_server_name(*config.verify_name);
  return std::make_shared<BoringConnector>(std::move(*ctx), normalize_server_name(*config.sni),
                                           std::move(verify_name), config.min_version,
                                           config.max_version, config.cert_pin, config.ech);
}

}  // namespace vesk::transport
