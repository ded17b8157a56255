// The long-lived half of a TLS client connection on the library backend: the
// TLS context with its browser profile, groups, ALPN, trust store and client
// certificate; the process-wide cache that shares equal contexts between
// layers; and the BoringConnector a layer fills on its first connect.
//
// No library header here: the context travels as TlsContextRef.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/stream/transport_error.hpp"
#include "transport/tls_config.hpp"

struct ssl_ctx_st;

namespace vesk::transport {

// TlsContextRef: a counted reference to a TLS context (SSL_CTX). Copies share
// the context through the library's own reference count, so connections made
// from it keep it alive too. Safe to use from many threads at once.
class TlsContextRef {
 public:
  TlsContextRef() = default;
  // adopt takes over one reference the caller owns.
  static TlsContextRef adopt(ssl_ctx_st* ctx) noexcept;
  TlsContextRef(const TlsContextRef& other) noexcept;
  TlsContextRef& operator=(const TlsContextRef& other) noexcept;
  TlsContextRef(TlsContextRef&& other) noexcept;
  TlsContextRef& operator=(TlsContextRef&& other) noexcept;
  ~TlsContextRef();

  // get: the context, borrowed for as long as this reference lives.
  ssl_ctx_st* get() const noexcept { return ctx_; }
  explicit operator bool() const noexcept { return ctx_ != nullptr; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

// build_boring_connector builds a new TLS context for `config`: base modes and
// ciphers, the browser profile of `fingerprint` ("random" draws one), the
// `curves` override, ALPN, the trust store (exactly the built-in roots plus
// `additional_roots`; none with `skip_cert_verify`), the first certificate of
// the client certificate PEM with its key, and a session cache of 64. Errors
// are Config, except the library refusing the client certificate or key (Tls).
// Does not consult the cache.
std::expected<TlsContextRef, common::TransportError> build_boring_connector(const TlsConfig& config);

// BoringConnector: what a library-backend TlsLayer holds after its first
// connect. Everything but the ECH list is fixed; the ECH list is replaced by
// the handshake when the server sends retry configurations.
class BoringConnector {
 public:
  BoringConnector(TlsContextRef context, std::string sni, std::optional<std::string> verify_name,
                  std::optional<TlsVersion> min_version, std::optional<TlsVersion> max_version,
                  std::optional<std::array<std::uint8_t, 32>> cert_pin, std::optional<std::string> ech);

  const TlsContextRef& context() const { return context_; }
  const std::string& sni() const { return sni_; }
  const std::optional<std::string>& verify_name() const { return verify_name_; }
  std::optional<TlsVersion> min_version() const { return min_version_; }
  std::optional<TlsVersion> max_version() const { return max_version_; }
  const std::optional<std::array<std::uint8_t, 32>>& cert_pin() const { return cert_pin_; }

  // ech_list: a copy of the current ECH configuration list.
  std::optional<std::string> ech_list() const;
  // replace_ech_list installs the server's retry configurations; later
  // connects through the layer offer them.
  void replace_ech_list(std::string list);

 private:
  TlsContextRef context_;
  std::string sni_;
  std::optional<std::string> verify_name_;
  std::optional<TlsVersion> min_version_;
  std::optional<TlsVersion> max_version_;
  std::optional<std::array<std::uint8_t, 32>> cert_pin_;
  mutable std::mutex ech_mutex_;
  std::optional<std::string> ech_;
};

using BoringConnectorPtr = std::shared_ptr<BoringConnector>;

// ConnectorKey: what makes two contexts interchangeable. Everything applied
// per connection (server name, versions, pin, ECH) is left out.
struct ConnectorKey {
  std::optional<std::string> fingerprint;
  std::optional<std::string> curves;
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;

  friend auto operator<=>(const ConnectorKey&, const ConnectorKey&) = default;
};

// init_boring_connector makes the connector of a layer: a private context
// when the configuration has extra roots, a client certificate or the
// "random" fingerprint; otherwise the cached context of its ConnectorKey,
// built on a miss outside the cache lock (the first insertion of a key wins).
std::expected<BoringConnectorPtr, common::TransportError> init_boring_connector(const TlsConfig& config);

}  // namespace vesk::transport
