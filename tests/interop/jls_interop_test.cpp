// JlsStream against openssl s_server -tls1_3 on 127.0.0.1, once per TLS 1.3
// cipher suite. A BoringSSL client runs the handshake over memory BIOs, fed
// one whole record at a time, and hands its application traffic secrets over
// through the key log; JlsStream then owns the connection, with any bytes
// read ahead as its prefix. It reads s_server's session tickets as
// post-handshake messages, exchanges lines both ways, answers the "k" and
// "K" commands (KeyUpdate without and with update_requested: s_server goes on
// decrypting only if the answer was sealed under the old keys) and ends with
// close_notify, which s_server reports.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/stream/byte_queue.hpp"
#include "common/stream/tcp_stream.hpp"
#include "support/async_test.hpp"
#include "support/hex_bytes.hpp"
#include "support/netns.hpp"
#include "support/stream_pipe.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/jls_stream.hpp"

namespace vesk::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 8448;
constexpr auto kJlsInteropPeerGuard = std::chrono::seconds(30);
// What the client reads from the socket at a time during the handshake.
constexpr std::size_t kReadChunk = 4096;

// The key log lines carry the secrets of the connection (NSS key log format).
struct Secrets {
  Bytes client;
  Bytes server;
};

void key_log(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<Secrets*>(SSL_get_app_data(ssl));
  const std::string_view l(line);
  const auto last_space = l.rfind(' ');
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) secrets->client = test::from_hex(l.substr(last_space + 1));
  if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) secrets->server = test::from_hex(l.substr(last_space + 1));
}

// The connection once the handshake is done, with what JlsStream needs.
struct Handshaken {
  int fd = -1;
  Tls13Suite suite = Tls13Suite::Aes128GcmSha256;
  Secrets secrets;
  Bytes read_ahead;
};

// record_len: the size of the whole record at the front of `bytes`, or 0
// while its header is incomplete.
std::size_t record_len(const Bytes& bytes) {
  if (bytes.size() < 5) return 0;
  return 5 + ((std::size_t{bytes[3]} << 8) | bytes[4]);
}

// handshake connects to s_server and runs a BoringSSL client handshake,
// moving bytes between the socket and the client's memory BIOs; incoming
// records are handed over one whole record at a time.
Handshaken handshake() {
  const auto& fx = test::TlsFixtures::get();
  Handshaken out;
  out.fd = test::connect_loopback(kPort);
  EXPECT_GE(out.fd, 0);
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  EXPECT_TRUE(SSL_CTX_load_verify_locations(ctx.get(), fx.path("ca.pem").c_str(), nullptr));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_keylog_callback(ctx.get(), key_log);
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_app_data(ssl.get(), &out.secrets);
  SSL_set_tlsext_host_name(ssl.get(), test::kFixtureHost);
  X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl.get()), test::kFixtureHost, std::strlen(test::kFixtureHost));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_connect_state(ssl.get());

  Bytes in;
  for (;;) {
    const int r = SSL_do_handshake(ssl.get());
    const std::uint8_t* pending = nullptr;
    std::size_t pending_len = 0;
    BIO_mem_contents(wbio, &pending, &pending_len);
    if (pending_len > 0) {
      EXPECT_EQ(send(out.fd, pending, pending_len, MSG_NOSIGNAL), static_cast<ssize_t>(pending_len));
      BIO_reset(wbio);
    }
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (err != SSL_ERROR_WANT_READ) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      ADD_FAILURE() << "handshake failed: " << err << " " << text << " verify "
                    << X509_verify_cert_error_string(SSL_get_verify_result(ssl.get()));
      return out;
    }
    while (record_len(in) == 0 || in.size() < record_len(in)) {
      std::uint8_t chunk[kReadChunk];
      const ssize_t n = recv(out.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ADD_FAILURE() << "s_server closed during the handshake";
        return out;
      }
      in.insert(in.end(), chunk, chunk + n);
    }
    const std::size_t len = record_len(in);
    EXPECT_EQ(BIO_write(rbio, in.data(), static_cast<int>(len)), static_cast<int>(len));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
  }
  out.read_ahead = std::move(in);
  out.suite = static_cast<Tls13Suite>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl.get())));
  return out;
}

