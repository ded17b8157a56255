// The WebSocket and HTTP upgrade layers against a node server on 127.0.0.1
// (Debian's node-ws for WebSocket, node's http module for the raw upgrade)
// both directly and behind nginx (TLS and WebSocket proxying), and v2ray's
// WebSocket inbound:
// bulk bytes both ways, early data under the default and a custom header,
// the subprotocol answers, Ping, Text and Close from the server, and bytes
// behind the 101 head.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "transport/tls_layer.hpp"
#include "transport/http_upgrade_layer.hpp"
#include "transport/ws_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::IoError;
using common::IoErrorKind;
using common::TransportError;

constexpr std::uint16_t kWsPort = 8701;
constexpr std::uint16_t kUpgradePort = 8702;
constexpr std::uint16_t kEchoPort = 8703;     // socat echo
constexpr std::uint16_t kV2rayPort = 8704;    // v2ray, dokodemo-door over WebSocket
constexpr std::uint16_t kV2rayTlsPort = 8705; // the same over TLS
constexpr std::uint16_t kNginxTlsPort = 8706; // nginx, TLS, WebSocket proxy to the node server
constexpr std::uint16_t kWsInteropNginxPort = 8707;    // nginx, plain, upgrade proxy to the node server
constexpr auto kWsInteropPeerGuard = std::chrono::seconds(30);

std::vector<std::uint8_t> ws_interop_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Peers run in a network namespace of the test thread, so fixed ports are free.
class WsInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  std::unique_ptr<test::ChildProcess> node;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    test::ScopedEnv node_path("NODE_PATH", "/usr/share/nodejs");
    node = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "node", std::string(VESK_SOURCE_DIR) + "/tests/interop/ws_peer/server.js", std::to_string(kWsPort),
        std::to_string(kUpgradePort)});
    ASSERT_TRUE(node->wait_for_line([](std::string_view l) { return l == "listening"; }, kWsInteropPeerGuard))
        << "node did not start: " << node->output();
  }

  common::BoxedStream open_tcp(std::uint16_t port) {
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return std::make_unique<common::TcpStream>(std::move(sock));
  }

  common::BoxedStream ws_connect(std::string path, std::size_t early = 0,
                                 std::optional<std::string> early_name = std::nullopt) {
    WsConfig c;
    c.path = std::move(path);
    c.host_header = "vesk.test";
    c.max_early_data = early;
    c.early_data_header_name = std::move(early_name);
    auto layer = WsLayer::create(c);
    EXPECT_TRUE(layer) << layer.error().display();
    auto s = run((*layer)->connect(open_tcp(kWsPort)));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }

  // Writes `data` in 64 KiB pieces, as a relay does (each is one message,
  // echoed within the 1 MiB frame cap), and reads the same count back.
  std::vector<std::uint8_t> round_trip(common::ProxyStream& s, const std::vector<std::uint8_t>& data) {
    auto send = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < data.size(); at += 65536)
        co_await test::write_all(s, std::span(data).subspan(at, std::min<std::size_t>(65536, data.size() - at)));
    };
    return run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      co_return co_await (send() && test::read_exact(s, data.size()));
    }());
  }
};

TEST_F(WsInterop, BulkBytesRoundTrip) {
  auto s = ws_connect("/bulk");
  const auto data = test::pattern_bytes(3 * 1024 * 1024, 21);
  EXPECT_EQ(round_trip(*s, data), data);
  // An empty write is an empty message: the echo adds nothing.
  EXPECT_EQ(run(s->write(asio::const_buffer())), 0u);
  EXPECT_EQ(round_trip(*s, ws_interop_bytes_of("after")), ws_interop_bytes_of("after"));
  run(s->shutdown());
  EXPECT_TRUE(run(test::read_to_end(*s)).empty());
}

