// tls13_client_handshake against openssl s_server -tls1_3 and nginx on
// 127.0.0.1: each cipher suite, each of our key shares picked by the server,
// RSA, ECDSA P-256 and P-384 and Ed25519 leaves under the fixture CA and
// intermediate, a server that asks for a client certificate (-verify 1),
// pins, additional roots, a wrong verification name and skip. s_server's key
// log gives both application traffic secrets to compare with ours; after
// each handshake JlsStream carries lines both ways over the keys and the
// leftover bytes of the result.
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/bytes/hex.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/jls_stream.hpp"
#include "transport/tls13_handshake.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// One fixed port serves each s_server in turn: a server takes a single connection, and full_round
// or the failing policy case is done with it before the next one binds.
constexpr std::uint16_t kTls13HandshakeInteropPort = 8453;
// Upper limit for waiting on a peer, not a delay; a wait ends as soon as the expected line or port
// appears.
constexpr auto kTls13HandshakeInteropPeerGuard = std::chrono::seconds(30);

// ServerSetup: how s_server runs.
struct ServerSetup {
  std::string ciphersuite = "TLS_AES_128_GCM_SHA256";
  std::string groups = "X25519";
  // start_server appends ".pem" and ".key", so "leaf_rsa" selects leaf_rsa.pem and leaf_rsa.key.
  std::string leaf = "leaf";  // fixture base name
  bool request_certificate = false;
};

// ClientSetup: what differs from the default client (trusting the fixture CA, name vesk.test).
struct ClientSetup {
  std::function<void(Tls13ClientParams&)> change;
};

// Builds the parameters anew on each call, because a handshake consumes them and its key shares
// must be fresh. A failed key share throws, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
Tls13ClientParams default_params() {
  Tls13ClientParams p;
  p.server_name = test::kFixtureHost;
  // Set apart from server_name so that a test can change the name checked against the certificate
  // while the name sent to the server stays the same.
  p.verify_host = test::kFixtureHost;
  p.policy.additional_roots = {test::TlsFixtures::get().read("ca.der")};
  // Fixed bytes keep the hello repeatable except for its key shares. The key log repeats the
  // client random on its lines, so with this constant it cannot tell two connections apart.
  p.client_random.fill(0x21);
  p.session_id.fill(0x5a);
  // Offering all three leaves the choice to the server, whose -ciphersuites option then decides
  // what full_round expects.
  p.suites = {0x1301, 0x1302, 0x1303};
  p.alpn = {"http/1.1"};
  // A share for each group lets a server limited to any one of them answer at once, without asking
  // for a second hello.
  for (const std::uint16_t g : {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1}) {
    auto share = tls13_new_key_share(g);
    if (!share) throw std::runtime_error(share.error().display());
    p.key_shares.push_back(std::move(*share));
  }
  return p;
}

// The pin is the SHA-256 of the whole DER certificate, not of its public key alone, so the fixture
// must be a .der file.
CertPin pin_of(const std::string& fixture) {
  const std::string der = test::TlsFixtures::get().read(fixture);
  CertPin pin;
  SHA256(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), pin.data());
  return pin;
}

// key_log_secret: the hex secret of `label` in an NSS key log, or empty.
std::string key_log_secret(const std::filesystem::path& file, std::string_view label) {
  std::ifstream in(file);
  std::string line;
  // A line reads label, client random, secret, separated by spaces. For the 23 characters of
  // CLIENT_TRAFFIC_SECRET_0, line[23] must be a space, which rules out longer labels with the same
  // start; the size test keeps that index in range. The text after the last space is the secret,
  // and the first matching line wins.
  while (std::getline(in, line))
    if (line.starts_with(label) && line.size() > label.size() && line[label.size()] == ' ')
      return line.substr(line.rfind(' ') + 1);
  // Also reached when the file cannot be opened; the comparison in full_round then fails against
  // the real secret.
  return {};
}