struct Suite {
  const char* name;
  Tls13Suite suite;
};

// s_server runs in a network namespace of the test thread, so the fixed port is free.
class JlsInterop : public test::AsyncTest, public ::testing::WithParamInterface<Suite> {
 protected:
  test::ThreadNetns netns;

  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }

  // read_line reads through the next newline and returns the line without it.
  std::string read_line(JlsStream& s) {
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

  void write_line(JlsStream& s, const std::string& line) {
    const std::string text = line + "\n";
    run(test::write_all(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }

  std::string lines_;
};

TEST_P(JlsInterop, RecordsKeyUpdatesAndCloseNotify) {
  const auto& fx = test::TlsFixtures::get();
  // Line-buffered, so that s_server's report of each command shows at once.
  test::ChildProcess server(
      {"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(kPort), "-tls1_3", "-ciphersuites",
       GetParam().name, "-num_tickets", "2", "-cert", fx.path("leaf.pem").string(), "-cert_chain",
       fx.path("inter.pem").string(), "-key", fx.path("leaf.key").string(), "-naccept", "1"},
      test::ChildProcess::Input::Pipe);
  ASSERT_TRUE(server.wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }, kJlsInteropPeerGuard))
      << server.output();

  Handshaken hs = handshake();
  ASSERT_EQ(hs.suite, GetParam().suite);
  ASSERT_EQ(hs.secrets.client.size(), tls13_hash_len(hs.suite));
  ASSERT_EQ(hs.secrets.server.size(), tls13_hash_len(hs.suite));
  tcp::socket sock(io_);
  sock.assign(tcp::v4(), hs.fd);
  JlsStream jls(std::make_unique<common::TcpStream>(std::move(sock)), tls13_traffic_keys(hs.suite, hs.secrets.server),
                tls13_traffic_keys(hs.suite, hs.secrets.client), common::ByteQueue(hs.read_ahead));
  auto wait = [&](std::string_view want) {
    return server.wait_for_line([&](std::string_view l) { return l == want; }, kJlsInteropPeerGuard).has_value();
  };

  // Both ways; the session tickets come before the first line.
  write_line(jls, "hello from vesk");
  ASSERT_TRUE(wait("hello from vesk")) << server.output();
  ASSERT_TRUE(server.write_input("hello from s_server\n"));
  EXPECT_EQ(read_line(jls), "hello from s_server");

  // KeyUpdate, update_not_requested: only the read keys change.
  ASSERT_TRUE(server.write_input("k\n"));
  ASSERT_TRUE(wait("SSL_do_handshake -> 1")) << server.output();
  ASSERT_TRUE(server.write_input("after k\n"));
  EXPECT_EQ(read_line(jls), "after k");
  write_line(jls, "reply after k");
  ASSERT_TRUE(wait("reply after k")) << server.output();

  // KeyUpdate, update_requested: the answer goes out under the old write
  // keys, and what follows under the new ones.
  ASSERT_TRUE(server.write_input("K\n"));
  ASSERT_TRUE(wait("SSL_do_handshake -> 1")) << server.output();
  ASSERT_TRUE(server.write_input("after K\n"));
  EXPECT_EQ(read_line(jls), "after K");
  write_line(jls, "reply after K");
  ASSERT_TRUE(wait("reply after K")) << server.output();

  // close_notify: s_server reads the end of the stream ("DONE") and closes.
  run(jls.shutdown());
  ASSERT_TRUE(wait("DONE")) << server.output();
  EXPECT_EQ(read_line(jls), "<end of stream: >");
}

INSTANTIATE_TEST_SUITE_P(Suites, JlsInterop,
                         ::testing::Values(Suite{"TLS_AES_128_GCM_SHA256", Tls13Suite::Aes128GcmSha256},
                                           Suite{"TLS_AES_256_GCM_SHA384", Tls13Suite::Aes256GcmSha384},
                                           Suite{"TLS_CHACHA20_POLY1305_SHA256",
                                                 Tls13Suite::Chacha20Poly1305Sha256}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::transport