TEST_F(WsInterop, EarlyDataUnderTheDefaultAndACustomHeader) {
  const auto first = test::pattern_bytes(100, 22);
  for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("X-Early-Data")}) {
    auto s = ws_connect(name ? "/ed?ed=" + *name : "/ed", 2048, name);
    EXPECT_EQ(run(s->write(asio::buffer(first))), 100u);
    run(s->flush());
    // The server echoes the early data it decoded, then each message.
    EXPECT_EQ(run(test::read_exact(*s, 100)), first);
    EXPECT_EQ(round_trip(*s, ws_interop_bytes_of("more")), ws_interop_bytes_of("more"));
  }
  // More than the limit: the rest follows as a message.
  auto s = ws_connect("/ed", 2048);
  const auto data = test::pattern_bytes(3000, 23);
  std::size_t n = run(s->write(asio::buffer(data)));
  EXPECT_EQ(n, 2048u);
  EXPECT_EQ(run(s->write(asio::buffer(data.data() + n, data.size() - n))), 952u);
  EXPECT_EQ(run(test::read_exact(*s, 3000)), data);
}

TEST_F(WsInterop, SubprotocolAnswers) {
  auto layer = [](std::string path) {
    WsConfig c;
    c.path = std::move(path);
    c.host_header = "vesk.test";
    c.extra_headers = {{"Sec-WebSocket-Protocol", "chat"}};
    return *WsLayer::create(c);
  };
  EXPECT_TRUE(run(layer("/p?proto=echo")->connect(open_tcp(kWsPort))));
  for (const auto& [path, text] : {std::pair{"/p?proto=none", "Server sent no subprotocol"},
                                   std::pair{"/p?proto=wrong", "Server sent an invalid subprotocol"}}) {
    auto r = run(layer(path)->connect(open_tcp(kWsPort)));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), TransportError::Kind::WebSocket);
    EXPECT_EQ(r.error().text(), text);
  }
}

TEST_F(WsInterop, PingTextAndCloseFromTheServer) {
  auto ping = ws_connect("/c?send=ping");
  EXPECT_EQ(round_trip(*ping, ws_interop_bytes_of("x")), ws_interop_bytes_of("x"));
  auto text = ws_connect("/c?send=text");
  std::vector<std::uint8_t> buf(16);
  try {
    (void)run(text->read(asio::buffer(buf)));
    ADD_FAILURE() << "a Text message was read";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    EXPECT_STREQ(e.what(), "ws: unexpected text frame");
  }
  auto close = ws_connect("/c?send=close");
  EXPECT_EQ(run(close->read(asio::buffer(buf))), 0u);
}

TEST_F(WsInterop, HttpUpgradeEchoesAndReplaysBytesAfterTheHead) {
  HttpUpgradeLayer plain("/raw", {{"X-Test", "1"}}, "vesk.test");
  auto r = run(plain.connect(open_tcp(kUpgradePort)));
  ASSERT_TRUE(r) << r.error().display();
  const auto data = test::pattern_bytes(1024 * 1024, 24);
  EXPECT_EQ(round_trip(**r, data), data);

  HttpUpgradeLayer after("/raw?after=hello", {}, std::nullopt);
  auto s = run(after.connect(open_tcp(kUpgradePort)));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(run(test::read_exact(**s, 5)), ws_interop_bytes_of("hello"));
  EXPECT_EQ(round_trip(**s, ws_interop_bytes_of("echo")), ws_interop_bytes_of("echo"));
}

