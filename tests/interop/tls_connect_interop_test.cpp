// TlsLayer::connect over real TCP connections on 127.0.0.1: nginx (chains,
// names, IP certificates, SNI, pins, versions, ALPN, every browser profile,
// an ECH offer it cannot read), a BoringSSL server holding ECH keys, and a
// relay that resets the connection in the middle of the handshake.
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/bytes/hex.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "support/tls_peer.hpp"
#include "transport/boring_connector.hpp"
#include "transport/pinned_chain.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using common::TransportError;
using test::kFixtureHost;
using test::TlsFixtures;
using namespace test_peer;

// start_nginx gives each of these three ports its own server block, so the port a test connects to
// selects the certificate and the TLS versions.
constexpr std::uint16_t kHostPort = 8443;    // vesk.test chain, TLS 1.2 and 1.3, h2
constexpr std::uint16_t kIpPort = 8446;      // 127.0.0.1 certificate
constexpr std::uint16_t kTlsConnectInteropTls12Port = 8447;   // TLS 1.2 only
// Limit for each port to start accepting; the wait returns as soon as it does.
constexpr auto kTlsConnectInteropPeerGuard = std::chrono::milliseconds(30000);

// Peers run in a network namespace of the test thread, so fixed ports are free.
class TlsConnectInterop : public test::AsyncTest {
 protected:
  // Built before SetUp runs, so the loopback command there and the nginx started later act inside
  // this namespace.
  test::ThreadNetns netns;
  fs::path dir;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // The process id keeps test processes running at the same time apart; tests within one process
    // run in turn and remove the directory after themselves.
    dir = fs::temp_directory_path() / ("vesk-tls-connect-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // open_tcp: a TcpStream connected to 127.0.0.1:port.
  common::BoxedStream open_tcp(std::uint16_t port) {
    // A blocking connect that throws on failure. The kernel completes it from the listen queue, so
    // it returns even when the peer has not called accept yet; the reset test depends on this, as
    // its acceptor runs on the same thread.
    tcp::socket sock(io_);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return std::make_unique<common::TcpStream>(std::move(sock));
  }

  // Opens a new TCP connection per call, so one layer can be used for several handshakes in a row.
  // The layer has to live until run returns, which a temporary in the call expression does.
  std::expected<common::BoxedStream, TransportError> connect(const TlsLayer& layer, std::uint16_t port) {
    return run(layer.connect(open_tcp(port)));
  }

  // get sends one HTTP/1.1 request and reads the response until `body`
  // arrived (or the stream ended); returns what was read.
  std::string get(common::ProxyStream& s, const std::string& body) {
    // The same request goes to every port: each has a single server block, so the Host header does
    // not affect which one answers.
    const std::string req = "GET / HTTP/1.1\r\nHost: vesk.test\r\nConnection: close\r\n\r\n";
    run(test::write_all(s, std::vector<std::uint8_t>(req.begin(), req.end())));
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    // Searches all the text so far after each read, so a body split as "ves" and "k-ok" is still
    // found. The caller must repeat the search, since the loop also ends when the stream does.
    while (got.find(body) == std::string::npos) {
      const std::size_t n = run(s.read(asio::buffer(buf)));
      if (n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return got;
  }

  // Writes the configuration, starts nginx and returns once all three ports accept connections.
  // The caller keeps the process for the length of the test and reads the access log from its
  // output.
  std::unique_ptr<test::ChildProcess> start_nginx() {
    const auto& fx = TlsFixtures::get();
    auto server = [&](std::uint16_t port, const char* extra, const char* chain, const char* key,
                      const char* protocols, const char* body) {
      return std::string("  server {\n    listen 127.0.0.1:") + std::to_string(port) + " ssl" + extra +
             ";\n    ssl_certificate " + fx.path(chain).string() + ";\n    ssl_certificate_key " +
             fx.path(key).string() + ";\n    ssl_protocols " + protocols +
             ";\n    location / { return 200 \"" + body + "\"; }\n  }\n";
    };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. Without a daemon or master process nginx stays the one child that
    // ChildProcess started. The access log goes to stderr, where wait_for_line can see it, and the
    // temp paths point into dir so that nginx needs no system directories.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log stderr info;\nevents {}\nhttp {\n"
        << "  log_format vesk \"vesk-log sni=$ssl_server_name proto=$ssl_protocol alpn=$ssl_alpn_protocol\";\n"
        << "  access_log /dev/stderr vesk;\n"
        << "  client_body_temp_path " << dir.string() << ";\n"
        << "  proxy_temp_path " << dir.string() << ";\n"
        << "  fastcgi_temp_path " << dir.string() << ";\n"
        << "  uwsgi_temp_path " << dir.string() << ";\n"
        << "  scgi_temp_path " << dir.string() << ";\n"
        << server(kHostPort, " http2", "leaf_chain.pem", "leaf.key", "TLSv1.2 TLSv1.3", "vesk-ok")
        << server(kIpPort, "", "ip_chain.pem", "ip.key", "TLSv1.2 TLSv1.3", "vesk-ip")
        << server(kTlsConnectInteropTls12Port, "", "leaf_chain.pem", "leaf.key", "TLSv1.2", "vesk-12") << "}\n";
    // "-e stderr" covers messages from before the configuration is read, so a syntax error in it
    // also ends up in the output.
    auto nginx = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"nginx", "-e", "stderr", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form.
    for (std::uint16_t port : {kHostPort, kIpPort, kTlsConnectInteropTls12Port})
      EXPECT_TRUE(test::wait_for_tcp_port(port, kTlsConnectInteropPeerGuard)) << "nginx did not start: " << nginx->output();
    return nginx;
  }
};

// Runs all cases against one nginx. A case expects either a log line, which proves what the server
// saw, or an error, which the client must report.
TEST_F(TlsConnectInterop, NginxServesEveryConfiguration) {
  auto nginx = start_nginx();
  struct Case {
    const char* name;
    // A function, so that each configuration is built when its case runs.
    std::function<TlsConfig()> config;
    std::uint16_t port;
    // The access-log line nginx writes for the request; empty when the
    // handshake is to fail with `error` in its text.
    std::string log;
    std::string error;
  };
  // The log text is matched as a substring, so a case that stops after proto leaves ALPN open.
  // nginx writes "-" for an empty variable: "sni=-" shows that an IP address was not sent as a
  // server name, and "alpn=-" that no protocol was agreed.
  std::vector<Case> cases = {
      {"chain", [] { return trusting(); }, kHostPort, "sni=vesk.test proto=TLSv1.3 alpn=-", ""},
      {"name mismatch", [] { return trusting("other.test"); }, kHostPort, "",
       "cert verification failed - Hostname mismatch"},
      {"IP certificate, no SNI", [] { return trusting("127.0.0.1"); }, kIpPort, "sni=- proto=TLSv1.3", ""},
      {"IP literal against a host certificate", [] { return trusting("127.0.0.1"); }, kHostPort, "",
       "cert verification failed - IP address mismatch"},
      {"verify_name",
       [] {
         // The name sent and the name verified differ here: the log must show front.test, while
         // the certificate is checked for vesk.test.
         auto c = trusting("front.test");
         c.verify_name = kFixtureHost;
         return c;
       },
       kHostPort, "sni=front.test proto=TLSv1.3", ""},
      {"leaf pin without roots",
       [] {
         // Built without trusting(), so no fixture root is added. A matching leaf pin is enough by
         // itself, even for a name the certificate does not carry.
         TlsConfig c("any.name");
         c.cert_pin = fixture_pin("leaf.der");
         return c;
       },
       kHostPort, "sni=any.name proto=TLSv1.3", ""},
      {"intermediate pin, wrong name",
       [] {
         // Unlike a leaf pin, a pin on the intermediate still leaves the name to be checked, so
         // other.test is refused.
         TlsConfig c("other.test");
         c.cert_pin = fixture_pin("inter.der");
         return c;
       },
       kHostPort, "", "cert verification failed - application verification failure"},
      {"max TLS 1.2",
       [] {
         auto c = trusting();
         c.max_version = TlsVersion::Tls12;
         return c;
       },
       kHostPort, "sni=vesk.test proto=TLSv1.2", ""},
      {"min TLS 1.3 against a TLS 1.2 server",
       [] {
         // The server on this port stops at TLS 1.2, so the two version ranges do not overlap and
         // the handshake has to fail.
         auto c = trusting();
         c.min_version = TlsVersion::Tls13;
         return c;
       },
       kTlsConnectInteropTls12Port, "", "PROTOCOL_VERSION"},
      {"ALPN http/1.1",
       [] {
         auto c = trusting();
         c.alpn = {"http/1.1"};
         return c;
       },
       kHostPort, "sni=vesk.test proto=TLSv1.3 alpn=http/1.1", ""},
      {"TLS 1.2 ALPN http/1.1",
       [] {
         auto c = trusting();
         c.alpn = {"http/1.1"};
         c.max_version = TlsVersion::Tls12;
         return c;
       },
       kHostPort, "sni=vesk.test proto=TLSv1.2 alpn=http/1.1", ""},
  };
  // Adds one case per browser profile. The lambda captures profile by value because it runs after
  // this loop has ended.
  for (const char* profile : {"chrome", "firefox", "safari", "ios", "android", "edge", "random"}) {
    cases.push_back({profile,
                     [profile] {
                       auto c = trusting();
                       c.fingerprint = profile;
                       // This port also speaks h2; naming http/1.1 makes nginx choose the protocol
                       // that get() uses.
                       c.alpn = {"http/1.1"};
                       return c;
                     },
                     kHostPort, "sni=vesk.test proto=TLSv1.3 alpn=http/1.1", ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = layer_of(c.config());
    auto stream = connect(*layer, c.port);
    // An empty log marks a case that must fail.
    if (!c.log.empty()) {
      ASSERT_TRUE(stream) << stream.error().display() << "\n" << nginx->output();
      // The TLS 1.2 port occurs just in a failing case, so its "vesk-12" body needs no branch.
      const std::string body = c.port == kIpPort ? "vesk-ip" : "vesk-ok";
      EXPECT_NE(get(**stream, body).find(body), std::string::npos);
      // nginx logs a request when it is finished, which can be after the client has read the body,
      // so the line is waited for.
      EXPECT_TRUE(nginx->wait_for_line([&](std::string_view l) {
        return l.find("vesk-log " + c.log) != std::string_view::npos;
      })) << nginx->output();
    } else {
      ASSERT_FALSE(stream);
      // A refused certificate or version must be reported as a TLS error, not as an I/O error.
      EXPECT_EQ(stream.error().kind(), TransportError::Kind::Tls);
      EXPECT_NE(stream.error().display().find(c.error), std::string::npos) << stream.error().display();
    }
  }
}

TEST_F(TlsConnectInterop, NginxSpeaksHttp2AfterAlpnH2) {
  auto nginx = start_nginx();
  auto cfg = trusting();
  // With both offered nginx picks h2 and from then on expects HTTP/2 frames, so get() cannot be
  // used here.
  cfg.alpn = {"h2", "http/1.1"};
  cfg.fingerprint = "chrome";
  auto stream = connect(*layer_of(cfg), kHostPort);
  ASSERT_TRUE(stream) << stream.error().display();
  // The client preface and an empty SETTINGS frame; nginx answers with its
  // own SETTINGS frame (type 4) first.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  // The frame was built with an explicit length of 9, since a C string would end at its first zero
  // byte and lose the frame; copying by range keeps the zeros.
  run(test::write_all(**stream, std::vector<std::uint8_t>(preface.begin(), preface.end())));
  // A frame header is 9 bytes: three of length, one of type, one of flags and four of stream id.
  // The type is therefore frame[3].
  const auto frame = run(test::read_exact(**stream, 9));
  EXPECT_EQ(frame[3], 4);
}

// nginx cannot read ECH and answers the outer hello, as it would answer a
// GREASE offer: a rejection without retry configurations, reported as an
// ordinary failure, with the list kept.
TEST_F(TlsConnectInterop, NginxIgnoresAnEchOffer) {
  auto nginx = start_nginx();
  const Ech ech = make_ech(5);
  auto cfg = trusting();
  cfg.ech = ech.config_list;
  auto layer = layer_of(cfg);
  // nginx could complete the outer handshake, but a client that offered real ECH must not go on
  // without it, so connect fails.
  auto stream = connect(*layer, kHostPort);
  ASSERT_FALSE(stream);
  const std::string text = stream.error().display();
  // The text runs straight from "boring TLS handshake" to the failure, without the "(ECH rejected;
  // retry_configs=...)" part that the rotation test expects.
  EXPECT_TRUE(text.starts_with("tls handshake: boring TLS handshake: TLS handshake failed error:")) << text;
  EXPECT_NE(text.find("ECH_REJECTED"), std::string::npos) << text;
  // No replacement came, so the next connection would offer the same list.
  EXPECT_EQ((*get_boring_connector(*layer))->ech_list(), ech.config_list);
}

// A BoringSSL server with ECH keys on a blocking socket of its own thread:
// each accepted connection completes the handshake (or not) and, when it
// did, answers "ech-ok" or "ech-outer" and closes.
class EchServer {
 public:
  // Listens before returning, so a client can connect at once, and starts the thread last, when
  // the socket and port are set. connections must equal the number of connections the test opens:
  // the thread accepts that many, and the destructor waits for it.
  EchServer(const Ech& keys, int connections) : ctx_(server_ctx()) {
    // Its socket BIO writes with write(2); a client that is already gone
    // must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_set1_ech_keys(ctx_.get(), keys.keys.get());
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads it back for port().
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener_, connections);
    socklen_t len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serve_one();
    });
  }
  // Joins first, because the thread may still be using listener_; closing it earlier would pull
  // the socket from under accept.
  ~EchServer() {
    thread_.join();
    close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Handles one connection from accept to close. A failed handshake sends no reply but still uses
  // up one of the constructor's connections.
  void serve_one() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Tells whether the inner hello was decrypted. The client can read from this reply which
      // hello the server used.
      const std::string reply = SSL_ech_accepted(ssl) ? "ech-ok" : "ech-outer";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and
    // close(fd) is needed as well.
    SSL_free(ssl);
    close(fd);
  }

  ServerCtx ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The first connection offers a stale list and is rejected, but the server's current list comes
// back and the layer keeps it; the second connection through the same layer then succeeds.
TEST_F(TlsConnectInterop, EchServerRotatesAStaleConfiguration) {
  const Ech current = make_ech(9);
  const Ech stale = make_ech(2);
  // Two connections, one for the rejected attempt and one for the retry.
  EchServer server(current, 2);
  auto cfg = trusting();
  cfg.ech = stale.config_list;
  cfg.min_version = TlsVersion::Tls12;  // ECH still forces TLS 1.3
  auto layer = layer_of(cfg);
  // Created before the connections so that it captures their debug lines.
  test::LogCapture logs("vesk_transport=debug");

  auto first = connect(*layer, server.port());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().display().starts_with("tls handshake: boring TLS handshake (ECH rejected; retry_configs=" +
                                                  common::hex_lower(current.config_list) + "): "))
      << first.error().display();

  // Nothing is reconfigured in between, so success here can only come from the list stored after
  // the first failure.
  auto second = connect(*layer, server.port());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(logs.contains("ech_requested=true ech_accepted=true tls_version=TLSv1.3"));
  // Sixteen bytes leave room for the 6-byte "ech-ok" and the 9-byte "ech-outer", so a wrong answer
  // would show in full.
  std::vector<std::uint8_t> buf(16);
  const std::size_t n = run((*second)->read(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), "ech-ok");
}

// Same stale offer, but with certificate checks skipped. The server's identity is then unproven,
// so its retry list must be neither reported nor stored.
TEST_F(TlsConnectInterop, EchRetryConfigurationsNeedAVerifiedServer) {
  const Ech current = make_ech(9);
  const Ech stale = make_ech(2);
  EchServer server(current, 1);
  TlsConfig cfg(kFixtureHost);
  cfg.skip_cert_verify = true;
  cfg.ech = stale.config_list;
  auto layer = layer_of(cfg);
  auto first = connect(*layer, server.port());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display().find("retry_configs"), std::string::npos) << first.error().display();
  // Still the stale list: an unverified peer must not be able to replace the configuration.
  EXPECT_EQ((*get_boring_connector(*layer))->ech_list(), stale.config_list);
}

// A relay that takes the start of the ClientHello and resets the connection.
TEST_F(TlsConnectInterop, ResetMidHandshakeIsConnectionReset) {
  // Port 0 lets the kernel choose. The acceptor listens from here on, so the client can connect
  // before the relay coroutine accepts.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto relay = [&]() -> asio::awaitable<void> {
    tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
    std::uint8_t b[16];
    // Waiting for the first bytes places the reset after the client has begun its handshake.
    co_await conn.async_read_some(asio::buffer(b), asio::use_awaitable);
    // Linger with a zero timeout makes close send a reset instead of an orderly end of stream,
    // which the client would see as a different error.
    conn.set_option(asio::socket_base::linger(true, 0));
    conn.close();
  };
  auto layer = layer_of(trusting());
  auto result = run([&]() -> asio::awaitable<std::expected<common::BoxedStream, TransportError>> {
    using namespace asio::experimental::awaitable_operators;
    // Both sides share one thread, so they have to run together: the client waits for a reply
    // while the relay reads and resets. The relay returns nothing, so the combined result is that
    // of connect.
    co_return co_await (layer->connect(open_tcp(port)) && relay());
  }());
  ASSERT_FALSE(result);
  // ASSERT, because the next checks call io_error(), which belongs to this kind. The reset must
  // keep its I/O kind even though it happened inside the TLS handshake.
  ASSERT_EQ(result.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(result.error().io_error().kind(), common::IoErrorKind::ConnectionReset);
  EXPECT_TRUE(result.error().io_error().message().starts_with("boring TLS handshake: TLS handshake failed "))
      << result.error().io_error().message();
}

}  // namespace
}  // namespace vesk::transport
