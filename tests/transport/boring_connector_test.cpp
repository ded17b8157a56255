#include "transport/boring_connector.hpp"

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/log_capture.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/browser_profile.hpp"
#include "transport/builtin_roots.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

using common::TransportError;
using Kind = TransportError::Kind;
using test::TlsFixtures;

std::vector<std::string> cipher_names(const TlsContextRef& ctx) {
  std::vector<std::string> out;
  const STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
  for (std::size_t i = 0; i < sk_SSL_CIPHER_num(list); ++i)
    out.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
  return out;
}

std::string der_of(X509* cert) {
  std::uint8_t* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::size_t store_size(const TlsContextRef& ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
}

TEST(BuildBoringConnector, ErrorsCarryTheirTextAndKind) {
  const auto& fx = TlsFixtures::get();
  // A marker inside the key text: it must never reach an error.
  const std::string secret_key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LW1hcmtlcg==SECRET\n"
                                 "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> edit;
    Kind kind;
    std::string prefix;
  } cases[] = {
      {"bad curves", [](TlsConfig& c) { c.curves = "X25519:bogus"; }, Kind::Config,
       "invalid config: boring: set_curves_list: "},
      {"bad curves over a profile",
       [](TlsConfig& c) {
         c.fingerprint = "chrome";
         c.curves = "";
       },
       Kind::Config, "invalid config: boring: set_curves_list: "},
      {"extra root not DER", [](TlsConfig& c) { c.additional_roots = {"\x30\x03\x02\x01"}; }, Kind::Config,
       "invalid config: additional_roots: invalid CA cert (boring): "},
      {"extra root as PEM", [&](TlsConfig& c) { c.additional_roots = {fx.read("ca.pem")}; }, Kind::Config,
       "invalid config: additional_roots: invalid CA cert (boring): "},
      {"client cert not PEM",
       [&](TlsConfig& c) { c.client_cert = ClientCert{"garbage", fx.read("client.key")}; }, Kind::Config,
       "invalid config: client_cert.cert_pem: PEM parse error (boring): "},
      {"client key not PEM",
       [&](TlsConfig& c) { c.client_cert = ClientCert{fx.read("client.pem"), secret_key}; }, Kind::Config,
       "invalid config: client_cert.key_pem: PEM parse error (boring): "},
      {"client key of another certificate",
       [&](TlsConfig& c) { c.client_cert = ClientCert{fx.read("client.pem"), fx.read("leaf.key")}; },
       Kind::Tls, "tls handshake: boring: set_private_key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg("example.com");
    c.edit(cfg);
    auto ctx = build_boring_connector(cfg);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind(), c.kind);
    const std::string text = ctx.error().display();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    // The library's own text follows the prefix.
    EXPECT_GT(text.size(), c.prefix.size()) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  }
}

