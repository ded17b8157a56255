// The TLS contexts of the library backend against real peers on 127.0.0.1:
// nginx (trust store, pins, ALPN), openssl s_server (client certificate), and
// a raw listener that records each browser profile's ClientHello. The
// per-connection handshake is driven here by test code over a blocking socket.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/bytes/byte_reader.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/boring_connector.hpp"
#include "transport/browser_profile.hpp"
#include "transport/pinned_chain.hpp"

namespace vesk::transport {
namespace {

namespace fs = std::filesystem;
using test::TlsFixtures;

// Upper bound on waiting for a peer's port to accept connections. It is a limit, not a delay, so a
// quick peer costs little time.
constexpr auto kTlsInteropPeerGuard = std::chrono::seconds(30);
constexpr std::uint16_t kTlsInteropNginxPort = 8443;
constexpr std::uint16_t kTlsInteropSServerPort = 8444;

// Returns void because gtest's ASSERT macros need a void function. A timeout prints the peer's own
// output, which usually holds the reason, such as a rejected config.
void wait_for_port(std::uint16_t port, const test::ChildProcess& peer) {
  ASSERT_TRUE(test::wait_for_tcp_port(port, kTlsInteropPeerGuard)) << "peer did not start: " << peer.output();
}

// Outcome of one handshake, copied out so that it outlives the SSL object it came from. A failed
// handshake leaves ok false, and verify_result then tells a chain problem from other causes.
struct Handshake {
  bool ok = false;
  std::string alpn;
  long verify_result = X509_V_OK;
};

// handshake runs a client handshake from `ctx`, with the name checks the
// connect path applies: a pin replaces chain and name verification; else the
// certificate must match `name` (no partial wildcards).
Handshake tls_interop_handshake(const TlsContextRef& ctx, std::uint16_t port, const std::string& name,
                    const std::optional<CertPin>& pin = std::nullopt) {
  Handshake out;
  const int fd = test::connect_loopback(port);
  EXPECT_GE(fd, 0);
  // Name and pin settings go on this SSL object and not on the shared context, so one context can
  // serve several handshakes with different names.
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  // The name is sent as SNI in both branches below, also when a pin decides whether the
  // certificate is accepted.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  if (pin) {
    EXPECT_TRUE(install_pinned_chain_check(ssl, *pin, name));
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  // The error queue belongs to the thread, not to the connection. Clearing it before and after
  // keeps a refused handshake from leaving entries that a later call on this thread would pick up.
  ERR_clear_error();
  // The socket is blocking, so this one call runs the handshake to its end. Any result other than
  // 1 counts as a failure.
  out.ok = SSL_connect(ssl) == 1;
  out.verify_result = SSL_get_verify_result(ssl);
  // The returned pointer refers to memory owned by the SSL object, so the protocol has to be
  // copied before SSL_free. With no protocol negotiated the length is 0 and alpn stays empty.
  const std::uint8_t* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  // Sends close_notify without waiting for the peer's answer. It is skipped after a failed
  // handshake, where there is no session to close.
  if (out.ok) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // has to be closed here.
  close(fd);
  return out;
}

// The pin is the SHA-256 of the whole DER certificate, not of its public key. A reissued
// certificate with the same key therefore has a different pin.
CertPin tls_interop_pin_of(const std::string& der) {
  CertPin pin;
  SHA256(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), pin.data());
  return pin;
}

// Builds a new context on each call, so it reflects the config as it stands at that moment. A
// build error is reported with its own text.
TlsContextRef context(const TlsConfig& cfg) {
  auto ctx = build_boring_connector(cfg);
  EXPECT_TRUE(ctx) << ctx.error().display();
  return *ctx;
}

// Peers run in a network namespace of the test thread, so fixed ports are free.
class TlsPeers : public ::testing::Test {
 protected:
  // A member, so the namespace exists before SetUp runs and before a test body starts a peer.
  test::ThreadNetns netns;
  fs::path dir;

