// The gRPC and xhttp layers against real servers on 127.0.0.1: a node gRPC
// server on @grpc/grpc-js serving gun.proto's GunService/Tun (and the same
// method under a service name of our own) over h2c and behind nginx's
// grpc_pass over TLS, a raw node http2 server that ends a body inside a
// message, and node http2 servers for xhttp (tests/interop/grpc_peer/
// server.js).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "transport/grpc_layer.hpp"
#include "transport/tls_layer.hpp"
#include "transport/xhttp_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using common::IoError;
using common::IoErrorKind;

constexpr std::uint16_t kGrpcPort = 8611;   // grpc-js, h2c
constexpr std::uint16_t kRawPort = 8612;    // node http2, a body cut inside a message
constexpr std::uint16_t kNginxPort = 8613;  // nginx, TLS, grpc_pass to kGrpcPort
constexpr std::uint16_t kXhttpPort = 8614;  // node http2, xhttp checks and echo
constexpr std::uint16_t kNeverPort = 8615;  // node http2, no answer
constexpr auto kGrpcInteropPeerGuard = std::chrono::seconds(30);
constexpr const char* kCustomService = "vesk.tunnel.Custom";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Peers run in a network namespace of the test thread, so fixed ports are free.
class GrpcInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;

  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }

  std::unique_ptr<test::ChildProcess> start_peer(std::uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> argv = {"node", std::string(VESK_SOURCE_DIR) + "/tests/interop/grpc_peer/server.js",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto node = std::make_unique<test::ChildProcess>(argv);
    EXPECT_TRUE(node->wait_for_line([](std::string_view l) { return l == "listening"; }, kGrpcInteropPeerGuard))
        << "node did not start: " << node->output();
    return node;
  }

  common::BoxedStream tcp_to(std::uint16_t port) {
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock.set_option(tcp::no_delay(true));
    return std::make_unique<common::TcpStream>(std::move(sock));
  }

  common::BoxedStream over(const common::TransportLayer& layer, common::BoxedStream inner) {
    auto stream = run(layer.connect(std::move(inner)));
    EXPECT_TRUE(stream) << stream.error().display();
    return stream ? std::move(*stream) : nullptr;
  }

  // echoed: `up` written in pieces of 16 KiB (so many messages), then
  // END_STREAM, while the response is read to its end.
  std::vector<std::uint8_t> echoed(common::ProxyStream& s, const std::vector<std::uint8_t>& up) {
    return run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      using namespace asio::experimental::awaitable_operators;
      auto send = [](common::ProxyStream& st, const std::vector<std::uint8_t>& b) -> asio::awaitable<void> {
        constexpr std::size_t kPiece = 16 * 1024;
        for (std::size_t at = 0; at < b.size(); at += kPiece)
          co_await test::write_all(st, std::span(b.data() + at, std::min(kPiece, b.size() - at)));
        co_await st.shutdown();
      };
      co_return co_await (send(s, up) && test::read_to_end(s));
    }());
  }

  void expect_read_error(common::ProxyStream& s, IoErrorKind kind, std::string_view text) {
    std::vector<std::uint8_t> buf(64);
    try {
      for (;;) {
        if (run(s.read(asio::buffer(buf))) == 0) break;
      }
      ADD_FAILURE() << "no error; expected " << text;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), kind) << e.message();
      EXPECT_EQ(e.message(), text);
    }
  }
};

TEST_F(GrpcInterop, GrpcJsEchoesOnBothServiceNames) {
  auto node = start_peer(kGrpcPort, {"grpc", kCustomService});
  // Larger than every window on the way, so updates flow both ways.
  const auto up = test::pattern_bytes(3 << 20, 31);
  for (const std::string service : {"GunService", kCustomService}) {
    SCOPED_TRACE(service);
    auto s = over(GrpcLayer(service, test::kFixtureHost), tcp_to(kGrpcPort));
    ASSERT_TRUE(s);
    EXPECT_EQ(echoed(*s, up), up);
    EXPECT_TRUE(node->wait_for_line([&](std::string_view l) { return l == "call /" + service + "/Tun"; }, kGrpcInteropPeerGuard))
        << node->output();
  }
  // One write is one message, whatever its size (below grpc-js's 4 MiB cap).
  auto s = over(GrpcLayer("GunService", test::kFixtureHost), tcp_to(kGrpcPort));
  ASSERT_TRUE(s);
  const auto big = test::pattern_bytes(1 << 20, 32);
  EXPECT_EQ(run(s->write(asio::buffer(big))), big.size());
  EXPECT_EQ(run(test::read_exact(*s, big.size())), big);
}

