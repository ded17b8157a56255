// The health probe and the choosing groups against real peers: nginx
// answers /generate_204 over HTTP on two ports and over HTTPS under the test
// CA; members reach it directly and through tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5). A member aimed at a closed loopback port comes out
// dead, and a group's dial through it marks it dead at once.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/outbound/plain_proxy.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/health_probe.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::OutboundProxyPtr;

// Starts nginx, tinyproxy and microsocks as child processes in a private network namespace, then
// sends delay probes and group dials to them through direct, HTTP and SOCKS5 members. SetUp has to
// come first, since it raises loopback, writes the configurations and waits for the listeners. The
// factory helpers build a fresh member on each call, so the alive flag and last delay that a test
// reads were set by that test's own traffic. Tests compare the outcome a probe returns with the
// state it leaves on the member.
constexpr std::uint16_t kHealthProbeInteropNginxPort = 18204;
constexpr std::uint16_t kNginxOtherPort = 18205;
constexpr std::uint16_t kNginxTlsPort = 18443;
constexpr std::uint16_t kTinyproxyPort = 18080;
constexpr std::uint16_t kMicrosocksPort = 11080;
constexpr std::uint16_t kClosedPort = 18999;

class ProbePeers : public vesk::test::AsyncTest {
 protected:
  // Members are destroyed in reverse order, so the child processes in peers_ go before the
  // directory holding their files and the namespace holding their ports.
  vesk::test::ThreadNetns netns_;
  vesk::test::TempDir dir_{"vesk-probe"};
  std::vector<std::unique_ptr<vesk::test::ChildProcess>> peers_;
  TcpDialerPtr dialer_ = std::make_shared<DefaultTcpDialer>();

  void SetUp() override {
    // A new network namespace starts with loopback down; until it is up nothing can reach
    // 127.0.0.1.
    ASSERT_EQ(vesk::test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // Group and others need read and traverse rights here, or a server that gives up its
    // privileges could not reach its files.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const std::string d = dir_.path().string();
    const auto& fx = vesk::test::TlsFixtures::get();
    const std::string location = "    location = /generate_204 { return 204; }\n";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. The temp paths all point into the test directory, which keeps nginx away
    // from its built-in locations, and running without daemon or master leaves one foreground
    // process for ChildProcess to hold.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log stderr info;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << d
        << ";\n  proxy_temp_path " << d << ";\n  fastcgi_temp_path " << d << ";\n  uwsgi_temp_path " << d
        << ";\n  scgi_temp_path " << d << ";\n"
        << "  server {\n    listen 127.0.0.1:" << kHealthProbeInteropNginxPort << ";\n" << location
        << "    location = /teapot { return 418; }\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << kNginxOtherPort << ";\n" << location << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << kNginxTlsPort << " ssl;\n"
        << "    ssl_certificate " << fx.path("ip_chain.pem").string() << ";\n"
        << "    ssl_certificate_key " << fx.path("ip.key").string() << ";\n" << location << "  }\n}\n";
    start({"nginx", "-e", "stderr", "-p", d, "-c", (dir_ / "nginx.conf").string()}, kHealthProbeInteropNginxPort);
    // start waits for a single port, so the TLS listener of the same nginx process gets its own
    // wait.
    ASSERT_TRUE(vesk::test::wait_for_tcp_port(kNginxTlsPort)) << peers_.back()->output();
    // With no ConnectPort line tinyproxy allows CONNECT to any port, which the nginx ports here
    // rely on.
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << kTinyproxyPort
                                           << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, kTinyproxyPort);
    start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kMicrosocksPort)}, kMicrosocksPort);
  }

  // Stores the process before waiting, so that its output is at hand for the failure message. The
  // return type must stay void because ASSERT_TRUE returns without a value.
  void start(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<vesk::test::ChildProcess>(argv));
    ASSERT_TRUE(vesk::test::wait_for_tcp_port(port)) << argv[0] << ": " << peers_.back()->output();
  }

  OutboundProxyPtr direct() {
    return std::make_shared<common::PlainProxy>(
        std::make_unique<DirectAdapter>(common::AdapterType::Direct, DirectOptions{}));
  }
  // The port is a parameter so that the same factory can build a member on a live proxy or on a
  // closed port.
  OutboundProxyPtr http(std::string name, std::uint16_t port) {
    return std::make_shared<common::PlainProxy>(std::make_unique<HttpAdapter>(
        HttpAdapterOptions{.name = std::move(name), .server = "127.0.0.1", .port = port, .dialer = dialer_}));
  }
  OutboundProxyPtr socks(std::string name, std::uint16_t port) {
    return std::make_shared<common::PlainProxy>(std::make_unique<Socks5Adapter>(
        Socks5AdapterOptions{.name = std::move(name), .server = "127.0.0.1", .port = port, .dialer = dialer_}));
  }

  // Blocks until the probe coroutine ends. Passing nullopt for the expected status leaves the
  // choice to the probe's own default, while leaving the argument out asks for 204.
  ProbeOutcome probe(const OutboundProxyPtr& out, std::string url, std::optional<std::string> expected = "204",
                     ProbeOptions options = {}) {
    return run(url_delay_probe(out, std::move(url), std::move(expected), 5s, std::move(options)));
  }
};

