// The HTTP/2 layer against real servers on 127.0.0.1: node's built-in http2
// module (tests/interop/h2_peer/server.mjs) over prior-knowledge h2c and over
// TLS with ALPN h2 through TlsLayer, and nginx with http2 over TLS.
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "transport/h2_layer.hpp"
#include "transport/h2_stream.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::IoError;
using common::IoErrorKind;
using asio::ip::tcp;

constexpr std::uint16_t kH2cPort = 8601;       // node, prior-knowledge h2c
constexpr std::uint16_t kNodeTlsPort = 8602;   // node, TLS with ALPN h2
constexpr std::uint16_t kNoStreamsPort = 8603; // node, MAX_CONCURRENT_STREAMS 0
constexpr std::uint16_t kH2InteropNginxPort = 8604;     // nginx, http2 over TLS
constexpr auto kH2InteropPeerGuard = std::chrono::seconds(30);

std::string node_script() { return std::string(VESK_SOURCE_DIR) + "/tests/interop/h2_peer/server.mjs"; }

std::vector<std::uint8_t> h2_interop_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Peers run in a network namespace of the test thread, so fixed ports are free.
class H2Interop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  fs::path dir;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    dir = fs::temp_directory_path() / ("vesk-h2-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<test::ChildProcess> start_node(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"node", node_script()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto node = std::make_unique<test::ChildProcess>(argv);
    EXPECT_TRUE(node->wait_for_line([](std::string_view l) { return l == "listening"; }, kH2InteropPeerGuard))
        << "node did not start: " << node->output();
    return node;
  }

  common::BoxedStream open_tcp(std::uint16_t port) {
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock.set_option(tcp::no_delay(true));
    return std::make_unique<common::TcpStream>(std::move(sock));
  }

  // tls_to: a TLS stream with ALPN h2 to the fixture name on `port`.
  common::BoxedStream tls_to(std::uint16_t port) {
    TlsConfig cfg = test_peer::trusting();
    cfg.alpn = {"h2"};
    auto layer = build_tls_layer(cfg);
    EXPECT_TRUE(layer) << layer.error().display();
    auto tls = run((*layer)->connect(open_tcp(port)));
    EXPECT_TRUE(tls) << tls.error().display();
    return std::move(*tls);
  }

  common::BoxedStream h2_over(common::BoxedStream inner, const std::string& path) {
    auto stream = run(H2Layer(path, {test::kFixtureHost}).connect(std::move(inner)));
    EXPECT_TRUE(stream) << stream.error().display();
    return stream ? std::move(*stream) : nullptr;
  }

  // exchange uploads `up` (then END_STREAM) while reading the response to
  // its end.
  std::vector<std::uint8_t> exchange(common::ProxyStream& s, const std::vector<std::uint8_t>& up) {
    return run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      using namespace asio::experimental::awaitable_operators;
      auto send = [](common::ProxyStream& st, const std::vector<std::uint8_t>& b) -> asio::awaitable<void> {
        co_await test::write_all(st, b);
        co_await st.shutdown();
      };
      co_return co_await (send(s, up) && test::read_to_end(s));
    }());
  }

  void expect_read_error(common::ProxyStream& s, IoErrorKind kind, std::string_view text) {
    std::vector<std::uint8_t> buf(64);
    try {
      run(s.read(asio::buffer(buf)));
      ADD_FAILURE() << "no error; expected " << text;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.message(), text);
    }
  }
};

TEST_F(H2Interop, NodeEchoesOverH2cAndOverTls) {
  const auto& fx = test::TlsFixtures::get();
  auto plain = start_node({std::to_string(kH2cPort)});
  auto secure = start_node({std::to_string(kNodeTlsPort), "--tls", fx.path("leaf_chain.pem").string(),
                            fx.path("leaf.key").string()});
  // Larger than every window on the way, so updates must flow both ways.
  const auto up = test::pattern_bytes(3 << 20, 21);
  {
    SCOPED_TRACE("h2c");
    auto s = h2_over(open_tcp(kH2cPort), "/echo");
    ASSERT_TRUE(s);
    EXPECT_EQ(exchange(*s, up), up);
    EXPECT_TRUE(plain->wait_for_line(
        [](std::string_view l) { return l == "request POST vesk.test /echo"; }, kH2InteropPeerGuard))
        << plain->output();
  }
  {
    SCOPED_TRACE("TLS with ALPN h2");
    auto s = h2_over(tls_to(kNodeTlsPort), "/echo");
    ASSERT_TRUE(s);
    EXPECT_EQ(exchange(*s, up), up);
    EXPECT_TRUE(secure->wait_for_line([&](std::string_view l) { return l == "body " + std::to_string(up.size()); },
                                      kH2InteropPeerGuard))
        << secure->output();
  }
}

