/*
 * Runs client TLS connects against a real server handshake in the same process, over the two ends
 * of a test pipe, and checks what each side saw. The fixture builds a layer from a configuration,
 * drives both handshakes side by side and returns both results with the server name that arrived.
 * Tests that need a broken peer replace the server with a small coroutine that reads some bytes
 * and then resets or closes its end. The ECH tests look at the list a layer holds after a connect,
 * and one connects twice through the same layer because a rotated list is kept there.
 */
#include "transport/boring_connect.hpp"

#include <functional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "common/bytes/hex.hpp"
#include "transport/boring_connector.hpp"
#include "transport/pinned_chain.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using namespace test_peer;
using common::IoErrorKind;
using common::TransportError;
using Kind = TransportError::Kind;
using test::kFixtureHost;
using test::TlsFixtures;

// Both halves of one connection. The server's stream is kept even after a failed handshake, so a
// test can still ask its SSL object for the version or the ECH state.
struct Outcome {
  Connected client;
  Accepted server;
  // The server name the server received; empty when none was sent.
  std::string sni_seen;
};

class BoringConnectTest : public test::AsyncTest {
 protected:
  // The two handshakes must run concurrently, since each waits for the other's bytes. The server
  // name is read from the server's SSL object afterwards, which also works when the client
  // rejected the certificate, because the ClientHello had arrived by then.
  Outcome connect(const TlsLayer& layer, SSL_CTX* ctx) {
    auto pipe = test::make_pipe();
    auto [client, server] = run(connect_pair(layer, ctx, std::move(pipe.a), std::move(pipe.b)));
    const char* name = SSL_get_servername(server.stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    // Moving server moves only the owning pointer, so name still points into a live SSL object
    // while the string is copied from it. A null name, meaning no SNI arrived, becomes the empty
    // string.
    return {std::move(client), std::move(server), name ? name : ""};
  }
  // The temporary layer pointer lives until the inner call returns, which is after the handshake
  // has ended.
  Outcome connect(const TlsConfig& cfg, SSL_CTX* ctx) { return connect(*layer_of(cfg), ctx); }
};

// Which name the certificate must carry, and whether SNI goes out.
TEST_F(BoringConnectTest, NameChecks) {
  // The table below holds raw pointers to these two contexts, so they must be declared before it
  // and outlive the loop. One presents a certificate for vesk.test, the other one for 127.0.0.1.
  const ServerCtx host_server = server_ctx();
  const ServerCtx ip_server = server_ctx("ip_chain.pem", "ip.key");
  struct Case {
    const char* name;
    // A function rather than a value, so that each configuration is built when its case runs,
    // under that case's trace.
    std::function<TlsConfig()> config;
    SSL_CTX* server;
    // Empty: the handshake succeeds.
    std::string error;
    // Checked for failing cases too: the name travels in the first client message, before any
    // certificate can be refused.
    std::string sni_seen;
  } cases[] = {
      {"host name", [] { return trusting(); }, host_server.get(), "", kFixtureHost},
      {"name mismatch", [] { return trusting("other.test"); }, host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "Hostname mismatch error:",
       "other.test"},
      {"unknown root",
       [] { return TlsConfig(kFixtureHost); }, host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "unable to get local issuer certificate error:",
       kFixtureHost},
      {"IP literal: no SNI, the certificate names the address",
       [] { return trusting("127.0.0.1"); }, ip_server.get(), "", ""},
      {"bracketed IP literal", [] { return trusting("[127.0.0.1]"); }, ip_server.get(), "", ""},
      {"IP literal against a host certificate", [] { return trusting("127.0.0.1"); }, host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "IP address mismatch error:",
       ""},
      {"verify_name replaces the name checked",
       [] {
         // SNI carries front.test, which the certificate does not name. Success therefore shows
         // that the check used verify_name and not the SNI.
         auto c = trusting("front.test");
         c.verify_name = kFixtureHost;
         return c;
       },
       host_server.get(), "", "front.test"},
      {"verify_name as an IP address",
       [] {
         auto c = trusting("front.test");
         c.verify_name = "127.0.0.1";
         return c;
       },
       ip_server.get(), "", "front.test"},
      {"verify_name still checked",
       [] {
         // The reverse of the cases above: the certificate matches the SNI, vesk.test, but not
         // verify_name, so a check that fell back to the SNI would wrongly pass.
         auto c = trusting(kFixtureHost);
         c.verify_name = "other.test";
         return c;
       },
       host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "Hostname mismatch error:",
       kFixtureHost},
      {"leaf pin: no roots, any name",
       [] {
         // The fixture root is not added and the name matches nothing in the certificate, so the
         // leaf's pin is all that can make this succeed.
         TlsConfig c("any.name");
         c.cert_pin = fixture_pin("leaf.der");
         return c;
       },
       host_server.get(), "", "any.name"},
      {"intermediate pin with the right name",
       [] {
         // The server sends the leaf followed by the intermediate, so the pinned certificate is in
         // the chain. Unlike a leaf pin, this one leaves the name check in force, as the next case
         // shows.
         TlsConfig c(kFixtureHost);
         c.cert_pin = fixture_pin("inter.der");
         return c;
       },
       host_server.get(), "", kFixtureHost},
      {"intermediate pin with another name",
       [] {
         // Same pin, but the leaf does not name other.test. The text differs from the hostname
         // mismatch above because the pin check reports its own refusal.
         TlsConfig c("other.test");
         c.cert_pin = fixture_pin("inter.der");
         return c;
       },
       host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "application verification failure error:",
       "other.test"},
      {"pin beats skip_cert_verify",
       [] {
         // The chain file holds the leaf and the intermediate but not the root, so the root's pin
         // matches nothing the server sends. The connect must fail even though verification is set
         // to be skipped.
         TlsConfig c(kFixtureHost);
         c.skip_cert_verify = true;
         c.cert_pin = fixture_pin("ca.der");
         return c;
       },
       host_server.get(),
       "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "
       "application verification failure error:",
       kFixtureHost},
      {"skip_cert_verify", [] {
         // Neither the name nor the issuer would pass here: other.test is not in the certificate
         // and the fixture root was not added.
         TlsConfig c("other.test");
         c.skip_cert_verify = true;
         return c;
       },
       host_server.get(), "", "other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = connect(c.config(), c.server);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(out.client) << out.client.error().display();
    } else {
      ASSERT_FALSE(out.client);
      EXPECT_EQ(out.client.error().kind(), Kind::Tls);
      // Only the start is compared, which leaves the detail after "error:" free to vary.
      EXPECT_TRUE(out.client.error().display().starts_with(c.error)) << out.client.error().display();
    }
    EXPECT_EQ(out.sni_seen, c.sni_seen);
  }
}

// Each case edits a trusting configuration, so the certificate passes and the version alone
// decides. The server either takes TLS 1.2 and 1.3 or is capped at 1.2.
TEST_F(BoringConnectTest, VersionLimits) {
  const ServerCtx both = server_ctx();
  const ServerCtx tls12_only = server_ctx("leaf_chain.pem", "leaf.key", TLS1_2_VERSION);
  // Only the client's list is kept and the matching keys are dropped at once: the one case that
  // uses it meets a server without ECH keys. A lambda below captures it by reference, so it must
  // outlive the loop.
  const std::string ech_list = make_ech(1).config_list;
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> edit;
    SSL_CTX* server;
    int version;  // 0: the handshake fails with `error` somewhere in its text
    std::string error;
  } cases[] = {
      {"defaults", [](TlsConfig&) {}, both.get(), TLS1_3_VERSION, ""},
      {"max 1.2", [](TlsConfig& c) { c.max_version = TlsVersion::Tls12; }, both.get(), TLS1_2_VERSION, ""},
      {"min 1.2 meets a 1.2 server", [](TlsConfig& c) { c.min_version = TlsVersion::Tls12; },
       tls12_only.get(), TLS1_2_VERSION, ""},
      {"min 1.3 against a 1.2 server", [](TlsConfig& c) { c.min_version = TlsVersion::Tls13; },
       tls12_only.get(), 0, "PROTOCOL_VERSION"},
      // ECH forces TLS 1.3 over a configured 1.2 minimum, so the 1.2 server
      // refuses the version; that is an ordinary failure, not the ECH text.
      {"ECH forces 1.3",
       [&](TlsConfig& c) {
         c.min_version = TlsVersion::Tls12;
         c.ech = ech_list;
       },
       tls12_only.get(), 0, "PROTOCOL_VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cfg = trusting();
    c.edit(cfg);
    Outcome out = connect(cfg, c.server);
    if (c.version != 0) {
      ASSERT_TRUE(out.client) << out.client.error().display();
      // Read from the server's side, so it is the version that was negotiated and not merely what
      // the client asked for.
      EXPECT_EQ(SSL_version(out.server.stream->native_handle()), c.version);
    } else {
      ASSERT_FALSE(out.client);
      const std::string text = out.client.error().display();
      // The space after "failed" matters: a certificate failure continues with a colon there, so
      // it could not pass for a version failure.
      EXPECT_TRUE(text.starts_with("tls handshake: boring TLS handshake: TLS handshake failed ")) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_EQ(text.find("ECH"), std::string::npos) << text;
    }
  }
}

TEST_F(BoringConnectTest, DebugLineNamesVersionAndEch) {
  const ServerCtx ctx = server_ctx();
  // The capture has to exist before the connect, since the line is logged while the handshake
  // completes.
  test::LogCapture logs("vesk_transport=debug");
  ASSERT_TRUE(connect(trusting(), ctx.get()).client);
  EXPECT_TRUE(logs.contains("boring TLS handshake complete sni=vesk.test ech_requested=false "
                            "ech_accepted=false tls_version=TLSv1.3"));
}

// The inner stream reset during the handshake: an Io error of its kind.
TEST_F(BoringConnectTest, ResetMidHandshakeIsAnIoError) {
  auto pipe = test::make_pipe();
  // The lambda is called on the spot and its coroutine uses the captures by reference. This holds
  // because the closure lives until the end of the full expression, and run returns only when the
  // coroutine is done.
  auto result = run([&]() -> asio::awaitable<Connected> {
    using namespace asio::experimental::awaitable_operators;
    // This side returns void, so the && below yields just the client's result. It takes the stream
    // by reference, which leaves the far end owned by pipe after the coroutine ends.
    auto server = [](test::PipeStream& end) -> asio::awaitable<void> {
      std::uint8_t b[5];
      co_await end.read(asio::buffer(b));  // the ClientHello has started
      end.reset();
    };
    co_return co_await (layer_of(trusting())->connect(std::move(pipe.a)) && server(*pipe.b));
  }());
  ASSERT_FALSE(result);
  // A transport failure keeps its own kind and does not become a Tls error, so callers can tell a
  // reset connection from a refused handshake. Compare the clean end of stream in
  // EndOfStreamMidHandshakeIsATlsFailure.
  ASSERT_EQ(result.error().kind(), Kind::Io);
  EXPECT_EQ(result.error().io_error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_TRUE(result.error().io_error().message().starts_with("boring TLS handshake: TLS handshake failed "))
      << result.error().io_error().message();
}

// The alert that follows a failed certificate check cannot be sent (the
// inner stream fails on the write): the check's failure is still what is
// reported, not the write error.
TEST_F(BoringConnectTest, UnsendableAlertKeepsTheHandshakeFailure) {
  const ServerCtx ctx = server_ctx();
  // One layer serves both connects, so the hello length measured on the first is taken to hold for
  // the second.
  const TlsLayerPtr layer = layer_of(TlsConfig(kFixtureHost));  // the fixture root is unknown
  // The ClientHello's length, from a first connection whose far end only reads it.
  std::size_t hello_len = 0;
  {
    auto pipe = test::make_pipe();
    run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto peek = [&](test::PipeStream& end) -> asio::awaitable<void> {
        const auto header = co_await test::read_exact(end, 5);
        // A TLS record starts with a 5-byte header whose last two bytes are the body length, high
        // byte first. With 02 and 00 there, the total is 5 + 512 = 517.
        hello_len = 5 + ((std::size_t{header[3]} << 8) | header[4]);
        // Resetting the far end lets the waiting connect finish; its failure is of no interest
        // here and is dropped.
        end.reset();
      };
      co_await (layer->connect(std::move(pipe.a)) && peek(*pipe.b));
    }());
  }
  // Still 0 if the peek did not run, which would put the fault before the hello and test something
  // else.
  ASSERT_GT(hello_len, 5u);
  test::PipeOptions up;
  // The fault sits right behind the hello. The server gets the whole hello and can answer with its
  // certificate, and the client's next write meets the broken pipe.
  up.fault = test::PipeFault::error_after(hello_len, common::IoError(IoErrorKind::BrokenPipe));
  auto pipe = test::make_pipe(up);
  auto [client, server] = run(connect_pair(*layer, ctx.get(), std::move(pipe.a), std::move(pipe.b)));
  ASSERT_FALSE(client);
  // Tls and not Io: the write error came second and must not replace the verdict on the
  // certificate.
  EXPECT_EQ(client.error().kind(), Kind::Tls);
  EXPECT_TRUE(client.error().display().starts_with(
      "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "))
      << client.error().display();
}

