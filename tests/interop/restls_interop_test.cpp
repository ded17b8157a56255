// restls_client_handshake on 127.0.0.1. Cover mode against real servers:
// nginx with TLS 1.3, and openssl s_server -tls1_2 -www with each of the
// four TLS 1.2 suites (RSA and ECDSA leaves), with and without a request
// for a client certificate: the handshake ends unauthenticated and an HTTP
// GET through the connection reads the answer, which proves our TLS 1.2
// handshake, PRF, key block and GCM records against OpenSSL. The
// authenticated path runs through a test-only restls server that relays the
// cover handshake to nginx, checks the client's session id, masks the first
// protected record and then echoes data in tagged records; that part proves
// only that the client and this server agree.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/mutex.hpp"
#include "common/crypto/blake3.hpp"
#include "common/io_error.hpp"
#include "common/stream/record_io.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/restls_server.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/restls_connection.hpp"
#include "transport/restls_handshake.hpp"
#include "transport/tls13_server_flight.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTls13Port = 8471;   // nginx, TLS 1.3 only
constexpr std::uint16_t kTls12Port = 8472;   // nginx, TLS 1.2 only
constexpr std::uint16_t kSServerPort = 8473;  // openssl s_server
constexpr std::uint16_t kRestlsInteropServerPort = 8474;   // the restls test server
constexpr auto kPeerGuard = std::chrono::seconds(30);
const std::string kPassword = "restls interop password";

RestlsHandshakeParams client_params(common::BoxedStream inner, const char* version) {
  RestlsHandshakeParams p;
  p.inner = std::move(inner);
  p.server_name = test::kFixtureHost;
  p.password.assign(kPassword.begin(), kPassword.end());
  p.version_hint = version;
  p.policy.additional_roots = {test::TlsFixtures::get().read("ca.der")};
  return p;
}

asio::awaitable<common::BoxedStream> dial(std::uint16_t port) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return std::make_unique<common::TcpStream>(std::move(sock));
}

