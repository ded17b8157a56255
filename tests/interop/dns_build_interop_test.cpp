// The DNS section build against real servers on 127.0.0.1: dnsmasq as the
// default nameserver bootstraps host-named nameservers and policy URLs; a
// socat UDP sink that never answers shows the policy bootstrap's per-client
// bound; unbound serves a DoT default nameserver on its own port; and, in a
// namespace of the test's own, dnsmasq on port 53 named by a resolv.conf
// fixture serves the system bootstrap.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/async/timeout.hpp"
#include "config/dns_build.hpp"
#include "config/nameserver_policy_build.hpp"
#include "config/raw_config_reader.hpp"
#include "dns/exchange.hpp"
#include "support/async_test.hpp"
#include "support/dot_test_roots.hpp"
#include "support/dns_peers.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;
using common::SocketAddr;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kDnsmasqPort = 5320;
constexpr std::uint16_t kSinkPort = 5321;
// The entries name this port explicitly and it is not the standard DoT port 853, so a build that
// ignored the port in the URL would find no server.
constexpr std::uint16_t kUnboundTlsPort = 8853;
// Hang guard for one lookup; a healthy one ends in milliseconds.
constexpr auto kLookupGuard = std::chrono::seconds(10);

// Only for literals known to parse, since the result is dereferenced unchecked.
IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }

class DnsBuildPeers : public test::AsyncTest {
 protected:
  // Child processes inherit the namespace of the thread that starts them, so peers started from a
  // test body share its loopback and ports.
  test::ThreadNetns netns;
  test::TempDir dir{"vesk-dns-build-peers"};
  common::OutboundRegistry registry;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // Holds nothing but localhost, so a name such as ns.test cannot be answered from a hosts file
    // and has to go through a bootstrap query.
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  }

  // Serves only the two fixed names: ns.test leads back to this same server and app.test to
  // 10.1.2.3. With --no-resolv there is no upstream for other names. The query log goes to the
  // child's output, where a test can count queries.
  std::unique_ptr<test::ChildProcess> start_dnsmasq(std::uint16_t port) {
    auto p = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--log-queries", "--no-resolv", "--no-hosts",
        "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
        "--address=/ns.test/127.0.0.1", "--address=/app.test/10.1.2.3"});
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(test::wait_for_tcp_port(port)) << p->output();
    return p;
  }

  // Runs the whole section build to its end, bootstrap lookups included, so the peers must be up
  // and any test roots set before the call. The resolv.conf path is passed every time, but only
  // the system bootstrap test writes that file.
  ConfigResult<DnsConfig> build(const std::string& yaml) {
    auto raw = parse_raw_config(yaml);
    EXPECT_TRUE(raw) << raw.error().message;
    DnsBuildInput in{.raw = *raw,
                     .registry = registry,
                     .geoip_path = std::nullopt,
                     .config_dir = dir.path(),
                     .geosite = nullptr,
                     .rule_providers = nullptr,
                     .previous = nullptr,
                     .config_test_mode = false,
                     .system = {.hosts_file = dir / "hosts", .resolv_conf = dir / "resolv.conf"}};
    return run(build_dns_config(in));
  }

  // The outer result says whether the guard expired and the inner one whether the lookup worked. A
  // failure of either is recorded and gives an empty list, so the caller's comparison fails as
  // well instead of reading a missing value.
  std::vector<IpAddr> lookup(const dns::ResolverPtr& r, const char* host) {
    common::DialContext ctx;
    auto got = run(common::with_timeout(kLookupGuard, r->lookup(ctx, host)));
    EXPECT_TRUE(got && *got) << host;
    return got && *got ? **got : std::vector<IpAddr>{};
  }

  // Gives the address the first upstream of the matching policy ended up with. Any transport that
  // has a server member is read the same way, so udp and tcp entries both work; another kind
  // yields a default address, which does not match the expected one.
  static SocketAddr policy_server(const DnsConfig& cfg, const char* name) {
    const dns::UpstreamList* list = dns::nameserver_policy_match(*cfg.resolver->nameserver_policy(), name);
    EXPECT_NE(list, nullptr);
    return std::visit(
        [](const auto& t) -> SocketAddr {
          if constexpr (requires { t.server; }) return t.server;
          return {};
        },
        (*list)[0]->transport());
  }
};

TEST_F(DnsBuildPeers, HostNamedNameserverAndPolicyUrlAreBootstrappedThroughTheDefaultNameserver) {
  auto dnsmasq = start_dnsmasq(kDnsmasqPort);
  // The doubled braces are fmt escapes and reach the YAML as a single-brace inline map; {0} puts
  // port 5320 in all three entries.
  auto cfg = build(fmt::format(
      "dns:\n  enable: true\n  default-nameserver: ['127.0.0.1:{0}']\n  nameserver: ['udp://ns.test:{0}']\n"
      "  nameserver-policy: {{'+.pol.test': 'tcp://ns.test:{0}'}}\n",
      kDnsmasqPort));
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(policy_server(*cfg, "x.pol.test"), (SocketAddr{ip("127.0.0.1"), kDnsmasqPort}));
  // app.test matches no policy, so this goes through the main nameserver and shows that its host
  // name was resolved too.
  EXPECT_EQ(lookup(cfg->resolver, "app.test"), std::vector{ip("10.1.2.3")});

  // One A query for the nameserver's name from the resolver's bootstrap and
  // one from the policy's, before the marker.
  ASSERT_EQ(test::run_command({"kdig", "@127.0.0.1", "-p", std::to_string(kDnsmasqPort), "marker.test", "A"}), 0);
  // The marker is asked last, so once its line has arrived the earlier queries' lines are in the
  // output and the count below does not race with the log.
  ASSERT_TRUE(dnsmasq->wait_for_line([](std::string_view l) { return l.find("marker.test") != l.npos; }))
      << dnsmasq->output();
  // AAAA queries are logged as query[AAAA] and do not add to this count.
  EXPECT_EQ(test::count_occurrences(dnsmasq->output(), "query[A] ns.test"), 2) << dnsmasq->output();
}