TEST_F(H2Interop, NodeStatusesPassOrFailTheGate) {
  auto node = start_node({std::to_string(kH2cPort)});
  struct Case {
    const char* path;
    const char* error;  // null: an empty body
  };
  const Case cases[] = {
      {"/status/404", "h2: unexpected response status 404 Not Found"},
      {"/status/302", "h2: unexpected response status 302 Found"},
      {"/status/204", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = h2_over(open_tcp(kH2cPort), c.path);
    ASSERT_TRUE(s);
    if (c.error == nullptr) {
      EXPECT_TRUE(run(test::read_to_end(*s)).empty());
    } else {
      expect_read_error(*s, IoErrorKind::Other, c.error);
    }
  }
}

TEST_F(H2Interop, NodeResetBeforeOurEndStream) {
  auto node = start_node({std::to_string(kH2cPort)});
  auto s = h2_over(open_tcp(kH2cPort), "/reset");
  ASSERT_TRUE(s);
  run(test::write_all(*s, h2_interop_bytes_of("trigger")));
  expect_read_error(*s, IoErrorKind::Other, "stream error received: CANCEL");
  run(s->shutdown());  // still succeeds
}

TEST_F(H2Interop, NodeThatNeverAnswersLosesTheConnectionAfterTheDrop) {
  auto node = start_node({std::to_string(kH2cPort)});
  auto s = h2_over(open_tcp(kH2cPort), "/never");
  ASSERT_TRUE(s);
  run(test::write_all(*s, h2_interop_bytes_of("hello")));
  run(s->shutdown());
  // No response ever comes: the clean-up after the drop sends what was
  // written, waits its second for the connection to end, then gives up and
  // closes it.
  const auto start = std::chrono::steady_clock::now();
  s.reset();
  io_.restart();
  io_.run();  // until the clean-up task and the driver have ended
  EXPECT_GE(std::chrono::steady_clock::now() - start, kH2DropCleanupTime);
  EXPECT_TRUE(node->wait_for_line([](std::string_view l) { return l == "body 5"; }, kH2InteropPeerGuard)) << node->output();
  EXPECT_TRUE(node->wait_for_line([](std::string_view l) { return l == "closed"; }, kH2InteropPeerGuard)) << node->output();
}

TEST_F(H2Interop, NodeAllowingNoStreamsTimesOutTheOpen) {
  auto node = start_node({std::to_string(kNoStreamsPort), "--max-streams", "0"});
  auto result = run(H2Layer("/echo", {test::kFixtureHost}).connect(open_tcp(kNoStreamsPort)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::TransportError::Kind::H2);
  EXPECT_EQ(result.error().display(), "h2: timed out waiting for send readiness (open)");
}

TEST_F(H2Interop, NginxAnswersOurPost) {
  const auto& fx = test::TlsFixtures::get();
  // A fixed body larger than our receive window, so that nginx waits for
  // our WINDOW_UPDATE frames. nginx serves static files to GET only; the
  // error_page turns the POST's 405 into the file.
  const auto body = test::pattern_bytes(1 << 20, 22);
  fs::create_directories(dir / "www");
  std::ofstream(dir / "www" / "fixed.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  test::write_nginx_conf(dir,
                         "  server {\n    listen 127.0.0.1:" + std::to_string(kH2InteropNginxPort) + " ssl http2;\n" +
                             "    ssl_certificate " + fx.path("leaf_chain.pem").string() + ";\n" +
                             "    ssl_certificate_key " + fx.path("leaf.key").string() + ";\n" +
                             "    root " + (dir / "www").string() + ";\n" +
                             "    location / { error_page 405 =200 $uri; }\n  }",
                         "info");
  test::ChildProcess nginx(test::nginx_argv(dir));
  ASSERT_TRUE(test::wait_for_tcp_port(kH2InteropNginxPort, kH2InteropPeerGuard)) << nginx.output();
  auto s = h2_over(tls_to(kH2InteropNginxPort), "/fixed.bin");
  ASSERT_TRUE(s);
  EXPECT_EQ(exchange(*s, h2_interop_bytes_of("request body")), body);
}

}  // namespace
}  // namespace vesk::transport