// http_get sends a GET and reads the answer to its end.
asio::awaitable<std::string> http_get(common::ProxyStream& s, std::string_view request) {
  co_await test::write_all(s, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::string out;
  char buf[4096];
  try {
    while (const std::size_t n = co_await s.read(asio::buffer(buf))) out.append(buf, n);
  } catch (const common::IoError& e) {
    // s_server ends without close_notify; what came before counts.
    if (out.empty()) throw;
  }
  co_return out;
}

// RestlsTestServer: one connection; relays the cover handshake to the cover
// server, then speaks tagged records and echoes what the client sends.
class RestlsTestServer {
 public:
  RestlsTestServer(bool tls12, std::uint16_t cover_port) : tls12_(tls12), cover_port_(cover_port) {
    key_ = restls_derive_key(Bytes(kPassword.begin(), kPassword.end()));
  }

  asio::awaitable<void> run(tcp::acceptor& acceptor) {
    tcp::socket client_sock = co_await acceptor.async_accept(asio::use_awaitable);
    client_ = std::make_unique<common::TcpStream>(std::move(client_sock));
    cover_ = co_await dial(cover_port_);
    using namespace asio::experimental::awaitable_operators;
    if (tls12_) {
      co_await (from_client() && from_cover());
    } else {
      // The server's flight is complete before the client's Finished.
      co_await (from_client() || from_cover());
    }
    cover_.reset();
    test::RestlsServerOptions opts;
    opts.keys = RestlsKeys{key_, server_random_};
    opts.tls12 = tls12_;
    opts.records_without_nonce = records_without_nonce_;
    opts.mac_prefix = mac_prefix_;
    test::RestlsServerStream tagged(std::move(client_), std::move(opts));
    std::vector<std::uint8_t> buf(20000);
    while (const std::size_t n = co_await tagged.read(asio::buffer(buf)))
      co_await test::write_all(tagged, std::span(buf).first(n));
    co_await tagged.shutdown();
    tagged_records_ = tagged.tagged_records();
  }

  bool session_id_verified() const { return session_id_verified_; }
  std::uint64_t tagged_records() const { return tagged_records_; }

 private:
  static asio::awaitable<std::optional<Bytes>> next_record(common::ProxyStream& from, common::RecordReadState& state) {
    try {
      if (co_await common::read_tls_record(from, state, "test-server", nullptr, nullptr, true) ==
          common::RecordRead::CleanEof)
        co_return std::nullopt;
    } catch (const common::IoError&) {
      co_return std::nullopt;
    }
    co_return Bytes(state.buf.begin(), state.buf.end());
  }

  Bytes keyed(std::initializer_list<std::span<const std::uint8_t>> parts, std::size_t n) {
    auto h = common::crypto::Blake3::keyed(key_);
    for (const auto part : parts) h.update(part);
    Bytes out(n);
    h.finalize(out);
    return out;
  }

  // find_share: the key bytes after `group ‖ length` in the ClientHello.
  static std::span<const std::uint8_t> find_share(const Bytes& hello, std::uint16_t group, std::size_t len) {
    const Bytes pattern = {static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group),
                           static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    const auto at = std::search(hello.begin(), hello.end(), pattern.begin(), pattern.end());
    if (at == hello.end() || hello.end() - at < static_cast<std::ptrdiff_t>(4 + len)) return {};
    return {&*(at + 4), len};
  }

  void check_tls13_session_id(const Bytes& hello) {
    // record header 5, message header 4, version 2, random 32, id length 1
    const auto id = std::span(hello).subspan(44, 32);
    auto h = common::crypto::Blake3::keyed(key_);
    for (const auto& [group, len] : {std::pair<std::uint16_t, std::size_t>{29, 32}, {23, 65}, {24, 97}}) {
      const std::uint8_t g[2] = {static_cast<std::uint8_t>(group >> 8), static_cast<std::uint8_t>(group)};
      h.update(g);
      h.update(find_share(hello, group, len));
    }
    Bytes want(16);
    h.finalize(want);
    session_id_verified_ = std::equal(want.begin(), want.end(), id.begin());
  }

  void check_tls12_session_id(const Bytes& key_exchange) {
    // 5-byte record header, 4-byte message header, point length, point.
    const auto point = std::span(key_exchange).subspan(10);
    const auto digest = keyed({point}, 11);
    for (const auto& [at, n] : {std::pair<std::size_t, std::size_t>{0, 11}, {11, 11}, {22, 10}})
      if (std::equal(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(n), session_id_.begin() + at))
        session_id_verified_ = true;
  }

  // Client records go to the cover until the client's Finished.
  asio::awaitable<void> from_client() {
    common::RecordReadState state;
    bool after_ccs = false;
    while (auto record = co_await next_record(*client_, state)) {
      const Bytes& r = *record;
      if (r[0] == 22 && r[5] == 1) {
        session_id_.assign(r.begin() + 44, r.begin() + 76);
        if (!tls12_) check_tls13_session_id(r);
      }
      if (tls12_ && r[0] == 22 && r[5] == 0x10) check_tls12_session_id(r);
      co_await test::write_all(*cover_, r);
      if (tls12_ ? after_ccs : r[0] == 23) {
        if (!tls12_) mac_prefix_ = r;
        co_return;
      }
      if (r[0] == 20) after_ccs = true;
    }
  }

  // Cover records go to the client, the first protected one masked.
  asio::awaitable<void> from_cover() {
    common::RecordReadState state;
    bool masked = false;
    bool after_ccs = false;
    while (auto record = co_await next_record(*cover_, state)) {
      Bytes r = std::move(*record);
      if (r[0] == 22 && r[5] == 2) std::copy_n(r.begin() + 11, 32, server_random_.begin());
      const bool protected_record = tls12_ ? after_ccs : r[0] == 23;
      if (protected_record && !masked) {
        masked = true;
        // A TLS 1.2 record with a non-zero explicit nonce is masked from the
        // nonce on, and the tagged records then go without one.
        auto [out, nonce_masked] = restls_unmask_record(r, key_, server_random_, tls12_);
        records_without_nonce_ = nonce_masked;
        r = std::move(out);
      }
      {
        auto guard = co_await client_write_.lock();
        co_await test::write_all(*client_, r);
      }
      if (tls12_ && after_ccs) co_return;  // the server Finished
      if (r[0] == 20) after_ccs = true;
    }
  }

  bool tls12_;
  std::uint16_t cover_port_;
  RestlsKey key_{};
  Tls13Random server_random_{};
  Bytes session_id_;
  Bytes mac_prefix_;
  common::BoxedStream client_;
  common::BoxedStream cover_;
  common::AsyncMutex client_write_;
  bool session_id_verified_ = false;
  bool records_without_nonce_ = false;
  std::uint64_t tagged_records_ = 0;
};

class RestlsInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir dir{"vesk-restls-interop"};
  std::unique_ptr<test::ChildProcess> nginx;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    const auto& fx = test::TlsFixtures::get();
    auto server = [&](std::uint16_t port, const char* protocols) {
      // No session tickets: the relaying test server stops reading the
      // cover once the handshake is done.
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
             fx.path("leaf_chain.pem").string() + ";\n    ssl_certificate_key " + fx.path("leaf.key").string() +
             ";\n    ssl_protocols " + protocols +
             ";\n    ssl_session_tickets off;\n    ssl_conf_command NumTickets 0;\n"
             "    location / { return 200 \"cover page\"; }\n  }\n";
    };
    test::write_nginx_conf(dir.path(), server(kTls13Port, "TLSv1.3") + server(kTls12Port, "TLSv1.2"));
    nginx = std::make_unique<test::ChildProcess>(test::nginx_argv(dir.path()));
    for (std::uint16_t port : {kTls13Port, kTls12Port})
      ASSERT_TRUE(test::wait_for_tcp_port(port, kPeerGuard)) << "nginx did not start: " << nginx->output();
  }

  // cover_get: a handshake straight with a TLS server, then one GET.
  std::string cover_get(std::uint16_t port, const char* version, std::string_view request) {
    test::LogCapture log("warn");
    auto answer = run([&]() -> asio::awaitable<std::string> {
      auto inner = co_await dial(port);
      auto params = client_params(std::move(inner), version);
      auto connected = co_await restls_client_handshake(std::move(params));
      if (!connected) throw std::runtime_error(connected.error().display());
      auto* conn = dynamic_cast<RestlsConnection*>(connected->get());
      EXPECT_TRUE(conn && !conn->authenticated());
      co_return co_await http_get(**connected, request);
    }());
    EXPECT_TRUE(log.contains("cover mode")) << "no warning for the unauthenticated server";
    EXPECT_FALSE(log.contains(kPassword));
    return answer;
  }
};