std::string url(std::uint16_t port, std::string_view path = "/generate_204") {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

TEST_F(ProbePeers, MembersThroughEachOutboundComeOutAliveOrDead) {
  const std::vector<std::pair<std::string, OutboundProxyPtr>> alive = {
      {"direct", direct()}, {"tinyproxy", http("tinyproxy", kTinyproxyPort)},
      {"microsocks", socks("microsocks", kMicrosocksPort)}};
  for (const auto& [what, out] : alive) {
    for (std::uint16_t port : {kHealthProbeInteropNginxPort, kNginxOtherPort}) {
      SCOPED_TRACE(what + " " + std::to_string(port));
      auto r = probe(out, url(port));
      EXPECT_TRUE(r.ok()) << r.failure;
      EXPECT_TRUE(out->alive());
      // A dead member shows a delay of 0, so even a very fast loopback answer has to be recorded
      // as at least 1.
      EXPECT_GE(out->last_delay(), 1);
    }
  }
  // The default expectation takes 204; a 418 fails it.
  EXPECT_TRUE(probe(direct(), url(kHealthProbeInteropNginxPort), std::nullopt).ok());
  EXPECT_EQ(probe(direct(), url(kHealthProbeInteropNginxPort, "/teapot"), std::nullopt).failure, "unexpected status 418");

  // Dead: a closed port behind each kind of member.
  const std::vector<std::pair<std::string, OutboundProxyPtr>> dead = {
      {"direct to a closed port", direct()},
      {"proxy on a closed port", http("closed-http", kClosedPort)},
      {"socks on a closed port", socks("closed-socks", kClosedPort)}};
  for (const auto& [what, out] : dead) {
    SCOPED_TRACE(what);
    // A direct member has no server of its own, so the closed port goes into the URL. The proxy
    // members already sit on the closed port and get a live URL, so their failure can only come
    // from the hop to the proxy.
    auto r = probe(out, out->name() == "DIRECT" ? url(kClosedPort) : url(kHealthProbeInteropNginxPort));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.failure.starts_with("dial: ")) << r.failure;
    EXPECT_FALSE(out->alive());
    EXPECT_EQ(out->last_delay(), 0);
  }
}

TEST_F(ProbePeers, HttpsUnderTheTestCa) {
  ProbeOptions trusted;
  trusted.additional_roots = {vesk::test::TlsFixtures::get().read("ca.der")};
  const std::string tls_url = fmt::format("https://127.0.0.1:{}/generate_204", kNginxTlsPort);
  for (const auto& out : {direct(), http("tinyproxy", kTinyproxyPort), socks("microsocks", kMicrosocksPort)}) {
    SCOPED_TRACE(out->name());
    // The options are copied into each call, so trusted still holds its root for the next member.
    auto r = probe(out, tls_url, "204", trusted);
    EXPECT_TRUE(r.ok()) << r.failure;
  }
  // Without the test root the chain is not trusted: a TLS failure, recorded dead.
  auto d = direct();
  // Same URL and same kind of member as the first round above; only the extra root is missing,
  // which pins the failure on trust.
  auto r = probe(d, tls_url);
  EXPECT_TRUE(r.failure.starts_with("tls: ")) << r.failure;
  EXPECT_FALSE(d->alive());
}

TEST_F(ProbePeers, GroupDialToAClosedPortMarksTheMemberDeadAtOnce) {
  auto closed = http("closed", kClosedPort);
  auto good = socks("microsocks", kMicrosocksPort);
  // The closed member is listed first, so the group picks it as long as nothing has marked it
  // dead. That order is what makes the first dial fail.
  FallbackGroup g({.name = "fb", .members = MemberSources({closed, good}, {}), .test_url = url(kHealthProbeInteropNginxPort),
                   .expected_status = "204", .store = std::nullopt});
  EXPECT_EQ(g.now(), "closed");
  common::Metadata m;
  m.destinationIP = *common::parse_ip_addr("127.0.0.1");
  // The destination itself is a live nginx port, so a refusal can only come from the closed proxy
  // port.
  m.destinationPort = kHealthProbeInteropNginxPort;
  common::DialContext ctx;
  auto r = run(g.dial_tcp(m, ctx));
  // The first dial fails although a working member is present: the group does not move on to it
  // within the same dial.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("refused"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(closed->alive());
  // The refused dial alone marked the member dead, with no probe run and the failure window still
  // at 0. The next choice therefore falls on microsocks, and the same dial then succeeds.
  EXPECT_EQ(g.failure_window().count(), 0u);
  EXPECT_EQ(g.now(), "microsocks");
  EXPECT_TRUE(run(g.dial_tcp(m, ctx)));

  // The group's members probed in one go: one dead, one alive.
  auto results = run(probe_members({{"closed", closed}, {"microsocks", good}}, common::ShortText(url(kHealthProbeInteropNginxPort)),
                                    common::ShortText("204"), 5s, 10));
  // The size is checked first because the loop below would pass on an empty result.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [name, out] : results) EXPECT_EQ(out.ok(), name == "microsocks") << name << ": " << out.failure;
}

}  // namespace
}  // namespace vesk::proxy