using Outcome = std::expected<Tls13HandshakeResult, common::TransportError>;

// co_spawn needs a result that can be made empty; a handshake result cannot.
asio::awaitable<std::optional<Outcome>> optional_of(asio::awaitable<Outcome> op) { co_return co_await std::move(op); }

// Fixture whose helpers form one path: start_server, connect, jls_over, exchange. full_round runs
// them in that order and then compares secrets; tests that expect a failure stop after connect.
class Tls13HandshakeInterop : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  test::TempDir dir{"vesk-tls13-interop"};

  // Loopback is down in a new network namespace, and netns is already built when SetUp runs.
  // Without this command neither the servers nor the client could use 127.0.0.1.
  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }

  // Returns once s_server is listening. The caller has to hold the returned process for as long as
  // it needs the peer; a failed wait is recorded but still returns the process.
  std::unique_ptr<test::ChildProcess> start_server(const ServerSetup& s) {
    const auto& fx = test::TlsFixtures::get();
    // key_log_secret takes the first match, so lines from an earlier server in the same test would
    // hide the new ones.
    std::filesystem::remove(key_log());  // s_server appends to it
    // stdbuf -oL makes s_server flush every line; into a pipe its output would otherwise sit in a
    // buffer and the waits for ACCEPT and DONE would time out. -cert_chain sends the intermediate,
    // which the client needs to reach the CA.
    std::vector<std::string> argv = {"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(kTls13HandshakeInteropPort),
                                     "-tls1_3", "-ciphersuites", s.ciphersuite, "-groups", s.groups, "-cert",
                                     fx.path(s.leaf + ".pem").string(), "-cert_chain", fx.path("inter.pem").string(),
                                     "-key", fx.path(s.leaf + ".key").string(), "-keylogfile", key_log().string(),
                                     "-naccept", "1"};
    // Lower-case -verify asks for a certificate but tolerates none, so the handshake can still
    // complete.
    if (s.request_certificate) argv.insert(argv.end(), {"-verify", "1"});
    // The input pipe is what exchange writes to: s_server sends its standard input to the client.
    auto server = std::make_unique<test::ChildProcess>(argv, test::ChildProcess::Input::Pipe);
    EXPECT_TRUE(server->wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }, kTls13HandshakeInteropPeerGuard))
        << server->output();
    return server;
  }

  std::filesystem::path key_log() const { return dir.path() / "keys.log"; }

  // Opens the TCP connection synchronously, where a failure throws; handshake failures come back
  // as the error value. The socket moves into the handshake, and on success the result hands the
  // stream back.
  std::expected<Tls13HandshakeResult, common::TransportError> connect(std::uint16_t port, Tls13ClientParams params) {
    tcp::socket sock(io_);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    auto op = tls13_client_handshake(std::make_unique<common::TcpStream>(std::move(sock)), std::move(params));
    return std::move(*run(optional_of(std::move(op))));
  }

  // Takes the stream and both key sets out of r, so anything needed from the keys must be copied
  // before the call. The server's keys open what the client receives, the client's keys seal what
  // it sends.
  static std::unique_ptr<JlsStream> jls_over(Tls13HandshakeResult& r) {
    auto stream = std::make_unique<JlsStream>(std::move(r.stream), std::move(r.server_keys), std::move(r.client_keys));
    if (!r.leftover.empty()) {
      // These bytes arrived before anything still in the socket, so they have to be processed
      // before the first read from the stream.
      auto processed = jls_process_record(*stream, 22, r.leftover);
      EXPECT_TRUE(processed) << processed.error().display();
    }
    return stream;
  }

  // Serves from lines_ first and reads more when it holds no newline. If a read brings "hello from
  // s_server\nab", the newline is at 19, the first 19 characters are returned, 20 are erased and
  // "ab" waits for the next call. End of stream yields a marker with the partial text, which shows
  // up in the failed comparison.
  std::string read_line(common::ProxyStream& s) {
    for (;;) {
      if (const auto nl = lines_.find('\n'); nl != std::string::npos) {
        std::string line = lines_.substr(0, nl);
        lines_.erase(0, nl + 1);
        return line;
      }
      char buf[1024];
      const std::size_t n = run(s.read(asio::buffer(buf)));
      if (n == 0) return "<end of stream: " + lines_ + ">";
      lines_.append(buf, n);
    }
  }

  // exchange: a line each way through s_server, then close_notify.
  void exchange(JlsStream& s, test::ChildProcess& server) {
    // The client speaks first, and its line must show up in the server's output before the reply
    // is sent, so a failure points to one direction. A failed ASSERT leaves this method only;
    // full_round still compares the secrets.
    const std::string hello = "hello from vesk\n";
    run(test::write_all(s, {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
    ASSERT_TRUE(server.wait_for_line([](std::string_view l) { return l == "hello from vesk"; }, kTls13HandshakeInteropPeerGuard))
        << server.output();
    ASSERT_TRUE(server.write_input("hello from s_server\n"));
    EXPECT_EQ(read_line(s), "hello from s_server");
    run(s.shutdown());
    EXPECT_TRUE(server.wait_for_line([](std::string_view l) { return l == "DONE"; }, kTls13HandshakeInteropPeerGuard)) << server.output();
  }

  // The default argument is evaluated per call, so rounds in a loop do not share key shares.
  void full_round(const ServerSetup& setup, Tls13Suite want_suite, Tls13ClientParams params = default_params()) {
    auto server = start_server(setup);
    auto result = connect(kTls13HandshakeInteropPort, std::move(params));
    ASSERT_TRUE(result) << result.error().display() << "\n" << server->output();
    EXPECT_EQ(result->suite, want_suite);
    // Both secrets are copied as hex here because jls_over moves the keys out of the result.
    const std::string client_secret = common::hex_lower(result->client_keys.secret());
    const std::string server_secret = common::hex_lower(result->server_keys.secret());
    auto stream = jls_over(*result);
    exchange(*stream, *server);
    // s_server has used both secrets by now, so its key log holds them.
    EXPECT_EQ(key_log_secret(key_log(), "CLIENT_TRAFFIC_SECRET_0"), client_secret);
    EXPECT_EQ(key_log_secret(key_log(), "SERVER_TRAFFIC_SECRET_0"), server_secret);
  }

  // Bytes received after the last line that read_line returned.
  std::string lines_;
};

TEST_F(Tls13HandshakeInterop, EachSuite) {
  const std::pair<const char*, Tls13Suite> suites[] = {
      {"TLS_AES_128_GCM_SHA256", Tls13Suite::Aes128GcmSha256},
      {"TLS_AES_256_GCM_SHA384", Tls13Suite::Aes256GcmSha384},
      {"TLS_CHACHA20_POLY1305_SHA256", Tls13Suite::Chacha20Poly1305Sha256}};
  for (const auto& [name, suite] : suites) {
    SCOPED_TRACE(name);
    full_round({.ciphersuite = name}, suite);
  }
}

TEST_F(Tls13HandshakeInterop, EachGroupAndLeafKind) {
  // Each server accepts one group, so it must use the matching share among the client's three.
  for (const char* groups : {"X25519", "P-256", "P-384"}) {
    SCOPED_TRACE(groups);
    full_round({.groups = groups}, Tls13Suite::Aes128GcmSha256);
  }
  // The group stays at its default here; the leaf's key type, and with it the server's signature,
  // is what varies.
  for (const char* leaf : {"leaf_rsa", "leaf_p384", "leaf_ed25519"}) {
    SCOPED_TRACE(leaf);
    full_round({.leaf = leaf}, Tls13Suite::Aes128GcmSha256);
  }
}

TEST_F(Tls13HandshakeInterop, EmptyCertificateForACertificateRequest) {
  // The client has no certificate configured, so a completed exchange shows that the server
  // accepted its empty answer.
  full_round({.request_certificate = true}, Tls13Suite::Aes128GcmSha256);
}

TEST_F(Tls13HandshakeInterop, CertificatePolicies) {
  struct Case {
    const char* name;
    std::function<void(Tls13ClientParams&)> change;
    // A prefix is enough, as the text after it gives the detailed reason.
    const char* error_prefix;  // nullptr: completes
  };
  // The passing cases clear the roots to show that the pin or skip alone carries the decision; the
  // last case clears them with neither and fails. An intermediate pin still checks the name, under
  // its own error text.
  const Case cases[] = {
      {"leaf pin, no roots", [](auto& p) { p.policy.additional_roots.clear(); p.policy.cert_pin = pin_of("leaf.der"); },
       nullptr},
      {"intermediate pin, no roots",
       [](auto& p) { p.policy.additional_roots.clear(); p.policy.cert_pin = pin_of("inter.der"); }, nullptr},
      {"skip, no roots", [](auto& p) { p.policy.additional_roots.clear(); p.policy.skip_cert_verify = true; }, nullptr},
      {"wrong verify name", [](auto& p) { p.verify_host = "other.test"; },
       "tls13: certificate verification failed: "},
      {"intermediate pin, wrong verify name",
       [](auto& p) { p.verify_host = "other.test"; p.policy.cert_pin = pin_of("inter.der"); },
       "tls13: pinned CA did not verify the chain: "},
      {"no roots", [](auto& p) { p.policy.additional_roots.clear(); }, "tls13: certificate verification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parameters keep one case's change from reaching the next.
    auto params = default_params();
    c.change(params);
    if (c.error_prefix == nullptr) {
      full_round({}, Tls13Suite::Aes128GcmSha256, std::move(params));
      continue;
    }
    auto server = start_server({});
    auto result = connect(kTls13HandshakeInteropPort, std::move(params));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(c.error_prefix)) << result.error().text();
    // No exchange ends this server, so it is stopped before the next case needs the port.
    server->stop();
  }
}

TEST_F(Tls13HandshakeInterop, Nginx) {
  const auto& fx = test::TlsFixtures::get();
  constexpr std::uint16_t kNginxPort = 8454;
  std::filesystem::create_directories(dir.path() / "www");
  std::ofstream(dir.path() / "www" / "index.html") << "hello from nginx\n";
  // nginx takes the leaf and intermediate from one file, hence leaf_chain.pem; the client trusts
  // the CA alone and needs the intermediate sent.
  test::write_nginx_conf(dir.path(),
                         "  server {\n    listen 127.0.0.1:" + std::to_string(kNginxPort) + " ssl;\n" +
                             "    ssl_protocols TLSv1.3;\n" +
                             "    ssl_certificate " + fx.path("leaf_chain.pem").string() + ";\n" +
                             "    ssl_certificate_key " + fx.path("leaf.key").string() + ";\n" +
                             "    root " + (dir.path() / "www").string() + ";\n  }");
  test::ChildProcess nginx(test::nginx_argv(dir.path()));
  ASSERT_TRUE(test::wait_for_tcp_port(kNginxPort, kTls13HandshakeInteropPeerGuard)) << nginx.output();
  auto result = connect(kNginxPort, default_params());
  ASSERT_TRUE(result) << result.error().display() << "\n" << nginx.output();
  auto stream = jls_over(*result);
  // "Connection: close" makes nginx end the stream after the response, which is what lets
  // read_to_end return.
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: vesk.test\r\nConnection: close\r\n\r\n";
  run(test::write_all(*stream, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  const auto response = run(test::read_to_end(*stream));
  const std::string text(response.begin(), response.end());
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  // The body must follow the blank line directly and end the stream, so a chunked response or
  // stray bytes would fail.
  EXPECT_TRUE(text.ends_with("\r\n\r\nhello from nginx\n")) << text;
}

}  // namespace
}  // namespace vesk::transport