TEST_F(DnsBuildPeers, ASilentBootstrapClientTimesOutBeforeTheNextIsAsked) {
  auto dnsmasq = start_dnsmasq(kDnsmasqPort);
  // The port needs a real listener: on a closed one the kernel would report it unreachable, and
  // the query could fail at once instead of running into the timeout.
  test::ChildProcess sink(std::vector<std::string>{
      "socat", "-u", fmt::format("UDP4-RECV:{},bind=127.0.0.1", kSinkPort), "OPEN:/dev/null,wronly"});
  ASSERT_TRUE(test::wait_for_udp_port(kSinkPort)) << sink.output();

  test::LogCapture log("warn");
  const auto start = std::chrono::steady_clock::now();
  // The sink, {1}, comes first, so dnsmasq is asked only after it. The nameserver is an IP literal
  // and needs no bootstrap, which leaves the policy's lookup as the one that waits.
  auto cfg = build(fmt::format(
      "dns:\n  enable: true\n  default-nameserver: ['127.0.0.1:{1}', '127.0.0.1:{0}']\n"
      "  nameserver: ['127.0.0.1:{0}']\n  nameserver-policy: {{'+.pol.test': 'udp://ns.test:{0}'}}\n",
      kDnsmasqPort, kSinkPort));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(cfg) << cfg.error().message;
  // The bare domain is asked here, so '+.' has to match pol.test itself as well as names below it.
  EXPECT_EQ(policy_server(*cfg, "pol.test"), (SocketAddr{ip("127.0.0.1"), kDnsmasqPort}));
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_config::dns_parser: nameserver-policy entry '+.pol.test': bootstrap lookup "
                              "for 'ns.test' timed out; trying next bootstrap nameserver"});
  // Only a lower bound: a slow machine may take longer, but a shorter time would mean the sink was
  // not waited for.
  EXPECT_GE(took, kPolicyBootstrapTimeout);
}

TEST_F(DnsBuildPeers, ADotDefaultNameserverIsAskedOverTlsAtItsOwnPort) {
  const auto& fx = test::TlsFixtures::get();
  // Here dnsmasq is the bootstrapped nameserver, not the bootstrap: it has no record for
  // ns.vesk.test, which unbound alone can answer.
  auto dnsmasq = start_dnsmasq(kDnsmasqPort);
  const fs::path conf =
      test::write_unbound_dot_conf(dir.path(), kUnboundTlsPort, "ns.vesk.test.", {"ns.vesk.test. 300 IN A 127.0.0.1"});
  test::ChildProcess unbound(std::vector<std::string>{"unbound", "-d", "-c", conf.string()});
  ASSERT_TRUE(test::wait_for_tcp_port(kUnboundTlsPort)) << unbound.output();
  // Must precede the build, since the TLS handshake with unbound happens during it and the fixture
  // CA is not trusted otherwise.
  test::set_dot_test_roots({fx.read("ca.der")});

  // Nothing serves plain DNS on port 53 here: only TLS at 8853 can answer.
  auto cfg = build(fmt::format(
      "dns:\n  enable: true\n  default-nameserver: ['tls://127.0.0.1:{1}#{2}']\n"
      "  nameserver: ['udp://ns.vesk.test:{0}']\n  nameserver-policy: {{'+.pol.test': 'tcp://ns.vesk.test:{0}'}}\n",
      kDnsmasqPort, kUnboundTlsPort, test::kFixtureHost));
  // Reset before the first assertion, because a failing ASSERT returns at once and would leave the
  // test CA set for later tests.
  test::set_dot_test_roots({});
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(policy_server(*cfg, "pol.test"), (SocketAddr{ip("127.0.0.1"), kDnsmasqPort}));
  EXPECT_EQ(lookup(cfg->resolver, "app.test"), std::vector{ip("10.1.2.3")});
}

TEST_F(DnsBuildPeers, SystemBootstrapUsesResolvConfWithoutOurOwnListener) {
  auto dnsmasq = start_dnsmasq(53);
  // The first server is the address the config listens on and the second is dnsmasq. The build has
  // to skip its own listener, so of two entries one remains, the "1 server(s)" in the warning.
  std::ofstream(dir / "resolv.conf") << "# fixture\nnameserver 127.0.0.53\nnameserver 127.0.0.1\n";
  test::LogCapture log("warn");
  auto cfg = build("dns:\n  enable: true\n  listen: '127.0.0.53:53'\n  nameserver: ['udp://ns.test']\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(log.events(), std::vector<std::string>{
                              "WARN vesk_dns::resolver: default-nameserver not configured; bootstrapping 'ns.test' "
                              "via system DNS (1 server(s) from /etc/resolv.conf or hardcoded fallback)"});
  EXPECT_EQ(lookup(cfg->resolver, "app.test"), std::vector{ip("10.1.2.3")});
}

}  // namespace
}  // namespace vesk::config
