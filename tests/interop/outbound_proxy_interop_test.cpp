// The HTTP CONNECT and SOCKS5 outbounds against real servers on loopback:
// tinyproxy and squid (Basic credentials: 200, 407, 403), microsocks with
// and without a user, danted for CONNECT and UDP ASSOCIATE to a socat echo,
// a relay chain through tinyproxy and danted (also with tinyproxy on ::1),
// and an HTTP outbound that reaches tinyproxy through microsocks as its
// front proxy. Every dial fetches nginx's page through the tunnel it built.
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "common/stream/stream_io.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/group/relay_group.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "transport/tls_layer.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Metadata;

// Ports are fixed, so peers that run in the same test need distinct ones; two fixtures don't clash
// because each brings up its own loopback in `netns_`. Keep 18001 free as well: the squid test
// uses it as a port that is denied and has no listener.
constexpr std::uint16_t kOutboundProxyInteropNginxPort = 18000;
constexpr std::uint16_t kOutboundProxyInteropTinyproxyPort = 18080;
constexpr std::uint16_t kTinyproxyV6Port = 18081;
constexpr std::uint16_t kSquidPort = 13128;
constexpr std::uint16_t kOutboundProxyInteropMicrosocksPort = 11080;
constexpr std::uint16_t kMicrosocksAuthPort = 11082;
constexpr std::uint16_t kDantePort = 11081;
constexpr std::uint16_t kOutboundProxyInteropEchoPort = 15353;
constexpr std::uint16_t kTlsFrontPort = 18443;
// Applies only to tinyproxy's start; `start()` relies on the default limit of `wait_for_tcp_port`.
constexpr auto kOutboundProxyInteropPeerGuard = std::chrono::seconds(30);

Metadata to(const char* ip, std::uint16_t port, common::Network net = common::Network::Tcp) {
  Metadata m;
  m.network = net;
  m.destinationIP = *common::parse_ip_addr(ip);
  m.destinationPort = port;
  return m;
}

// Leaves `destinationIP` unset, so the name itself has to travel to the proxy, which then does the
// lookup.
Metadata to_host(const char* host, std::uint16_t port) {
  Metadata m;
  m.host = common::ShortText(host);
  m.destinationPort = port;
  return m;
}

// Each test starts its servers, builds an adapter for one of them and dials nginx through it.
// Members are destroyed in reverse order, so the peers go first, while the directory with their
// configurations and the namespace they listen in still exist. Keep `peers_` declared after
// `netns_` and `dir_`.
class OutboundPeers : public vesk::test::AsyncTest {
 protected:
  vesk::test::ThreadNetns netns_;
  vesk::test::TempDir dir_{"vesk-outbound"};
  // Held by pointer so that the reference returned by `start()` stays valid when a later peer
  // makes the vector grow.
  std::vector<std::unique_ptr<vesk::test::ChildProcess>> peers_;
  // Shared by all dials of a test, so anything a dial leaves in it is seen by the next one.
  common::DialContext ctx_;
  TcpDialerPtr direct_ = std::make_shared<DefaultTcpDialer>();