  void SetUp() override {
    // Loopback is down in a new network namespace. Until it is up, neither the peers nor the
    // client can use 127.0.0.1.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("vesk-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  // Runs after the locals of the test body are destroyed, so the nginx process object is gone
  // before its directory is removed.
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(TlsPeers, NginxTrustStorePinsAndAlpn) {
  const auto& fx = TlsFixtures::get();
  test::write_nginx_conf(dir,
                         "  server {\n    listen 127.0.0.1:" + std::to_string(kTlsInteropNginxPort) + " ssl http2;\n" +
                             "    ssl_certificate " + fx.path("leaf_chain.pem").string() + ";\n" +
                             "    ssl_certificate_key " + fx.path("leaf.key").string() + ";\n" +
                             "    location / { return 200 \"vesk-ok\"; }\n  }",
                         "info");
  test::ChildProcess nginx(test::nginx_argv(dir));
  wait_for_port(kTlsInteropNginxPort, nginx);

  // Both protocols are offered with h2 first. The server block enables http2, which is why the
  // trusted handshake below expects h2.
  TlsConfig plain(test::kFixtureHost);
  plain.alpn = {"h2", "http/1.1"};
  // The test root is not among the built-in ones.
  const Handshake untrusted = tls_interop_handshake(context(plain), kTlsInteropNginxPort, test::kFixtureHost);
  EXPECT_FALSE(untrusted.ok);
  // Checking the code, not just the failure, shows that the missing root caused the refusal and
  // not a wrong name.
  EXPECT_EQ(untrusted.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // A copy, so that plain stays without the test root. The pin checks further down depend on that.
  TlsConfig rooted = plain;
  rooted.additional_roots = {fx.read("ca.der")};
  const Handshake trusted = tls_interop_handshake(context(rooted), kTlsInteropNginxPort, test::kFixtureHost);
  EXPECT_TRUE(trusted.ok);
  EXPECT_EQ(trusted.alpn, "h2");
  // The chain is trusted here, so the name is the one thing left that can fail.
  EXPECT_FALSE(tls_interop_handshake(context(rooted), kTlsInteropNginxPort, "other.test").ok);

  TlsConfig skip = plain;
  skip.skip_cert_verify = true;
  // Neither the missing root nor the wrong name matters now, although tls_interop_handshake still
  // sets the expected host name on the connection.
  EXPECT_TRUE(tls_interop_handshake(context(skip), kTlsInteropNginxPort, "other.test").ok);

  // Pins replace the trust store: the plain context has no test root.
  EXPECT_TRUE(tls_interop_handshake(context(plain), kTlsInteropNginxPort, "any.name", tls_interop_pin_of(fx.read("leaf.der"))).ok);
  // A pin on the intermediate accepts a leaf below it, but the name still counts: the fixture host
  // passes and other.test on the next line fails. The leaf pin above passed with a name that does
  // not match.
  EXPECT_TRUE(tls_interop_handshake(context(plain), kTlsInteropNginxPort, test::kFixtureHost, tls_interop_pin_of(fx.read("inter.der"))).ok);
  EXPECT_FALSE(tls_interop_handshake(context(plain), kTlsInteropNginxPort, "other.test", tls_interop_pin_of(fx.read("inter.der"))).ok);
  // Alert 42 is bad_certificate in TLS. Finding it in nginx's log shows that a refusal was sent to
  // the peer as an alert. nginx logs such handshake failures at info level, so the config above
  // must keep that level.
  EXPECT_TRUE(nginx.wait_for_line(
      [](std::string_view l) { return l.find("SSL alert number 42") != std::string_view::npos; }))
      << nginx.output();
}

TEST_F(TlsPeers, SServerSeesTheFirstClientCertificate) {
  const auto& fx = TlsFixtures::get();
  // -Verify makes the client certificate mandatory, and -verify_return_error turns a failed check
  // into a failed handshake. Without the second option s_server would go on after a verification
  // error.
  test::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(kTlsInteropSServerPort),
                             "-cert", fx.path("leaf.pem").string(), "-cert_chain", fx.path("inter.pem").string(),
                             "-key", fx.path("leaf.key").string(), "-www",
                             "-CAfile", fx.path("ca.pem").string(), "-Verify", "1", "-verify_return_error"});
  // s_server prints ACCEPT once it is listening, so no probe connection is needed to learn that it
  // is ready.
  ASSERT_TRUE(server.wait_for_line([](std::string_view l) { return l.starts_with("ACCEPT"); }))
      << server.output();

  TlsConfig cfg(test::kFixtureHost);
  cfg.additional_roots = {fx.read("ca.der")};
  cfg.client_cert = ClientCert{fx.read("client_two.pem"), fx.read("client.key")};
  // Under TLS 1.3 the client can finish before the server has checked its certificate. Success
  // here is therefore not enough, and the server's output is examined as well.
  EXPECT_TRUE(tls_interop_handshake(context(cfg), kTlsInteropSServerPort, test::kFixtureHost).ok);
  // s_server reports the verified client chain, leaf at depth 0.
  EXPECT_TRUE(server.wait_for_line(
      [](std::string_view l) { return l.find("depth=0 CN = Vesk Test Client") != std::string_view::npos; }))
      << server.output();
}

// ---- ClientHello capture ----

struct ClientHello {
  // The lists keep wire order and still contain GREASE values. Callers filter those out where they
  // compare with a fixed list.
  std::vector<std::uint16_t> ciphers;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> sigalgs;
  std::string alpn;  // the extension's protocol list in wire form
};

// GREASE values have two equal bytes that each end in the nibble a. 0x1a1a passes both tests;
// 0x1a2a passes the mask but fails because 0x1a differs from 0x2a.
bool is_grease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Takes the reader by value, so the caller's position does not move. Reading stops at the first
// failed read_u16, and an empty list gives an empty vector.
std::vector<std::uint16_t> u16_list(common::ByteReader r) {
  std::vector<std::uint16_t> out;
  std::uint16_t v;
  while (r.read_u16(v)) out.push_back(v);
  return out;
}

// parse_hello reads one TLS record holding a whole ClientHello.
std::optional<ClientHello> parse_hello(const std::string& record) {
  common::ByteReader r(record);
  std::uint8_t type, hs_type;
  std::uint16_t version;
  common::ByteReader body, hello, session, suites, compression, exts;
  // Record header: type 22 (handshake), a two-byte version, then a two-byte length that bounds
  // body.
  if (!r.read_u8(type) || !r.read_u16(version) || !r.read_u16_prefixed(body) || type != 22)
    return std::nullopt;
  // Handshake header: type 1 is ClientHello, followed by a three-byte length.
  if (!body.read_u8(hs_type) || !body.read_u24_prefixed(hello) || hs_type != 1) return std::nullopt;
  // The 2 + 32 skipped bytes are the legacy version and the random. The session id, suites and
  // compression methods must be read in this order to reach the extensions, even though two of
  // them are not used.
  if (!hello.skip(2 + 32) || !hello.read_u8_prefixed(session) || !hello.read_u16_prefixed(suites) ||
      !hello.read_u8_prefixed(compression) || !hello.read_u16_prefixed(exts))
    return std::nullopt;
  // The result holds copies, so the record may be a temporary of the caller.
  ClientHello out;
  out.ciphers = u16_list(suites);
  while (!exts.empty()) {
    std::uint16_t ext_type;
    common::ByteReader data, inner;
    if (!exts.read_u16(ext_type) || !exts.read_u16_prefixed(data)) return std::nullopt;
    // Recorded before the body is looked at, so unknown and GREASE extensions keep their place in
    // the order.
    out.extensions.push_back(ext_type);
    // Types 10, 13 and 16 are supported_groups, signature_algorithms and ALPN. The first two wrap
    // their list in a second length prefix, which is removed here; ALPN is stored with its prefix.
    if (ext_type == 10 && data.read_u16_prefixed(inner)) out.groups = u16_list(inner);
    if (ext_type == 13 && data.read_u16_prefixed(inner)) out.sigalgs = u16_list(inner);
    if (ext_type == 16) {
      auto rest = data.take_rest();
      out.alpn.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
    }
  }
  return out;
}

// capture_hello makes one connection from `ctx` to a raw listener on
// 127.0.0.1:port (0: any free port) and returns the first record the client sent.
std::string capture_hello(const TlsContextRef& ctx, std::uint16_t port = 0) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening starts before the client thread does, so its connect is queued by the kernel even if
  // accept has not been reached yet.
  EXPECT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  // With port 0 the kernel picked the port, and the client has to be told which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread client([&ctx, port = ntohs(sa.sin_port)] { tls_interop_handshake(ctx, port, "hello.test"); });
  const int conn = ::accept(listener, nullptr, nullptr);
  std::string record;
  // Five bytes make up the record header. Once they are in, the length in bytes 3 and 4 is added:
  // 0x02 0x00 gives 5 + 512 = 517.
  std::size_t need = 5;
  char buf[4096];
  while (record.size() < need) {
    // Never asks for more than is still missing, so nothing past the first record is taken. If the
    // client closes early, the partial record is returned.
    const ssize_t n = read(conn, buf, std::min(sizeof buf, need - record.size()));
    if (n <= 0) break;
    record.append(buf, static_cast<std::size_t>(n));
    if (need == 5 && record.size() == 5)
      need += (static_cast<std::uint8_t>(record[3]) << 8) | static_cast<std::uint8_t>(record[4]);
  }
  // Must come before the join. The listener never answers the hello, so the client sits in
  // SSL_connect until this close ends its connection. The join in turn keeps the captured ctx
  // reference valid for the thread's lifetime.
  close(conn);
  client.join();
  close(listener);
  return record;
}

// GREASE values are picked at random by the client, so they cannot be part of a fixed expected
// list. The order of the remaining values is kept.
std::vector<std::uint16_t> without_grease(const std::vector<std::uint16_t>& v) {
  std::vector<std::uint16_t> out;
  std::copy_if(v.begin(), v.end(), std::back_inserter(out), [](std::uint16_t x) { return !is_grease(x); });
  return out;
}

// Turns a colon-separated list into ids in the same order: "X25519:P-256" gives 0x001d, 0x0017. An
// unknown name fails the test and is left out of the result.
std::vector<std::uint16_t> split_map(std::string_view list, const std::map<std::string, std::uint16_t>& ids) {
  std::vector<std::uint16_t> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string name(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    auto it = ids.find(name);
    EXPECT_NE(it, ids.end()) << name;
    if (it != ids.end()) out.push_back(it->second);
  }
  return out;
}

// Code points from the TLS registries for the names used in profiles. A profile that gains a
// cipher, group or signature algorithm needs an entry in the matching table, or split_map reports
// the name.
const std::map<std::string, std::uint16_t> kCipherIds = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b}, {"ECDHE-RSA-AES128-GCM-SHA256", 0xc02f},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c}, {"ECDHE-RSA-AES256-GCM-SHA384", 0xc030},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9}, {"ECDHE-RSA-CHACHA20-POLY1305", 0xcca8},
    {"ECDHE-ECDSA-AES128-SHA", 0xc009},        {"ECDHE-ECDSA-AES256-SHA", 0xc00a},
    {"ECDHE-RSA-AES128-SHA", 0xc013},          {"ECDHE-RSA-AES256-SHA", 0xc014},
    {"AES128-GCM-SHA256", 0x009c},             {"AES256-GCM-SHA384", 0x009d},
    {"AES128-SHA", 0x002f},                    {"AES256-SHA", 0x0035},
    {"DES-CBC3-SHA", 0x000a},                  {"ECDHE-ECDSA-3DES-EDE-CBC-SHA", 0xc008},
    {"ECDHE-RSA-3DES-EDE-CBC-SHA", 0xc012},
};
const std::map<std::string, std::uint16_t> kGroupIds = {
    {"X25519", 0x001d}, {"P-256", 0x0017}, {"P-384", 0x0018}, {"P-521", 0x0019}};
