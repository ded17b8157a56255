// The REALITY client against real TLS 1.3 servers on 127.0.0.1: openssl
// s_server -tls1_3 and nginx, each with an ECDSA P-256 and an RSA leaf under
// the fixture CA. No REALITY server exists as a Debian package, so these
// prove what a real server can: it accepts every profile's ClientHello,
// echoes the session id, and agrees with us on transcript and keys (our
// check of its Finished passes). The handshake then ends where a plain TLS
// server must: its leaf is not an HMAC-signed Ed25519 certificate. s_server
// limited to P-256 shows the key-share refusals. Last, the tests' own REALITY
// server over TCP (self-consistency only): a whole connection with bulk data
// both ways, tickets, key updates and close_notify.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/stream/tcp_stream.hpp"
#include "common/asio_frame_warning.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/reality_server.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/reality_connect.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint16_t kServerPort = 8463;
constexpr std::uint16_t kNginxEcdsaPort = 8464;
constexpr std::uint16_t kNginxRsaPort = 8465;
constexpr auto kRealityInteropPeerGuard = std::chrono::seconds(30);

constexpr RealityHelloProfile kProfiles[] = {RealityHelloProfile::Chrome, RealityHelloProfile::Firefox,
                                             RealityHelloProfile::Safari, RealityHelloProfile::Ios,
                                             RealityHelloProfile::Edge};

constexpr const char* kNotEd25519 = "tls handshake: Reality authentication failed: leaf certificate is not Ed25519";

class RealityInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir dir{"vesk-reality-interop"};

  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }

  static RealityTlsLayer layer(RealityHelloProfile profile) {
    RealityTlsLayer l;
    l.server_name = test::kFixtureHost;
    l.profile = profile;
    // Any valid X25519 public key: these servers never look at it.
    l.options.public_key[0] = 9;
    l.options.short_id = {1, 2, 3, 4, 5, 6, 7, 8};
    return l;
  }

  std::expected<common::BoxedStream, common::TransportError> connect(std::uint16_t port, RealityHelloProfile profile) {
    tcp::socket sock(io_);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    return run(reality_connect_with(layer(profile), std::make_unique<common::TcpStream>(std::move(sock)), {}));
  }

  // s_server for one connection with `leaf` ("leaf", "leaf_rsa").
  std::unique_ptr<test::ChildProcess> start_server(const std::string& leaf, const std::string& groups = "X25519") {
    const auto& fx = test::TlsFixtures::get();
    std::vector<std::string> argv = {"stdbuf", "-oL", "openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(kServerPort), "-tls1_3", "-groups", groups,
                                     "-cert", fx.path(leaf + ".pem").string(), "-cert_chain",
                                     fx.path("inter.pem").string(), "-key", fx.path(leaf + ".key").string(),
                                     "-naccept", "1"};
    auto server = std::make_unique<test::ChildProcess>(argv, test::ChildProcess::Input::Pipe);
    EXPECT_TRUE(server->wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }, kRealityInteropPeerGuard))
        << server->output();
    return server;
  }
};

TEST_F(RealityInterop, OpensslServerAgreesOnKeysWithEveryProfile) {
  for (const char* leaf : {"leaf", "leaf_rsa"}) {
    for (const auto profile : kProfiles) {
      SCOPED_TRACE(std::string(leaf) + " " + std::string(reality_profile_name(profile)));
      auto server = start_server(leaf);
      auto stream = connect(kServerPort, profile);
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().display(), kNotEd25519) << server->output();
      server->stop();
    }
  }
}

TEST_F(RealityInterop, NginxAgreesOnKeysWithEveryProfile) {
  const auto& fx = test::TlsFixtures::get();
  std::string servers;
  for (const auto& [port, leaf] : {std::pair{kNginxEcdsaPort, "leaf"}, std::pair{kNginxRsaPort, "leaf_rsa"}}) {
    servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
               "    ssl_protocols TLSv1.3;\n" + "    ssl_certificate " +
               fx.path(std::string(leaf) + "_chain.pem").string() + ";\n" + "    ssl_certificate_key " +
               fx.path(std::string(leaf) + ".key").string() + ";\n" + "    return 200 \"hello\\n\";\n  }\n";
  }
  test::write_nginx_conf(dir.path(), servers);
  test::ChildProcess nginx(test::nginx_argv(dir.path()));
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxEcdsaPort, kRealityInteropPeerGuard)) << nginx.output();
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxRsaPort, kRealityInteropPeerGuard)) << nginx.output();
  for (const auto port : {kNginxEcdsaPort, kNginxRsaPort}) {
    for (const auto profile : kProfiles) {
      SCOPED_TRACE(std::to_string(port) + " " + std::string(reality_profile_name(profile)));
      auto stream = connect(port, profile);
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().display(), kNotEd25519) << nginx.output();
    }
  }
}

// A server limited to P-256: firefox's second share is picked and refused;
// the profiles with an X25519 share only get a HelloRetryRequest.
TEST_F(RealityInterop, OpensslServerOnP256) {
  struct Case {
    RealityHelloProfile profile;
    const char* error;
  };
  const Case cases[] = {
      {RealityHelloProfile::Firefox, "tls handshake: Reality TLS: server selected key-share group 0x0017"},
      {RealityHelloProfile::Chrome, "tls handshake: Reality TLS: HelloRetryRequest is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(reality_profile_name(c.profile));
    auto server = start_server("leaf", "P-256");
    auto stream = connect(kServerPort, c.profile);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().display(), c.error) << server->output();
    server->stop();
  }
}

TEST_F(RealityInterop, TestServerOverTcp) {
  const auto keys = test::RealityServerKeys::make();
  tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), kServerPort});
  auto serve = [](tcp::acceptor& a, test::RealityServerKeys k) -> asio::awaitable<void> {
    tcp::socket sock = co_await a.async_accept(asio::use_awaitable);
    auto accepted = co_await test::reality_accept(std::make_unique<common::TcpStream>(std::move(sock)), std::move(k));
    if (accepted) co_await test::reality_serve_echo(std::move(*accepted));
  };
  asio::co_spawn(io_, serve(acceptor, keys), asio::detached);
  RealityTlsLayer l = layer(RealityHelloProfile::Chrome);
  l.options.public_key = keys.public_key;
  l.options.short_id = keys.short_ids.front();
  tcp::socket sock(io_);
  sock.connect({asio::ip::make_address("127.0.0.1"), kServerPort});
  auto stream = run(reality_connect_with(l, std::make_unique<common::TcpStream>(std::move(sock)), {}));
  ASSERT_TRUE(stream) << stream.error().display();
  auto& s = **stream;
  const auto say = [&](std::string_view text) {
    run(test::write_all(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  };
  const auto big = test::pattern_bytes(1 << 20, 9);
  say("!tickets 2");
  say("!keyupdate");
  // Written and read at once: the echo must not wait for a reader.
  const auto got = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (test::write_all(s, big) && test::read_exact(s, big.size()));
  }());
  EXPECT_EQ(got, big);
  say("!close");
  EXPECT_TRUE(run(test::read_to_end(s)).empty());
}

}  // namespace
}  // namespace vesk::transport
