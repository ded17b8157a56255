/*
 * Runs whole TLS handshakes in memory to pin down which server chains a client with a certificate
 * pin accepts. Each table row pairs a server context with a pin and an expected name. The
 * handshake helper joins a client and a server through a BIO pair, steps them in turn until both
 * finish or one fails, and returns the client's result with the error reason seen on the server.
 * The rows share the server contexts, while the SSL objects are new for each handshake.
 */
#include "transport/pinned_chain.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "support/tls_fixtures.hpp"
#include "transport/boring_connector.hpp"

namespace vesk::transport {
namespace {

using test::TlsFixtures;

struct PinnedChainSslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using PinnedChainSslPtr = std::unique_ptr<SSL, PinnedChainSslFree>;

// The digest covers the whole DER certificate, not only its public key, so a renewed certificate
// with the same key gets another pin.
CertPin pin_of(const std::string& der) {
  CertPin pin;
  SHA256(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), pin.data());
  return pin;
}

TlsContextRef server_context(const std::string& chain, const std::string& key) {
  const auto& fx = TlsFixtures::get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  EXPECT_TRUE(SSL_CTX_use_certificate_chain_file(ctx, fx.path(chain).c_str()));
  EXPECT_TRUE(SSL_CTX_use_PrivateKey_file(ctx, fx.path(key).c_str(), SSL_FILETYPE_PEM));
  return TlsContextRef::adopt(ctx);
}

struct PinnedChainOutcome {
  bool client_ok = false;
  // The alert the server received, as its library error reason.
  int server_reason = 0;
};

// Runs one handshake in memory: the client from a context of ours with the
// pin check installed, the server sending `chain`.
PinnedChainOutcome handshake(const TlsContextRef& server_ctx, const CertPin& pin, const std::string& name) {
  TlsConfig cfg(name);
  auto client_ctx = build_boring_connector(cfg);
  EXPECT_TRUE(client_ctx);
  PinnedChainSslPtr client(SSL_new(client_ctx->get()));
  PinnedChainSslPtr server(SSL_new(server_ctx.get()));
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  EXPECT_TRUE(BIO_new_bio_pair(&cb, 0, &sb, 0));
  // With the same BIO for reading and writing, SSL_set_bio takes one reference, so SSL_free
  // releases each half of the pair and nothing else may free it.
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_bio(server.get(), sb, sb);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  EXPECT_TRUE(install_pinned_chain_check(client.get(), pin, name));

  PinnedChainOutcome out;
  bool client_done = false, server_done = false, failed = false;
  while (!(client_done && server_done) && !failed) {
    // Each side either finishes, waits for the other, or fails.
    for (SSL* s : {client.get(), server.get()}) {
      bool& done = s == client.get() ? client_done : server_done;
      if (done) continue;
      // SSL_get_error looks at the thread's error queue, so a stale entry would turn a plain wait
      // for the peer into a failure.
      ERR_clear_error();
      const int r = SSL_do_handshake(s);
      if (r == 1) {
        done = true;
        continue;
      }
      const int e = SSL_get_error(s, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      if (s == server.get()) out.server_reason = ERR_GET_REASON(ERR_peek_error());
      // The inner loop goes on, so when the client fails the server still gets its turn in this
      // pass and can pick up the alert.
      failed = true;
    }
  }
  // Let the server read the client's alert, if one is on its way.
  if (failed && out.server_reason == 0) {
    ERR_clear_error();
    if (SSL_do_handshake(server.get()) != 1) out.server_reason = ERR_GET_REASON(ERR_peek_error());
  }
  out.client_ok = client_done;
  ERR_clear_error();
  return out;
}

TEST(VerifyPinnedChain, AcceptsAndRejectsByPinPositionAndName) {
  const auto& fx = TlsFixtures::get();
  const auto name_chain = server_context("leaf_chain.pem", "leaf.key");
  const auto ip_chain = server_context("ip_chain.pem", "ip.key");
  const auto leaf_only = server_context("leaf.pem", "leaf.key");
  CertPin stranger{};
  stranger.fill(0x5a);
  // A leaf pin is enough by itself, so an unrelated name passes. An intermediate pin also needs
  // the leaf to match the DNS name or IP address. A pin on a certificate the server doesn't send
  // matches nothing, as the root row shows.
  struct Case {
    const char* name;
    const TlsContextRef* server;
    CertPin pin;
    const char* server_name;
    bool accepted;
  } cases[] = {
      {"leaf pin, any name", &name_chain, pin_of(fx.read("leaf.der")), "unrelated.example", true},
      {"intermediate pin, right name", &name_chain, pin_of(fx.read("inter.der")), "vesk.test", true},
      {"intermediate pin, other name", &name_chain, pin_of(fx.read("inter.der")), "other.test", false},
      {"intermediate pin, IP leaf", &ip_chain, pin_of(fx.read("inter.der")), "127.0.0.1", true},
      {"intermediate pin, other IP", &ip_chain, pin_of(fx.read("inter.der")), "127.0.0.2", false},
      {"intermediate pin, IP leaf checked as a name", &ip_chain, pin_of(fx.read("inter.der")), "vesk.test",
       false},
      {"root pin, root not sent", &name_chain, pin_of(fx.read("ca.der")), "vesk.test", false},
      {"intermediate pin, intermediate not sent", &leaf_only, pin_of(fx.read("inter.der")), "vesk.test",
       false},
      {"no match", &name_chain, stranger, "vesk.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PinnedChainOutcome o = handshake(*c.server, c.pin, c.server_name);
    EXPECT_EQ(o.client_ok, c.accepted);
    if (!c.accepted) {
      // A wrong name and an unmatched pin end in the same alert.
      EXPECT_EQ(o.server_reason, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE);
    }
  }
}

}  // namespace
}  // namespace vesk::transport
