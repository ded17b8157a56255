// The resolver against real DNS servers on 127.0.0.1: dnsmasq instances as
// main, fallback, policy and default nameserver, each giving the test names
// its own addresses so the answer shows which list served it; and unbound
// serving DNS over TLS under a host name that only the default nameserver
// knows, bootstrapped once and then queried over TLS.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/timeout.hpp"
#include "dns/exchange.hpp"
#include "dns/resolver_build.hpp"
#include "support/async_test.hpp"
#include "support/dot_test_roots.hpp"
#include "support/dns_peers.hpp"
#include "support/netns.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::dns {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kMainPort = 5310;
constexpr std::uint16_t kFallbackPort = 5311;
constexpr std::uint16_t kPolicyPort = 5312;
constexpr std::uint16_t kDefaultPort = 5313;
constexpr std::uint16_t kResolverInteropUnboundTlsPort = 8853;
// Hang guard for one lookup; a healthy one ends in milliseconds.
constexpr auto kLookupGuard = std::chrono::seconds(10);

IpAddr resolver_interop_ip(const char* text) { return *common::parse_ip_addr(text); }

std::vector<NameserverEntry> entries(std::initializer_list<std::string> texts) {
  std::vector<NameserverEntry> out;
  for (const auto& t : texts) out.push_back(*parse_nameserver(t));
  return out;
}

class ResolverPeers : public test::AsyncTest {
 protected:
  test::ThreadNetns netns;
  fs::path dir;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    dir = fs::temp_directory_path() / ("vesk-resolver-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // In the foreground but not in debug mode (--no-daemon would serve TCP
  // inline); every query is logged.
  std::unique_ptr<test::ChildProcess> start_dnsmasq(std::uint16_t port, std::vector<std::string> records) {
    std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--log-queries",
                                  "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
                                  "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
                                  "--local=/vesk.test/"};
    for (auto& r : records) argv.push_back("--address=" + r);
    auto p = std::make_unique<test::ChildProcess>(argv);
    EXPECT_TRUE(test::wait_for_tcp_port(port)) << p->output();
    return p;
  }

  LookupOutcome lookup(const ResolverPtr& r, const char* host) {
    common::DialContext ctx;
    auto got = run(common::with_timeout(kLookupGuard, r->lookup(ctx, host)));
    if (!got) return std::unexpected(common::IoError(common::IoErrorKind::TimedOut, "lookup hung"));
    return std::move(*got);
  }
};

TEST_F(ResolverPeers, PolicyMainAndFallbackListsAnswerAsRouted) {
  auto main = start_dnsmasq(kMainPort, {"/who.vesk.test/10.0.1.1", "/pol.vesk.test/10.0.1.2", "/fb.vesk.test/10.0.1.3",
                                        "/poisoned.vesk.test/10.66.0.1"});
  auto fallback = start_dnsmasq(kFallbackPort, {"/who.vesk.test/10.0.2.1", "/pol.vesk.test/10.0.2.2",
                                                "/fb.vesk.test/10.0.2.3", "/poisoned.vesk.test/10.0.2.4"});
  auto policy = start_dnsmasq(kPolicyPort, {"/pol.vesk.test/10.0.3.2"});

  auto pol = std::make_shared<NameserverPolicy>();
  nameserver_policy_insert_name(*pol, "pol.vesk.test",
                                {nameserver_client(parse_nameserver("127.0.0.1:5312")->server, std::nullopt, nullptr)});
  auto filter = std::make_shared<FallbackFilter>();
  filter->ipcidr.push_back(*common::parse_ip_net("10.66.0.0/16"));
  filter->domain.insert_pattern("fb.vesk.test", std::monostate{});

  ResolverBuildInput in;
  in.main = entries({"127.0.0.1:5310"});
  in.fallback = entries({"tcp://127.0.0.1:5311"});
  in.policy = pol;
  in.fallback_filter = filter;
  in.system_servers = {};
  auto r = run(build_resolver(std::move(in)));
  ASSERT_TRUE(r.has_value()) << r.error().text();

  struct Case {
    const char* host;
    const char* expected;
  };
  for (const Case& c : {Case{"who.vesk.test", "10.0.1.1"}, Case{"pol.vesk.test", "10.0.3.2"},
                        Case{"fb.vesk.test", "10.0.2.3"}, Case{"poisoned.vesk.test", "10.0.2.4"}}) {
    SCOPED_TRACE(c.host);
    auto got = lookup(*r, c.host);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector{resolver_interop_ip(c.expected)});
  }
  // A name no list knows: dnsmasq's no-such-name answers are cached.
  auto nx = lookup(*r, "missing.vesk.test");
  ASSERT_TRUE(nx.has_value()) << nx.error().message();
  EXPECT_TRUE(nx->empty());
  auto read = (*r)->cache().get_fresh("missing.vesk.test");
  ASSERT_TRUE(read && read->ipv4);
  EXPECT_EQ(read->ipv4->kind, CachedFamily::Kind::NxDomain);
}

TEST_F(ResolverPeers, HostNamedTlsNameserverIsBootstrappedOnceThenAskedOverTls) {
  const auto& fx = test::TlsFixtures::get();
  auto defaults = start_dnsmasq(kDefaultPort, {"/dot.vesk.test/127.0.0.1", "/marker.vesk.test/10.9.9.9"});

  const fs::path conf =
      test::write_unbound_dot_conf(dir, kResolverInteropUnboundTlsPort, "vesk.test.", {"overtls.vesk.test. 300 IN A 10.0.4.1"});
  test::ChildProcess unbound(std::vector<std::string>{"unbound", "-d", "-c", conf.string()});
  ASSERT_TRUE(test::wait_for_tcp_port(kResolverInteropUnboundTlsPort)) << unbound.output();
  vesk::test::set_dot_test_roots({fx.read("ca.der")});

  ResolverBuildInput in;
  const std::string dot = std::string("tls://dot.vesk.test:8853#") + test::kFixtureHost;
  in.main = entries({dot});
  in.fallback = entries({"tcp://dot.vesk.test:8853"});  // the same host: bootstrapped with it
  in.default_nameservers = entries({"udp://127.0.0.1:5313"});
  in.system_servers = {};
  auto r = run(build_resolver(std::move(in)));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(std::get<TlsUpstream>((*r)->main_upstreams()[0]->transport()).server,
            (common::SocketAddr{resolver_interop_ip("127.0.0.1"), kResolverInteropUnboundTlsPort}));

  auto got = lookup(*r, "overtls.vesk.test");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::vector{resolver_interop_ip("10.0.4.1")});
  // The answer came over TLS: the cache keeps the answering upstream's label.
  bool seen = false;
  for (const auto& e : (*r)->cache().live_entries())
    if (*e.name == "overtls.vesk.test") seen = e.entry.label && *e.entry.label == "tls://dot.vesk.test:8853#vesk.test";
  EXPECT_TRUE(seen);
  vesk::test::set_dot_test_roots({});

  // dnsmasq logs queries in order: up to the marker, exactly one A query
  // for the nameserver's name.
  ASSERT_EQ(test::run_command({"kdig", "@127.0.0.1", "-p", "5313", "marker.vesk.test", "A"}), 0);
  ASSERT_TRUE(defaults->wait_for_line([](std::string_view l) { return l.find("marker.vesk.test") != l.npos; }))
      << defaults->output();
  EXPECT_EQ(test::count_occurrences(defaults->output(), "query[A] dot.vesk.test"), 1) << defaults->output();
}

}  // namespace
}  // namespace vesk::dns