TEST_F(RestlsInterop, CoverModeAgainstNginxTls13) {
  const auto answer = cover_get(kTls13Port, "tls13", "GET / HTTP/1.1\r\nHost: vesk.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("cover page")) << answer;
}

TEST_F(RestlsInterop, CoverModeAgainstOpensslTls12EachSuite) {
  struct Case {
    const char* cipher;
    const char* leaf;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", "leaf_rsa"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "leaf"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "leaf_rsa"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "leaf"},
  };
  const auto& fx = test::TlsFixtures::get();
  for (const auto& c : cases) {
    for (const bool request_certificate : {false, true}) {
      SCOPED_TRACE(std::string(c.cipher) + (request_certificate ? " -verify 1" : ""));
      std::vector<std::string> argv = {"stdbuf", "-oL", "openssl", "s_server", "-accept",
                                       "127.0.0.1:" + std::to_string(kSServerPort), "-tls1_2", "-cipher", c.cipher,
                                       "-cert", fx.path(std::string(c.leaf) + ".pem").string(), "-cert_chain",
                                       fx.path("inter.pem").string(), "-key",
                                       fx.path(std::string(c.leaf) + ".key").string(), "-www", "-naccept", "1"};
      if (request_certificate) argv.insert(argv.end(), {"-verify", "1"});
      test::ChildProcess server(argv, test::ChildProcess::Input::Pipe);
      ASSERT_TRUE(server.wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }, kPeerGuard))
          << server.output();
      const auto answer = cover_get(kSServerPort, "tls12", "GET / HTTP/1.0\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok")) << answer;
      EXPECT_NE(answer.find(c.cipher), std::string::npos) << answer;
    }
  }
}

TEST_F(RestlsInterop, AuthenticatedThroughARelayingServer) {
  const Bytes payload = test::pattern_bytes(100000, 31);
  for (const bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    RestlsTestServer server(tls12, tls12 ? kTls12Port : kTls13Port);
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), kRestlsInteropServerPort});
    auto client = [&]() -> asio::awaitable<Bytes> {
      auto inner = co_await dial(kRestlsInteropServerPort);
      auto params = client_params(std::move(inner), tls12 ? "tls12" : "tls13");
      auto connected = co_await restls_client_handshake(std::move(params));
      if (!connected) throw std::runtime_error(connected.error().display());
      auto* conn = dynamic_cast<RestlsConnection*>(connected->get());
      EXPECT_TRUE(conn && conn->authenticated());
      common::ProxyStream& s = **connected;
      auto send = [&]() -> asio::awaitable<void> {
        co_await test::write_all(s, std::span(payload).first(10));
        co_await test::write_all(s, std::span(payload).subspan(10));
        co_await s.shutdown();
      };
      using namespace asio::experimental::awaitable_operators;
      co_return co_await (send() && test::read_to_end(s));
    };
    Bytes echoed;
    try {
      echoed = run([&]() -> asio::awaitable<Bytes> {
        using namespace asio::experimental::awaitable_operators;
        auto got = co_await (server.run(acceptor) && client());
        co_return got;
      }());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(echoed, payload);
    EXPECT_TRUE(server.session_id_verified());
    EXPECT_GE(server.tagged_records(), 5u);
  }
}

}  // namespace
}  // namespace vesk::transport
