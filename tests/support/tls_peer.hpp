// The server side of TLS tests: a library server context with one of the
// fixture chains, a handshake that runs a BoringStream in the server role
// over the far end of a pipe, and ECH keys. Header-only, for the test
// binaries that link the TLS library.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "support/tls_fixtures.hpp"
#include "transport/boring_stream.hpp"
#include "transport/pinned_chain.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport::test_peer {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ServerCtx = std::unique_ptr<SSL_CTX, CtxFree>;

// server_ctx: a server context presenting `chain` ("leaf_chain.pem",
// "ip_chain.pem") with its key ("leaf.key", "ip.key"), TLS 1.2 and 1.3 unless
// `max_version` caps it.
inline ServerCtx server_ctx(const std::string& chain = "leaf_chain.pem", const std::string& key = "leaf.key",
                            std::uint16_t max_version = 0) {
  const auto& fx = vesk::test::TlsFixtures::get();
  ServerCtx ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || !SSL_CTX_use_certificate_chain_file(ctx.get(), fx.path(chain).c_str()) ||
      !SSL_CTX_use_PrivateKey_file(ctx.get(), fx.path(key).c_str(), SSL_FILETYPE_PEM))
    throw std::runtime_error("test server context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  return ctx;
}

struct Accepted {
  std::unique_ptr<BoringStream> stream;
  std::optional<HandshakeFailure> failure;
};

// accept runs the server handshake over `inner`; the stream is kept either
// way, so that tests can look at what the server saw.
inline boost::asio::awaitable<Accepted> accept(SSL_CTX* ctx, common::BoxedStream inner) {
  SslPtr ssl(SSL_new(ctx));
  SSL_set_accept_state(ssl.get());
  Accepted out;
  out.stream = std::make_unique<BoringStream>(std::move(ssl), std::move(inner));
  out.failure = co_await out.stream->handshake();
  co_return out;
}

using Connected = std::expected<common::BoxedStream, common::TransportError>;

// connect_pair runs `layer`'s connect over `client_end` and the server
// handshake over `server_end` side by side.
inline boost::asio::awaitable<std::pair<Connected, Accepted>> connect_pair(const TlsLayer& layer,
                                                                          SSL_CTX* ctx,
                                                                          common::BoxedStream client_end,
                                                                          common::BoxedStream server_end) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [client, server] = co_await (layer.connect(std::move(client_end)) && accept(ctx, std::move(server_end)));
  co_return std::pair<Connected, Accepted>(std::move(client), std::move(server));
}

// trusting: a configuration for `sni` that trusts the fixture root.
inline TlsConfig trusting(const std::string& sni = vesk::test::kFixtureHost) {
  TlsConfig cfg(sni);
  cfg.additional_roots = {vesk::test::TlsFixtures::get().read("ca.der")};
  return cfg;
}

// fixture_pin: the pin (SHA-256 of the DER) of a fixture certificate ("leaf.der", ...).
inline CertPin fixture_pin(const std::string& fixture) {
  const std::string der = vesk::test::TlsFixtures::get().read(fixture);
  CertPin pin;
  SHA256(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), pin.data());
  return pin;
}

inline TlsLayerPtr layer_of(const TlsConfig& cfg) {
  auto layer = build_tls_layer(cfg);
  if (!layer) throw std::runtime_error(layer.error().display());
  return *layer;
}

struct EchKeysFree {
  void operator()(SSL_ECH_KEYS* k) const { SSL_ECH_KEYS_free(k); }
};
using EchKeys = std::unique_ptr<SSL_ECH_KEYS, EchKeysFree>;

// Ech: a fresh X25519 key as server keys and as the client's ECHConfigList.
struct Ech {
  EchKeys keys;
  std::string config_list;
};

inline Ech make_ech(std::uint8_t config_id, const std::string& public_name = vesk::test::kFixtureHost) {
  bssl::ScopedEVP_HPKE_KEY key;
  std::uint8_t* config = nullptr;
  std::size_t config_len = 0;
  Ech out{EchKeys(SSL_ECH_KEYS_new()), {}};
  if (!EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()) ||
      !SSL_marshal_ech_config(&config, &config_len, config_id, key.get(), public_name.c_str(),
                              /*max_name_len=*/64) ||
      !SSL_ECH_KEYS_add(out.keys.get(), /*is_retry_config=*/1, config, config_len, key.get()))
    throw std::runtime_error("test ECH key");
  std::uint8_t* list = nullptr;
  std::size_t list_len = 0;
  if (!SSL_ECH_KEYS_marshal_retry_configs(out.keys.get(), &list, &list_len))
    throw std::runtime_error("test ECH list");
  out.config_list.assign(reinterpret_cast<const char*>(list), list_len);
  OPENSSL_free(config);
  OPENSSL_free(list);
  return out;
}

}  // namespace vesk::transport::test_peer