// nginx in front of the node servers, as a real deployment puts them: the
// WebSocket layer over TLS through nginx's WebSocket proxying (early data
// rides the default header through it), and the upgrade layer through a
// plain proxy that replays the bytes behind the 101 head.
TEST_F(WsInterop, BehindNginx) {
  test::TempDir dir("vesk-ws-nginx");
  const auto& fx = test::TlsFixtures::get();
  const std::string proxy = R"(proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade"; proxy_set_header Host $host; proxy_read_timeout 60s;)";
  test::write_nginx_conf(
      dir.path(), fmt::format(R"(server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {};
      location / {{ proxy_pass http://127.0.0.1:{}; {} }} }}
    server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; {} }} }})",
                              kNginxTlsPort, fx.path("leaf_chain.pem").string(), fx.path("leaf.key").string(),
                              kWsPort, proxy, kWsInteropNginxPort, kUpgradePort, proxy));
  test::ChildProcess nginx(test::nginx_argv(dir.path()));
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxTlsPort)) << nginx.output();
  ASSERT_TRUE(test::wait_for_tcp_port(kWsInteropNginxPort)) << nginx.output();

  auto tls_layer = build_tls_layer(test_peer::trusting());
  ASSERT_TRUE(tls_layer) << tls_layer.error().display();
  auto over_tls = [&](std::string path, std::size_t early) {
    auto tls = run((*tls_layer)->connect(open_tcp(kNginxTlsPort)));
    EXPECT_TRUE(tls) << tls.error().display();
    WsConfig c;
    c.path = std::move(path);
    c.host_header = test::kFixtureHost;
    c.max_early_data = early;
    auto layer = WsLayer::create(c);
    EXPECT_TRUE(layer);
    auto s = run((*layer)->connect(std::move(*tls)));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  };
  const auto data = test::pattern_bytes(2 * 1024 * 1024, 26);
  auto bulk = over_tls("/bulk", 0);
  EXPECT_EQ(round_trip(*bulk, data), data);

  auto early = over_tls("/ed", 2048);
  const auto first = test::pattern_bytes(100, 27);
  EXPECT_EQ(run(early->write(asio::buffer(first))), 100u);
  run(early->flush());
  EXPECT_EQ(run(test::read_exact(*early, 100)), first);
  EXPECT_EQ(round_trip(*early, ws_interop_bytes_of("more")), ws_interop_bytes_of("more"));

  HttpUpgradeLayer upgrade("/raw?after=hello", {}, "vesk.test");
  auto raw = run(upgrade.connect(open_tcp(kWsInteropNginxPort)));
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(run(test::read_exact(**raw, 5)), ws_interop_bytes_of("hello"));
  EXPECT_EQ(round_trip(**raw, data), data);
}

// v2ray 4.34 with dokodemo-door inbounds over WebSocket, plain and over
// TLS with the fixture chain, forwarding to an echo: what v2ray's WebSocket
// server takes from WsLayer (alone, and stacked on TlsLayer) comes back.
TEST_F(WsInterop, V2rayWebSocketInboundForwardsBulkBytes) {
  test::ChildProcess echo({"socat", "TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=127.0.0.1,fork,reuseaddr",
                           "PIPE"});
  ASSERT_TRUE(test::wait_for_tcp_port(kEchoPort)) << echo.output();
  test::TempDir dir("vesk-ws-v2ray");
  const auto& fx = test::TlsFixtures::get();
  const auto config = dir.path() / "v2ray.json";
  auto inbound = [&](std::uint16_t port, std::string security) {
    return fmt::format(
        R"({{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",
            "settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}},
            "streamSettings":{{"network":"ws","wsSettings":{{"path":"/v2"}}{}}}}})",
        port, kEchoPort, security);
  };
  const std::string tls = fmt::format(
      R"(,"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}})",
      fx.path("leaf_chain.pem").string(), fx.path("leaf.key").string());
  std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbound(kV2rayPort, "") << ","
                        << inbound(kV2rayTlsPort, tls) << R"(],"outbounds":[{"protocol":"freedom"}]})";
  test::ChildProcess v2ray({"v2ray", "-config", config.string()});
  ASSERT_TRUE(test::wait_for_tcp_port(kV2rayPort)) << v2ray.output();
  ASSERT_TRUE(test::wait_for_tcp_port(kV2rayTlsPort)) << v2ray.output();
  WsConfig c;
  c.path = "/v2";
  c.host_header = test::kFixtureHost;
  auto layer = WsLayer::create(c);
  ASSERT_TRUE(layer);
  const auto data = test::pattern_bytes(2 * 1024 * 1024, 25);

  auto plain = run((*layer)->connect(open_tcp(kV2rayPort)));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(round_trip(**plain, data), data);

  auto tls_layer = build_tls_layer(test_peer::trusting());
  ASSERT_TRUE(tls_layer) << tls_layer.error().display();
  auto tls_stream = run((*tls_layer)->connect(open_tcp(kV2rayTlsPort)));
  ASSERT_TRUE(tls_stream) << tls_stream.error().display();
  auto over_tls = run((*layer)->connect(std::move(*tls_stream)));
  ASSERT_TRUE(over_tls) << over_tls.error().display();
  EXPECT_EQ(round_trip(**over_tls, data), data);
}

}  // namespace
}  // namespace vesk::transport