const std::map<std::string, std::uint16_t> kSigalgIds = {
    {"ecdsa_secp256r1_sha256", 0x0403}, {"ecdsa_secp384r1_sha384", 0x0503},
    {"ecdsa_secp521r1_sha512", 0x0603}, {"rsa_pss_rsae_sha256", 0x0804},
    {"rsa_pss_rsae_sha384", 0x0805},    {"rsa_pss_rsae_sha512", 0x0806},
    {"rsa_pkcs1_sha256", 0x0401},       {"rsa_pkcs1_sha384", 0x0501},
    {"rsa_pkcs1_sha512", 0x0601},       {"rsa_pkcs1_sha1", 0x0201},
};

TEST(TlsClientHello, EachProfileShapesItsHello) {
  // Connections per profile: enough that a permuting profile shows two orders.
  constexpr int kConnections = 4;
  for (const char* name : {"chrome", "firefox", "safari", "android", "edge"}) {
    SCOPED_TRACE(name);
    const BrowserProfile& profile = *fingerprint_profile(name);
    TlsConfig cfg("hello.test");
    cfg.fingerprint = name;
    cfg.alpn = {"h2", "http/1.1"};
    // One context serves all connections of a profile, so differing extension orders must arise
    // per connection and not from building the context again.
    const TlsContextRef ctx = context(cfg);

    // The TLS 1.2 order as written, less the suites this library does not have.
    std::vector<std::uint16_t> want_ciphers;
    // SSL_get_cipher_by_value returns null for a suite the library does not implement. Such a
    // suite cannot appear in the hello, so it is not expected.
    for (std::uint16_t id : split_map(profile.ciphers, kCipherIds))
      if (SSL_get_cipher_by_value(id) != nullptr) want_ciphers.push_back(id);

    // A set keeps one copy of each distinct order, so its size tells whether the order changed
    // between connections.
    std::set<std::vector<std::uint16_t>> orders;
    for (int i = 0; i < kConnections; ++i) {
      const auto hello = parse_hello(capture_hello(ctx));
      ASSERT_TRUE(hello);
      std::vector<std::uint16_t> tls12;
      // Suites 0x13xx belong to TLS 1.3 and are dropped, because the expected list covers the TLS
      // 1.2 ones.
      for (std::uint16_t c : without_grease(hello->ciphers))
        if (c >> 8 != 0x13) tls12.push_back(c);
      EXPECT_EQ(tls12, want_ciphers);
      EXPECT_EQ(without_grease(hello->groups), split_map(profile.groups, kGroupIds));
      EXPECT_EQ(without_grease(hello->sigalgs), split_map(profile.sigalgs, kSigalgIds));
      // The length is given explicitly because the literal starts with a zero byte. The prefix
      // 0x000c is 12: one length byte plus "h2" and one length byte plus "http/1.1", so 14 bytes
      // in all.
      EXPECT_EQ(hello->alpn, std::string("\x00\x0c\x02h2\x08http/1.1", 14));
      const bool grease = std::any_of(hello->ciphers.begin(), hello->ciphers.end(), is_grease) &&
                          std::any_of(hello->groups.begin(), hello->groups.end(), is_grease) &&
                          std::any_of(hello->extensions.begin(), hello->extensions.end(), is_grease);
      EXPECT_EQ(grease, profile.grease);
      std::vector<std::uint16_t> order;
      // Each GREASE extension becomes 0x0a0a. Its random value would otherwise make equal orders
      // look different, while its position still counts.
      for (std::uint16_t e : hello->extensions) order.push_back(is_grease(e) ? 0x0a0a : e);
      orders.insert(order);
    }
    if (profile.permute_extensions)
      EXPECT_GT(orders.size(), 1u);
    else
      EXPECT_EQ(orders.size(), 1u);
  }
}