  void SetUp() override {
    ASSERT_EQ(vesk::test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // Squid's helper and tinyproxy drop their privileges and still read here.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  // The temporary stream closes at the end of its statement, so the text is on disk before a peer
  // is started with the path. An existing file is replaced: two tinyproxy instances both write
  // "filter", with the same content.
  fs::path write(std::string_view name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  // Returns once the port accepts, so a test can dial straight away. A timeout is recorded without
  // ending the test, since a function that returns a value can't use ASSERT; the dials that follow
  // then fail too.
  vesk::test::ChildProcess& start(std::vector<std::string> argv, std::uint16_t port) {
    // Stored before the wait, so the process is owned, and its output can be quoted, even if it
    // never opens the port.
    peers_.push_back(std::make_unique<vesk::test::ChildProcess>(argv));
    EXPECT_TRUE(vesk::test::wait_for_tcp_port(port)) << argv[0] << " did not start: " << peers_.back()->output();
    return *peers_.back();
  }

  // Runs as a single foreground process, so the child held in `peers_` is the server itself. The
  // temp paths point into the test directory to avoid the system defaults, and any path answers
  // 200 with "vesk-ok", the text `fetched()` looks for.
  void start_nginx() {
    const std::string d = dir_.path().string();
    const auto conf = write("nginx.conf",
                            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                "/nginx.pid;\nerror_log stderr info;\nevents {}\nhttp {\n  access_log off;\n"
                                "  client_body_temp_path " + d + ";\n  proxy_temp_path " + d +
                                ";\n  fastcgi_temp_path " + d + ";\n  uwsgi_temp_path " + d + ";\n  scgi_temp_path " + d +
                                ";\n  server {\n    listen 127.0.0.1:" + std::to_string(kOutboundProxyInteropNginxPort) +
                                ";\n    location / { return 200 \"vesk-ok\"; }\n  }\n}\n");
    start({"nginx", "-e", "stderr", "-p", d, "-c", conf.string()}, kOutboundProxyInteropNginxPort);
  }

  // tinyproxy with Basic credentials alice/secret; "blocked.test" is filtered (403).
  void start_tinyproxy(const std::string& listen, std::uint16_t port) {
    // The pattern is anchored and its dot escaped, so it matches just the host blocked.test. With
    // FilterURLs off the host is compared instead of the URL, and with FilterDefaultDeny off a
    // match means refusal and everything else passes.
    const auto filter = write("filter", "^blocked\\.test$\n");
    // The port is part of the file name, so the IPv4 and IPv6 instances of the relay test each
    // keep their own configuration, for example tinyproxy-18080.conf and tinyproxy-18081.conf.
    const auto conf = write("tinyproxy-" + std::to_string(port) + ".conf",
                            "Port " + std::to_string(port) + "\nListen " + listen +
                                "\nTimeout 30\nMaxClients 50\nBasicAuth alice secret\nFilter \"" + filter.string() +
                                "\"\nFilterDefaultDeny No\nFilterURLs Off\nLogLevel Info\n");
    // Doesn't go through `start()` because the wait must probe ::1 when that is the listen
    // address. `-d` keeps tinyproxy in the foreground as our child.
    peers_.push_back(std::make_unique<vesk::test::ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}));
    EXPECT_TRUE(vesk::test::wait_for_tcp_port(port, kOutboundProxyInteropPeerGuard, /*ipv6=*/listen == "::1")) << peers_.back()->output();
  }

  void start_microsocks(std::uint16_t port, bool with_user) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // With these options the server insists on a user name and password; without them it accepts
    // clients that offer no authentication.
    if (with_user) argv.insert(argv.end(), {"-u", "bob", "-P", "pw"});
    start(argv, port);
  }