TEST_F(GrpcInterop, GrpcJsStatusFailsTheRead) {
  auto node = start_peer(kGrpcPort, {"grpc"});
  auto s = over(GrpcLayer("GunService", test::kFixtureHost), tcp_to(kGrpcPort));
  ASSERT_TRUE(s);
  run(test::write_all(*s, bytes_of("ping")));
  EXPECT_EQ(run(test::read_exact(*s, 4)), bytes_of("ping"));
  // grpc-js percent-encodes the message; the text shows it decoded.
  run(test::write_all(*s, bytes_of("status 7 no entry: 100% caf\xC3\xA9\n")));
  expect_read_error(*s, IoErrorKind::ConnectionAborted, "grpc: call failed with status 7: no entry: 100% caf\xC3\xA9\\n");
}

TEST_F(GrpcInterop, RawHttp2BodyEndingInsideAMessage) {
  auto node = start_peer(kRawPort, {"grpc-raw"});
  auto s = over(GrpcLayer("GunService", test::kFixtureHost), tcp_to(kRawPort));
  ASSERT_TRUE(s);
  EXPECT_EQ(run(test::read_exact(*s, 2)), bytes_of("ok"));
  expect_read_error(*s, IoErrorKind::UnexpectedEof, "grpc: stream ended inside a message");
}

TEST_F(GrpcInterop, NginxGrpcPassOverTls) {
  const auto& fx = test::TlsFixtures::get();
  auto node = start_peer(kGrpcPort, {"grpc"});
  test::TempDir dir("vesk-grpc-nginx");
  test::write_nginx_conf(dir.path(),
                         "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + " ssl http2;\n" +
                             "    ssl_certificate " + fx.path("leaf_chain.pem").string() + ";\n" +
                             "    ssl_certificate_key " + fx.path("leaf.key").string() + ";\n" +
                             // A call's body is a stream, not an upload to cap at 1 MiB.
                             "    client_max_body_size 0;\n" +
                             "    location /GunService/ { grpc_pass grpc://127.0.0.1:" + std::to_string(kGrpcPort) +
                             "; }\n  }",
                         "info");
  test::ChildProcess nginx(test::nginx_argv(dir.path()));
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxPort, kGrpcInteropPeerGuard)) << nginx.output();

  TlsConfig cfg = test_peer::trusting();
  cfg.alpn = {"h2"};
  auto tls_layer = build_tls_layer(cfg);
  ASSERT_TRUE(tls_layer) << tls_layer.error().display();
  auto tls = over(**tls_layer, tcp_to(kNginxPort));
  ASSERT_TRUE(tls);
  auto s = over(GrpcLayer("GunService", test::kFixtureHost), std::move(tls));
  ASSERT_TRUE(s);
  const auto up = test::pattern_bytes(1 << 20, 33);
  EXPECT_EQ(echoed(*s, up), up);
  EXPECT_TRUE(node->wait_for_line([&](std::string_view l) { return l == "body " + std::to_string(up.size()); },
                                  kGrpcInteropPeerGuard))
      << node->output();
}

XhttpSettings xhttp_settings() {
  XhttpSettings s;
  s.path = "/up?k=v";
  s.hosts = {test::kFixtureHost};
  s.x_padding_bytes = {{10, 20}};
  return s;
}

TEST_F(GrpcInterop, XhttpNodeChecksTheRequestAndEchoes) {
  auto node = start_peer(kXhttpPort, {"xhttp", "/up/?k=v", "10", "20"});
  const auto up = test::pattern_bytes(1 << 20, 34);
  for (int i = 0; i < 3; ++i) {
    auto s = over(XhttpLayer(xhttp_settings()), tcp_to(kXhttpPort));
    ASSERT_TRUE(s);
    EXPECT_EQ(echoed(*s, up), up);
  }
  // Without the content-type the server's check refuses the request.
  XhttpSettings bare = xhttp_settings();
  bare.no_grpc_header = true;
  auto s = over(XhttpLayer(bare), tcp_to(kXhttpPort));
  ASSERT_TRUE(s);
  expect_read_error(*s, IoErrorKind::Other, "xhttp: unexpected response status 400 Bad Request");
  EXPECT_TRUE(node->wait_for_line([](std::string_view l) { return l == "refused content-type undefined"; },
                                  kGrpcInteropPeerGuard))
      << node->output();
}

TEST_F(GrpcInterop, XhttpServerThatNeverAnswersTimesOut) {
  auto node = start_peer(kNeverPort, {"never"});
  auto s = over(XhttpLayer(xhttp_settings()), tcp_to(kNeverPort));
  ASSERT_TRUE(s);
  const auto start = std::chrono::steady_clock::now();
  expect_read_error(*s, IoErrorKind::TimedOut, "xhttp: response timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kXhttpResponseTimeout - std::chrono::seconds(1));
}

}  // namespace
}  // namespace vesk::transport