TEST(BuildBoringConnector, TrustStoreIsBuiltInRootsPlusExtras) {
  const auto& fx = TlsFixtures::get();
  TlsConfig cfg("example.com");
  auto plain = build_boring_connector(cfg);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(builtin_roots().empty());
  EXPECT_EQ(store_size(*plain), builtin_roots().size());
  EXPECT_EQ(SSL_CTX_get_verify_mode(plain->get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(plain->get()), 64u);

  cfg.additional_roots = {fx.read("ca.der"), fx.read("inter.der")};
  auto extra = build_boring_connector(cfg);
  ASSERT_TRUE(extra) << extra.error().display();
  EXPECT_EQ(store_size(*extra), builtin_roots().size() + 2);

  cfg.skip_cert_verify = true;
  cfg.additional_roots = {"not DER at all"};
  auto skip = build_boring_connector(cfg);
  ASSERT_TRUE(skip) << skip.error().display();
  EXPECT_EQ(SSL_CTX_get_verify_mode(skip->get()), SSL_VERIFY_NONE);
  EXPECT_EQ(store_size(*skip), 0u);

  // Every store shares the one parse of the built-in set.
  EXPECT_EQ(builtin_root_parse_count(), 1u);
}

TEST(BuildBoringConnector, InstallsOnlyTheFirstClientCertificate) {
  const auto& fx = TlsFixtures::get();
  TlsConfig cfg("example.com");
  cfg.client_cert = ClientCert{fx.read("client_two.pem"), fx.read("client.key")};
  auto ctx = build_boring_connector(cfg);
  ASSERT_TRUE(ctx) << ctx.error().display();
  X509* installed = SSL_CTX_get0_certificate(ctx->get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(der_of(installed), fx.read("client.der"));
  STACK_OF(X509)* chain = nullptr;
  ASSERT_TRUE(SSL_CTX_get0_chain_certs(ctx->get(), &chain));
  EXPECT_EQ(chain == nullptr ? 0u : sk_X509_num(chain), 0u);
}

TEST(BuildBoringConnector, ProfilesSetTheCipherOrder) {
  auto build = [](std::optional<std::string> fp) {
    TlsConfig cfg("example.com");
    cfg.fingerprint = std::move(fp);
    auto ctx = build_boring_connector(cfg);
    EXPECT_TRUE(ctx);
    return cipher_names(*ctx);
  };
  const auto defaults = build(std::nullopt);
  const auto chrome = build("chrome");
  EXPECT_EQ(build("ios"), build("safari"));
  EXPECT_EQ(build("chrome120"), chrome);
  EXPECT_NE(chrome, defaults);
  EXPECT_NE(build("firefox"), chrome);
  EXPECT_EQ(build("android"), chrome);
  EXPECT_EQ(build("edge"), chrome);
  // The chrome list starts as written; names the library lacks are skipped.
  ASSERT_GE(chrome.size(), 2u);
  EXPECT_EQ(chrome[0], "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(chrome[1], "ECDHE-RSA-AES128-GCM-SHA256");

  test::LogCapture log("debug");
  EXPECT_EQ(build("Chrome"), defaults);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("vesk_transport::tls::boring_backend"), std::string::npos);
  EXPECT_NE(log.lines()[0].find("client-fingerprint=\"Chrome\" is not yet supported; using BoringSSL "
                                "defaults. See docs/specs/ech-utls-design.md §10 for the deferred list."),
            std::string::npos)
      << log.lines()[0];
}

const TlsContextRef& context_of(const TlsLayerPtr& layer) {
  static thread_local BoringConnectorPtr keep;
  auto c = get_boring_connector(*layer);
  EXPECT_TRUE(c) << c.error().display();
  keep = *c;
  return keep->context();
}

TlsLayerPtr boring_connector_layer_of(TlsConfig cfg) {
  auto layer = build_tls_layer(cfg);
  EXPECT_TRUE(layer) << layer.error().display();
  return *layer;
}

TEST(ConnectorCache, SharesContextsOfEqualKeys) {
  const auto& fx = TlsFixtures::get();
  TlsConfig a("a.example");
  a.fingerprint = "firefox";
  a.alpn = {"h2", "http/1.1"};
  TlsConfig b = a;
  b.sni = "b.example";
  b.verify_name = "c.example";
  b.min_version = TlsVersion::Tls13;
  b.cert_pin = std::array<std::uint8_t, 32>{};
  b.ech = "x";
  ssl_ctx_st* shared = context_of(boring_connector_layer_of(a)).get();
  EXPECT_EQ(context_of(boring_connector_layer_of(b)).get(), shared);

  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> edit;
  } apart[] = {
      {"other alpn order", [](TlsConfig& c) { c.alpn = {"http/1.1", "h2"}; }},
      {"other fingerprint", [](TlsConfig& c) { c.fingerprint = "safari"; }},
      {"no fingerprint", [](TlsConfig& c) { c.fingerprint.reset(); }},
      {"curves", [](TlsConfig& c) { c.curves = "X25519"; }},
      {"skip", [](TlsConfig& c) { c.skip_cert_verify = true; }},
      {"extra roots", [&](TlsConfig& c) { c.additional_roots = {fx.read("ca.der")}; }},
      {"client certificate",
       [&](TlsConfig& c) { c.client_cert = ClientCert{fx.read("client.pem"), fx.read("client.key")}; }},
  };
  for (const auto& c : apart) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg = a;
    c.edit(cfg);
    EXPECT_NE(context_of(boring_connector_layer_of(cfg)).get(), shared);
  }
  // Bypassing layers never share, even with each other.
  TlsConfig extra = a;
  extra.additional_roots = {fx.read("ca.der")};
  EXPECT_NE(context_of(boring_connector_layer_of(extra)).get(), context_of(boring_connector_layer_of(extra)).get());
  TlsConfig random = a;
  random.fingerprint = "random";
  EXPECT_NE(context_of(boring_connector_layer_of(random)).get(), context_of(boring_connector_layer_of(random)).get());
}

TEST(ConnectorCache, RandomDrawsOncePerLayer) {
  TlsConfig cfg("example.com");
  cfg.fingerprint = "random";
  auto layer = boring_connector_layer_of(cfg);
  auto first = get_boring_connector(*layer);
  auto again = get_boring_connector(*layer);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
}

TEST(ConnectorCache, AFailedInitIsKeptWithoutRebuilding) {
  // Built directly, past the factory's validation build. The unknown
  // fingerprint logs once per build attempt, so the log counts builds.
  TlsConfig cfg("example.com");
  cfg.fingerprint = "no-such-browser";
  cfg.curves = "bogus";
  const TlsLayer layer(cfg);
  test::LogCapture log("debug");
  auto first = get_boring_connector(layer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Kind::Config);
  EXPECT_TRUE(first.error().display().starts_with(
      "invalid config: boring TLS init: invalid config: boring: set_curves_list: "))
      << first.error().display();
  auto second = get_boring_connector(layer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), first.error().display());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ConnectorCacheStress, ConcurrentFirstConnectsShareOneBuild) {
  constexpr int kThreads = 8;
  // A fingerprint no other test (and no earlier repetition) uses gives this
  // test its own cache key; its warning counts the builds.
  static int repetition = 0;
  const std::string run = std::to_string(repetition++);
  TlsConfig cfg("race.example");
  const std::string one_layer = "race-one-layer-" + run;
  cfg.fingerprint = one_layer;
  auto layer = boring_connector_layer_of(cfg);
  TlsConfig other_cfg("race.example");
  other_cfg.fingerprint = "race-two-layers-" + run;
  auto left = boring_connector_layer_of(other_cfg);
  auto right = boring_connector_layer_of(other_cfg);

  test::LogCapture log("warn");
  std::barrier start(kThreads);
  std::vector<BoringConnectorPtr> one(kThreads), two(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (auto c = get_boring_connector(*layer)) one[i] = *c;
      if (auto c = get_boring_connector(i % 2 ? *left : *right)) two[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(one[i] && two[i]);
    EXPECT_EQ(one[i], one[0]);
    EXPECT_EQ(two[i], two[i % 2]);
    // Two layers of one key may both build, but the first insert wins.
    EXPECT_EQ(two[i]->context().get(), two[0]->context().get());
  }
  EXPECT_NE(two[0], two[1]);
  std::size_t one_layer_builds = 0;
  for (const auto& l : log.lines()) one_layer_builds += l.find(one_layer) != std::string::npos;
  EXPECT_EQ(one_layer_builds, 1u);
}

}  // namespace
}  // namespace vesk::transport