  void start_danted() {
    // `external: lo` makes Dante's outgoing connections leave on loopback, where nginx, the echo
    // and the other proxies live. `udpreply` has to be passed as well as `udpassociate`, or the
    // echo's answers would be blocked on their way back.
    const auto conf = write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " +
                                               std::to_string(kDantePort) +
                                               "\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
                                               "user.privileged: root\nuser.unprivileged: nobody\n"
                                               "client pass { from: 0/0 to: 0/0 }\n"
                                               "socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }\n");
    start({"danted", "-f", conf.string(), "-N", "1"}, kDantePort);
  }

  // Without a `dialer` the adapter connects directly; the front proxy test passes its own. Each
  // call builds a new adapter, so one server can be tried with good, bad and no credentials.
  std::shared_ptr<HttpAdapter> http(std::string server, std::uint16_t port, std::optional<ProxyCredentials> creds,
                                    TcpDialerPtr dialer = nullptr) {
    return std::make_shared<HttpAdapter>(HttpAdapterOptions{.name = "http",
                                                            .server = std::move(server),
                                                            .port = port,
                                                            .dialer = dialer ? dialer : direct_,
                                                            .credentials = std::move(creds)});
  }
  // UDP is off unless asked for; the Dante test is the one that turns it on.
  std::shared_ptr<Socks5Adapter> socks(std::uint16_t port, std::optional<ProxyCredentials> creds = std::nullopt,
                                       bool udp = false) {
    return std::make_shared<Socks5Adapter>(Socks5AdapterOptions{.name = "socks",
                                                                .server = "127.0.0.1",
                                                                .port = port,
                                                                .dialer = direct_,
                                                                .credentials = std::move(creds),
                                                                .udp = udp});
  }

  // fetch sends a GET for nginx's page through `stream` and returns the reply.
  std::string fetch(common::ProxyStream& stream) {
    // HTTP/1.0 without keep-alive makes nginx close after the reply, which is what ends
    // `read_to_end`. A 1.1 request would keep the connection open and the read waiting.
    const std::string get = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // The write result is dropped: if sending fails, the reply lacks "vesk-ok" and the caller's
    // check fails.
    run(common::write_all(stream, asio::buffer(get)));
    auto body = run(vesk::test::read_to_end(stream));
    return {body.begin(), body.end()};
  }

  // Folds both outcomes into one string, so a test can compare a failed dial by its exact text,
  // such as "error: proxy authentication failed". The stream is local, so each call builds a
  // tunnel and drops it on return.
  std::string dial_and_fetch(common::OutboundAdapter& out, const Metadata& m) {
    auto s = run(out.dial_tcp(m, ctx_));
    if (!s) return "error: " + s.error().to_string();
    return fetch(**s);
  }
};

// A substring search, because the reply still includes the status line and headers. An "error:
// ..." string from `dial_and_fetch` doesn't match.
bool fetched(const std::string& reply) { return reply.find("vesk-ok") != std::string::npos; }