// tshark's dissection of a chrome hello on lo names the same lists as ours.
TEST_F(TlsPeers, TsharkReadsTheSameHello) {
  // Fixed, because the capture filter must name the port before the listener exists.
  constexpr std::uint16_t kPort = 8445;
  // The filter takes the TCP header length from the high nibble of byte 12: 0x80 >> 2 is 32 bytes.
  // The first payload byte must then be 0x16, a handshake record, so the SYN does not use up the
  // single packet allowed by -c 1.
  test::ChildProcess tshark({"tshark", "-i", "lo", "-l", "-c", "1", "-f",
                             "tcp dst port " + std::to_string(kPort) +
                                 " and tcp[((tcp[12:1] & 0xf0) >> 2):1] = 0x16",
                             "-T", "fields", "-e", "tls.handshake.ciphersuite", "-e",
                             "tls.handshake.extensions_supported_group", "-e", "tls.handshake.sig_hash_alg"});
  // tshark names its capture file once the interface is open and filtered.
  ASSERT_TRUE(tshark.wait_for_line([](std::string_view l) { return l.find("File: ") != std::string_view::npos; }))
      << tshark.output();
  TlsConfig cfg("hello.test");
  cfg.fingerprint = "chrome";
  const auto hello = parse_hello(capture_hello(context(cfg), kPort));
  ASSERT_TRUE(hello);
  // Waits for the line that starts with a hex value, passing over tshark's other messages.
  const auto line = tshark.wait_for_line([](std::string_view l) { return l.starts_with("0x"); });
  ASSERT_TRUE(line) << tshark.output();
  // One tab-separated column per field, values comma-separated in hex.
  std::vector<std::vector<std::uint16_t>> columns(1);
  std::string number;
  // The added tab flushes the last number through the same branch as the others. "0x1301,0x1302"
  // followed by a tab and "0x001d" gives {1301, 1302}, {001d} and an empty last column.
  for (char c : *line + "\t") {
    if (c == ',' || c == '\t') {
      // An empty field adds no number but still closes its column, so later fields keep their
      // index.
      if (!number.empty()) columns.back().push_back(static_cast<std::uint16_t>(std::stoul(number, nullptr, 16)));
      number.clear();
      if (c == '\t') columns.emplace_back();
    } else if (c != '\n' && c != '\r') {
      number += c;
    }
  }
  // Guards the indexing below. The empty column left by the added tab is why more than three
  // columns are accepted.
  ASSERT_GE(columns.size(), 3u) << *line;
  // GREASE values stay in on both sides, since both lists describe the same hello.
  EXPECT_EQ(columns[0], hello->ciphers);
  EXPECT_EQ(columns[1], hello->groups);
  EXPECT_EQ(columns[2], hello->sigalgs);
}

}  // namespace
}  // namespace vesk::transport
