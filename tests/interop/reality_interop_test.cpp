// The REALITY client against real TLS 1.3 servers on 127.0.0.1: openssl
// s_server -tls1_3 and nginx, each with an ECDSA P-256 and an RSA leaf under
// the fixture CA. No REALITY server exists as a Debian package, so these
// prove what a real server can: it accepts every profile's ClientHello,
// echoes the session id, and agrees with us on transcript and keys (our
// check of its Finished passes). The handshake then ends where a plain TLS
// server must: its leaf is not an HMAC-signed Ed25519 certificate. s_server
// limited to P-256 shows the key-share refusals.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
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
constexpr auto kPeerGuard = std::chrono::seconds(30);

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
    EXPECT_TRUE(server->wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }, kPeerGuard))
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
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxEcdsaPort, kPeerGuard)) << nginx.output();
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxRsaPort, kPeerGuard)) << nginx.output();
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

}  // namespace
}  // namespace vesk::transport