TEST_F(OutboundPeers, TinyproxyWithBasicCredentials) {
  start_nginx();
  start_tinyproxy("127.0.0.1", kOutboundProxyInteropTinyproxyPort);
  auto ok = http("127.0.0.1", kOutboundProxyInteropTinyproxyPort, ProxyCredentials{"alice", "secret"});
  EXPECT_TRUE(fetched(dial_and_fetch(*ok, to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  // A tunnel by name: tinyproxy resolves it.
  EXPECT_TRUE(fetched(dial_and_fetch(*ok, to_host("localhost", kOutboundProxyInteropNginxPort))));
  // With no credentials to send, the CONNECT is answered with 407, which the adapter reports as an
  // authentication failure and not as a bare status.
  auto anonymous = http("127.0.0.1", kOutboundProxyInteropTinyproxyPort, std::nullopt);
  EXPECT_EQ(dial_and_fetch(*anonymous, to("127.0.0.1", kOutboundProxyInteropNginxPort)), "error: proxy authentication failed");
  // Uses the good credentials, so the 403 can only come from the filter. Nothing needs to listen
  // on port 80, since the request is refused before tinyproxy connects.
  EXPECT_EQ(dial_and_fetch(*ok, to_host("blocked.test", 80)), "error: HTTP CONNECT failed with status 403");
}

TEST_F(OutboundPeers, SquidWithNcsaCredentials) {
  start_nginx();
  const auto htpasswd = dir_ / "htpasswd";
  // The shell fills `%s` with the apr1 hash of "secret", giving one `alice:<hash>` line. Mode 644
  // lets the authentication helper read it after squid has given up root.
  ASSERT_EQ(vesk::test::run_command({"sh", "-c", "printf 'alice:%s\\n' \"$(openssl passwd -apr1 secret)\" > " +
                                                     htpasswd.string() + " && chmod 644 " + htpasswd.string()}),
            0);
  const std::string d = dir_.path().string();
  // Squid applies the first `http_access` rule that matches, so the order matters. The port 18001
  // denial comes before `allow authed` and gives 403 even to alice; behind it, her valid login
  // would let the request through.
  const auto conf = write("squid.conf", "http_port 127.0.0.1:" + std::to_string(kSquidPort) + "\npid_filename " + d +
                                            "/squid.pid\ncache_log /dev/null\naccess_log none\ncache deny all\n"
                                            "cache_mem 8 MB\ncoredump_dir " + d +
                                            "\nshutdown_lifetime 0 seconds\n"
                                            "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                            htpasswd.string() +
                                            "\nacl authed proxy_auth REQUIRED\nacl blocked_port port 18001\n"
                                            "http_access deny CONNECT blocked_port\nhttp_access allow authed\n"
                                            "http_access deny all\n");
  start({"squid", "-N", "-f", conf.string()}, kSquidPort);
  auto ok = http("127.0.0.1", kSquidPort, ProxyCredentials{"alice", "secret"});
  EXPECT_TRUE(fetched(dial_and_fetch(*ok, to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  // A known user with a bad password: squid answers 407, and the error text is the same as for
  // missing credentials at tinyproxy.
  auto wrong = http("127.0.0.1", kSquidPort, ProxyCredentials{"alice", "wrong"});
  EXPECT_EQ(dial_and_fetch(*wrong, to("127.0.0.1", kOutboundProxyInteropNginxPort)), "error: proxy authentication failed");
  // The 403 comes from the `blocked_port` rule, not from a failed connection.
  EXPECT_EQ(dial_and_fetch(*ok, to("127.0.0.1", 18001)), "error: HTTP CONNECT failed with status 403");
}

TEST_F(OutboundPeers, MicrosocksWithAndWithoutAUser) {
  start_nginx();
  start_microsocks(kOutboundProxyInteropMicrosocksPort, false);
  start_microsocks(kMicrosocksAuthPort, true);
  EXPECT_TRUE(fetched(dial_and_fetch(*socks(kOutboundProxyInteropMicrosocksPort), to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  // The name goes into the SOCKS5 request and microsocks resolves it.
  EXPECT_TRUE(fetched(dial_and_fetch(*socks(kOutboundProxyInteropMicrosocksPort), to_host("localhost", kOutboundProxyInteropNginxPort))));
  EXPECT_TRUE(fetched(dial_and_fetch(*socks(kMicrosocksAuthPort, ProxyCredentials{"bob", "pw"}),
                                     to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  // Here both sides agree on the user/password method and the server then rejects the password.
  EXPECT_EQ(dial_and_fetch(*socks(kMicrosocksAuthPort, ProxyCredentials{"bob", "bad"}), to("127.0.0.1", kOutboundProxyInteropNginxPort)),
            "error: proxy authentication failed");
  // With no user configured, the exchange already ends at method selection, before any credentials
  // are sent, hence a different message from the bad password.
  EXPECT_EQ(dial_and_fetch(*socks(kMicrosocksAuthPort), to("127.0.0.1", kOutboundProxyInteropNginxPort)),
            "error: SOCKS5: no acceptable authentication method");
}

TEST_F(OutboundPeers, DanteConnectAndUdpAssociate) {
  start_nginx();
  start_danted();
  // `fork` hands each datagram to a child running `cat`, whose output returns to the sender.
  // Started by hand because `start()` waits for a TCP port, and this peer only has a UDP one.
  peers_.push_back(std::make_unique<vesk::test::ChildProcess>(std::vector<std::string>{
      "socat", "UDP4-RECVFROM:" + std::to_string(kOutboundProxyInteropEchoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"}));
  ASSERT_TRUE(vesk::test::wait_for_udp_port(kOutboundProxyInteropEchoPort)) << peers_.back()->output();
  auto dante = socks(kDantePort, std::nullopt, /*udp=*/true);
  EXPECT_TRUE(fetched(dial_and_fetch(*dante, to("127.0.0.1", kOutboundProxyInteropNginxPort))));

  // Opens the association through Dante; the datagrams below then travel by its UDP relay.
  auto conn = run(dante->dial_udp(to("127.0.0.1", kOutboundProxyInteropEchoPort, common::Network::Udp), ctx_));
  ASSERT_TRUE(conn) << conn.error().to_string();
  const common::SocketAddr echo{*common::parse_ip_addr("127.0.0.1"), kOutboundProxyInteropEchoPort};
  ASSERT_TRUE(run((*conn)->send_to(asio::buffer("ping", 4), echo)));
  std::array<std::uint8_t, 64> buf{};
  auto got = run((*conn)->recv_from(asio::buffer(buf)));
  ASSERT_TRUE(got) << got.error().to_string();
  // Only the first `len` bytes were received; the rest of `buf` is still zero.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->len), "ping");
  // The source must be the echo's own address and not that of Dante's relay, which shows that it
  // was taken from the SOCKS5 UDP header.
  EXPECT_EQ(got->source, echo);
  EXPECT_TRUE((*conn)->close());
}

TEST_F(OutboundPeers, RelayThroughTinyproxyAndDante) {
  start_nginx();
  start_danted();
  start_tinyproxy("127.0.0.1", kOutboundProxyInteropTinyproxyPort);
  start_tinyproxy("::1", kTinyproxyV6Port);
  const ProxyCredentials alice{"alice", "secret"};
  // `PlainProxy` wants sole ownership of its adapter, while `http()` and `socks()` return shared
  // pointers. `Shared` bridges the two: it owns a shared pointer and forwards the calls that dial
  // or describe the adapter.
  auto hop = [](std::shared_ptr<common::OutboundAdapter> a) -> common::OutboundProxyPtr {
    struct Shared final : common::OutboundAdapter {
      explicit Shared(std::shared_ptr<common::OutboundAdapter> a) : a_(std::move(a)) {}
      std::string_view name() const override { return a_->name(); }
      common::AdapterType adapter_type() const override { return a_->adapter_type(); }
      std::string addr() const override { return a_->addr(); }
      bool support_udp(const common::DialContext& ctx) const override { return a_->support_udp(ctx); }
      asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
          const Metadata& m, common::DialContext& c) override {
        return a_->dial_tcp(m, c);
      }
      asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
          const Metadata& m, common::DialContext& c) override {
        return a_->dial_udp(m, c);
      }
      asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
          common::BoxedStream s, const Metadata& m, common::DialContext& c) override {
        // The stream of the previous hop is moved on, so the wrapped adapter becomes its owner.
        return a_->connect_over(std::move(s), m, c);
      }
      common::OutboundProxyPtr unwrap(const Metadata&, bool) override { return nullptr; }
      void reset() override {}
      // Returns the wrapped adapter's own state, so the wrapper keeps no second health record.
      common::HealthState& health() override { return a_->health(); }
      std::shared_ptr<common::OutboundAdapter> a_;
    };
    return std::make_shared<common::PlainProxy>(std::make_unique<Shared>(std::move(a)));
  };
  struct Case {
    const char* name;
    RelayChain hops;
  };
  const Case cases[] = {
      {"tinyproxy -> danted", {hop(http("127.0.0.1", kOutboundProxyInteropTinyproxyPort, alice)), hop(socks(kDantePort))}},
      {"tinyproxy on ::1 -> danted", {hop(http("::1", kTinyproxyV6Port, alice)), hop(socks(kDantePort))}},
      {"danted -> tinyproxy on ::1", {hop(socks(kDantePort)), hop(http("::1", kTinyproxyV6Port, alice))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayGroup relay("chain", c.hops);
    EXPECT_TRUE(fetched(dial_and_fetch(relay, to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  }
}

TEST_F(OutboundPeers, HttpOutboundWithMicrosocksAsItsFront) {
  start_nginx();
  start_microsocks(kOutboundProxyInteropMicrosocksPort, false);
  start_tinyproxy("127.0.0.1", kOutboundProxyInteropTinyproxyPort);
  // The front dialer refers to its proxy by name through this cell, so the registry must be
  // published before the first dial.
  auto cell = std::make_shared<common::DialerRegistryCell>();
  auto registry = std::make_shared<common::OutboundRegistry>();
  (*registry)["ms"] = std::make_shared<common::PlainProxy>(std::make_unique<Socks5Adapter>(
      Socks5AdapterOptions{.name = "ms", .server = "127.0.0.1", .port = kOutboundProxyInteropMicrosocksPort, .dialer = direct_}));
  ASSERT_TRUE(cell->publish(registry));
  // "ms" must equal the registry key above, or the lookup finds no proxy.
  auto front = std::make_shared<FrontProxyTcpDialer>(DialerProxyRef{"ms", cell});
  // The connection to tinyproxy on 18080 is made through microsocks on 11080, and the CONNECT for
  // nginx on 18000 is then sent inside it.
  auto chained = http("127.0.0.1", kOutboundProxyInteropTinyproxyPort, ProxyCredentials{"alice", "secret"}, front);
  EXPECT_TRUE(fetched(dial_and_fetch(*chained, to("127.0.0.1", kOutboundProxyInteropNginxPort))));
  // The hop count must be back at zero after the dial, or later dials with the same context would
  // start with hops already counted.
  EXPECT_EQ(ctx_.front_proxy_hops(), 0u);
}

// `tls: true`: the HTTP outbound runs the TLS layer over its connection to
// nginx's stream TLS terminator, which forwards to tinyproxy.
TEST_F(OutboundPeers, HttpOverTlsThroughNginxStreamToTinyproxy) {
  const auto& fx = vesk::test::TlsFixtures::get();
  start_nginx();
  start_tinyproxy("127.0.0.1", kOutboundProxyInteropTinyproxyPort);
  const std::string d = dir_.path().string();
  // The stream module is loaded dynamically, and `load_module` has to come before the blocks that
  // use it. The pid file has its own name because the page server runs from the same directory.
  const auto conf = write("nginx-stream.conf",
                          "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                          "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                              "/nginx-stream.pid;\nerror_log stderr info;\nevents {}\nstream {\n  server {\n"
                              "    listen 127.0.0.1:" + std::to_string(kTlsFrontPort) + " ssl;\n"
                              "    ssl_certificate " + fx.path("leaf_chain.pem").string() + ";\n"
                              "    ssl_certificate_key " + fx.path("leaf.key").string() + ";\n"
                              "    proxy_pass 127.0.0.1:" + std::to_string(kOutboundProxyInteropTinyproxyPort) + ";\n  }\n}\n");
  start({"nginx", "-e", "stderr", "-p", d, "-c", conf.string()}, kTlsFrontPort);

  transport::TlsConfig trusted(vesk::test::kFixtureHost);
  // Adds the test CA in DER form, which lets the chain that nginx presents be verified.
  trusted.additional_roots = {fx.read("ca.der")};
  auto layer = transport::build_tls_layer(trusted);
  ASSERT_TRUE(layer) << layer.error().display();
  // The layer sits between the TCP connection and the CONNECT exchange, so the proxy credentials
  // are sent encrypted as far as nginx.
  HttpAdapter over_tls({.name = "tls", .server = "127.0.0.1", .port = kTlsFrontPort, .dialer = direct_,
                        .layers = {*layer}, .credentials = ProxyCredentials{"alice", "secret"}});
  EXPECT_TRUE(fetched(dial_and_fetch(over_tls, to("127.0.0.1", kOutboundProxyInteropNginxPort))));

  // The built-in roots do not know the test CA: the handshake fails and the
  // dial reports it as a proxy error.
  auto untrusted = transport::build_tls_layer(transport::TlsConfig(vesk::test::kFixtureHost));
  // Building the layer succeeds even without the test CA; trust is only decided at the handshake.
  ASSERT_TRUE(untrusted);
  HttpAdapter refused({.name = "tls", .server = "127.0.0.1", .port = kTlsFrontPort, .dialer = direct_,
                       .layers = {*untrusted}, .credentials = ProxyCredentials{"alice", "secret"}});
  // Dials directly instead of through `dial_and_fetch`, because the check needs the error's kind
  // and not just its text.
  auto s = run(refused.dial_tcp(to("127.0.0.1", kOutboundProxyInteropNginxPort), ctx_));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), common::ProxyErrorKind::Proxy) << s.error().to_string();
}

}  // namespace
}  // namespace vesk::proxy