TEST_F(BoringConnectTest, EndOfStreamMidHandshakeIsATlsFailure) {
  auto pipe = test::make_pipe();
  auto result = run([&]() -> asio::awaitable<Connected> {
    using namespace asio::experimental::awaitable_operators;
    auto server = [](test::PipeStream& end) -> asio::awaitable<void> {
      std::uint8_t b[5];
      co_await end.read(asio::buffer(b));
      // An orderly end instead of a reset. The inner stream reports no error of its own, so the
      // handshake has to turn the early end into a failure.
      co_await end.shutdown();
    };
    co_return co_await (layer_of(trusting())->connect(std::move(pipe.a)) && server(*pipe.b));
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "tls handshake: boring TLS handshake: TLS handshake failed unexpected EOF");
}

TEST_F(BoringConnectTest, StoredInitFailureIsReturnedOnEveryConnect) {
  TlsConfig cfg = trusting();
  cfg.curves = "no-such-group";
  // Built past the factory, whose validation build would refuse it.
  const auto layer = std::make_shared<const TlsLayer>(cfg);
  // Two rounds show that the failure stays with the layer and is not used up by the first connect.
  for (int i = 0; i < 2; ++i) {
    // No server runs on the far end. The connect returns all the same, because the stored failure
    // is reported without waiting for a peer.
    auto result = run(layer->connect(std::move(test::make_pipe().a)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::Config);
    EXPECT_TRUE(result.error().display().starts_with(
        "invalid config: boring TLS init: invalid config: boring: set_curves_list: "))
        << result.error().display();
  }
}

TEST_F(BoringConnectTest, TypedConnectGivesTheInnerStreamBack) {
  const ServerCtx ctx = server_ctx();
  auto pipe = test::make_pipe();
  // The address is noted before ownership moves into the connect, so the test can later prove that
  // it gets the same object back and not a wrapper.
  test::PipeStream* inner = pipe.a.get();
  auto layer = layer_of(trusting());
  auto [typed, server] = run([&]() -> asio::awaitable<std::pair<
                                         TypedConnected<test::PipeStream>,
                                         Accepted>> {
    using namespace asio::experimental::awaitable_operators;
    auto [t, s] = co_await (connect_typed(*layer, std::move(pipe.a)) && accept(ctx.get(), std::move(pipe.b)));
    co_return std::pair{std::move(t), std::move(s)};
  }());
  ASSERT_TRUE(typed) << typed.error().error.display();
  EXPECT_EQ(&typed->inner(), inner);
  // These two bytes go through TLS in both directions of the stack: encrypted by the typed stream,
  // decrypted by the server's stream.
  run(test::write_all(*typed, std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(run(test::read_exact(*server.stream, 2)), (std::vector<std::uint8_t>{'h', 'i'}));
  // Taking the inner stream out consumes the TLS stream, so typed is not used after this.
  std::unique_ptr<test::PipeStream> back = std::move(*typed).into_inner();
  EXPECT_EQ(back.get(), inner);
  run(test::write_all(*back, std::vector<std::uint8_t>{'x'}));
  // Read below the server's TLS layer, so the byte crossed in the clear. Any TLS record still in
  // the pipe would be read first, so getting x also shows that unwrapping left nothing behind.
  EXPECT_EQ(run(test::read_exact(server.stream->inner(), 1)), (std::vector<std::uint8_t>{'x'}));
}

// A failed handshake hands the inner stream back with its error; the bytes
// of the handshake are behind it, the stream itself still works.
TEST_F(BoringConnectTest, FailedTypedConnectHandsTheInnerStreamBack) {
  const ServerCtx ctx = server_ctx();
  auto pipe = test::make_pipe();
  test::PipeStream* inner = pipe.a.get();
  auto layer = layer_of(TlsConfig(kFixtureHost));  // the fixture root is unknown
  auto [typed, server] = run([&]() -> asio::awaitable<std::pair<TypedConnected<test::PipeStream>, Accepted>> {
    using namespace asio::experimental::awaitable_operators;
    auto [t, s] = co_await (connect_typed(*layer, std::move(pipe.a)) && accept(ctx.get(), std::move(pipe.b)));
    co_return std::pair{std::move(t), std::move(s)};
  }());
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().error.display().starts_with(
      "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed"))
      << typed.error().error.display();
  // True because the failure came from judging the server's certificates, so they must have
  // arrived.
  EXPECT_TRUE(typed.error().peer_sent_certificates);
  ASSERT_EQ(typed.error().inner.get(), inner);
  run(test::write_all(*typed.error().inner, std::vector<std::uint8_t>{'x'}));
  // As in the success case, x must be the first unread byte: the server's handshake has already
  // consumed what the client sent before it.
  EXPECT_EQ(run(test::read_exact(server.stream->inner(), 1)), (std::vector<std::uint8_t>{'x'}));
}

// A reload may drop a layer while connects through it are in flight: each
// connect holds it, from the call that makes the operation until the end.
TEST_F(BoringConnectTest, AConnectHoldsItsLayer) {
  const ServerCtx ctx = server_ctx();
  using Made = std::function<asio::awaitable<bool>(TlsLayerPtr&, common::BoxedStream)>;
  const struct Way {
    const char* name;
    Made connect;
  } ways[] = {
      {"connect",
       [](TlsLayerPtr& layer, common::BoxedStream inner) -> asio::awaitable<bool> {
         // An awaitable does not run its body until it is awaited. Resetting the caller's pointer
         // in between therefore checks that the call itself, and not just the running body, takes
         // hold of the layer.
         auto op = layer->connect(std::move(inner));
         layer.reset();
         co_return (co_await std::move(op)).has_value();
       }},
      {"connect_typed",
       [](TlsLayerPtr& layer, common::BoxedStream inner) -> asio::awaitable<bool> {
         // connect_typed receives a plain reference to the layer, so it has to obtain its own
         // share of the ownership before it returns.
         auto op = connect_typed(*layer, std::move(inner));
         layer.reset();
         co_return (co_await std::move(op)).has_value();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Dropped before the operation starts, then again while its handshake
    // waits for the server.
    TlsLayerPtr layer = layer_of(trusting());
    // A weak pointer observes the layer without keeping it alive, so the test itself does not hide
    // a missing owner.
    const std::weak_ptr<const TlsLayer> watch = layer;
    // A second owner, released only from the server's coroutine, so that the last reference
    // outside the connect goes away in mid-handshake.
    TlsLayerPtr second = layer;
    auto pipe = test::make_pipe();
    bool held_mid_handshake = false;
    auto [connected, server] = run([&]() -> asio::awaitable<std::pair<bool, Accepted>> {
      using namespace asio::experimental::awaitable_operators;
      auto serve = [&]() -> asio::awaitable<Accepted> {
        second.reset();
        // With layer and second both reset, the connect is the only owner left, so an unexpired
        // watch proves that it holds the layer.
        held_mid_handshake = !watch.expired();
        co_return co_await accept(ctx.get(), std::move(pipe.b));
      };
      auto [c, s] = co_await (way.connect(layer, std::move(pipe.a)) && serve());
      co_return std::pair{c, std::move(s)};
    }());
    EXPECT_TRUE(connected);
    EXPECT_FALSE(server.failure.has_value());
    EXPECT_TRUE(held_mid_handshake);
    // The hold must also end: a layer that outlived its connect would be leaked on each reload.
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(BoringConnectTest, RealityLayerRefusesTypedConnectWithoutTouchingTheInnerStream) {
  TlsConfig cfg(kFixtureHost);
  cfg.reality = RealityOptions{};
  auto layer = layer_of(cfg);
  auto pipe = test::make_pipe();
  // No server side is needed, since the refusal comes before any handshake.
  auto typed = run(connect_typed(*layer, std::move(pipe.a)));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().error.display(), "invalid config: connect_typed is not supported on the REALITY backend");
  // Nothing was written: the far end only sees the end of the stream once
  // the inner stream, handed back, is gone.
  ASSERT_TRUE(typed.error().inner);
  typed.error().inner.reset();
  EXPECT_TRUE(run(test::read_to_end(*pipe.b)).empty());
  // The untyped connect goes to the REALITY handshake, which refuses the
  // all-zero server key of these options before it writes anything.
  auto boxed = run(layer->connect(std::move(test::make_pipe().a)));
  ASSERT_FALSE(boxed);
  EXPECT_EQ(boxed.error().display(), "tls handshake: X25519 ECDH failed");
}

// ---- ECH ----

class EchTest : public BoringConnectTest {
 protected:
  // A server holding `keys`; the client's first list is `offered`.
  ServerCtx ech_server(const Ech& keys) {
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The context takes its
    // own reference to the keys, so it does not depend on the lifetime of the Ech it came from.
    ServerCtx ctx = server_ctx();
    EXPECT_TRUE(SSL_CTX_set1_ech_keys(ctx.get(), keys.keys.get()));
    return ctx;
  }
};

TEST_F(EchTest, RejectionRotatesToTheRetryConfigurations) {
  const Ech current = make_ech(7);
  // A separate fresh key under another id, so the server cannot open a hello made for it and has
  // to reject ECH.
  const Ech stale = make_ech(3);
  const ServerCtx ctx = ech_server(current);
  // The trusted root matters here. A replacement list is taken only from a server whose
  // certificate was verified, and the public name defaults to vesk.test, which the leaf carries.
  TlsConfig cfg = trusting();
  cfg.ech = stale.config_list;
  auto layer = layer_of(cfg);

  test::LogCapture logs("vesk_transport=debug");
  Outcome first = connect(*layer, ctx.get());
  ASSERT_FALSE(first.client);
  // make_ech took its list from the same keys the server holds, so the list sent back on rejection
  // must match it byte for byte.
  const std::string hex = common::hex_lower(current.config_list);
  EXPECT_TRUE(first.client.error().display().starts_with(
      "tls handshake: boring TLS handshake (ECH rejected; retry_configs=" + hex +
      "): TLS handshake failed error:"))
      << first.client.error().display();
  EXPECT_NE(first.client.error().display().find("ECH_REJECTED"), std::string::npos);
  EXPECT_TRUE(logs.contains("ECH rejected by server; rotated to retry_configs — next connect will use the "
                            "new key sni=vesk.test retry_configs=" + hex));
  // The first connect still fails; what it changes is the list held by the layer's connector,
  // which the second connect then offers.
  EXPECT_EQ((*get_boring_connector(*layer))->ech_list(), current.config_list);

  Outcome second = connect(*layer, ctx.get());
  ASSERT_TRUE(second.client) << second.client.error().display();
  // Asked of the server, which confirms that it really opened the hello made with the new key.
  EXPECT_TRUE(SSL_ech_accepted(second.server.stream->native_handle()));
  EXPECT_TRUE(logs.contains("ech_requested=true ech_accepted=true tls_version=TLSv1.3"));
  // The inner hello carried the real name.
  EXPECT_EQ(second.sni_seen, kFixtureHost);
}

TEST_F(EchTest, UnverifiedRetryConfigurationsAreNotTaken) {
  const Ech current = make_ech(7);
  const Ech stale = make_ech(3);
  const ServerCtx ctx = ech_server(current);
  TlsConfig cfg(kFixtureHost);
  // The one difference that counts from the rotation test: with the check skipped, the server has
  // not shown who it is, so its list must not replace the configured one.
  cfg.skip_cert_verify = true;
  cfg.ech = stale.config_list;
  auto layer = layer_of(cfg);
  test::LogCapture logs;
  Outcome out = connect(*layer, ctx.get());
  ASSERT_FALSE(out.client);
  const std::string text = out.client.error().display();
  // Reported as an ordinary failure (the skipped check still names its verdict).
  EXPECT_TRUE(text.starts_with("tls handshake: boring TLS handshake: TLS handshake failed")) << text;
  EXPECT_NE(text.find("ECH_REJECTED"), std::string::npos) << text;
  // The rejection is still visible in the error, but the list that came with it is left out.
  EXPECT_EQ(text.find("retry_configs"), std::string::npos) << text;
  EXPECT_TRUE(logs.contains("retry_configs ignored because the server certificate is not verified"));
  EXPECT_EQ((*get_boring_connector(*layer))->ech_list(), stale.config_list);
}

TEST_F(EchTest, OtherFailuresWhileEchIsRequestedKeepTheList) {
  const Ech current = make_ech(7);
  const ServerCtx ctx = ech_server(current);
  // Accepted ECH, but the certificate is not trusted.
  TlsConfig cfg(kFixtureHost);
  // The list matches the server's key, so ECH is accepted and the unknown root is the only reason
  // left to fail.
  cfg.ech = current.config_list;
  auto layer = layer_of(cfg);
  Outcome out = connect(*layer, ctx.get());
  ASSERT_FALSE(out.client);
  EXPECT_TRUE(out.client.error().display().starts_with(
      "tls handshake: boring TLS handshake: TLS handshake failed: cert verification failed - "))
      << out.client.error().display();
  // A failed certificate check is not an ECH rejection, so there is nothing to rotate to and the
  // list must stay usable for the next connect.
  EXPECT_EQ((*get_boring_connector(*layer))->ech_list(), current.config_list);
}

}  // namespace
}  // namespace vesk::transport
