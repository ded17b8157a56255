/*
 * Builds resolvers from nameserver entries and checks both the exact errors for refused input and
 * the upstreams made from accepted input. The entries are checked first; then names of servers are
 * looked up through a bootstrap server, and the addresses found go into the upstream transports.
 * build() passes the input through build_resolver and run(), giving a resolver or an error.
 * Loopback servers act as the bootstrap and count the queries they get. The last test skips all
 * this: it makes resolvers straight from socket addresses and looks at pool reuse.
 */
#include "dns/resolver_build.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/fake_dns_upstream.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_outbound.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using test::FakeDnsUpstream;

// Dereferenced unchecked, so the text must be a valid literal address and not a host name.
IpAddr resolver_build_ip(const char* text) { return *common::parse_ip_addr(text); }

// Keeps the order given, which the tests rely on when they index upstreams. Each text must parse,
// as the result is dereferenced unchecked.
std::vector<NameserverEntry> entries(std::initializer_list<const char*> texts) {
  std::vector<NameserverEntry> out;
  for (const char* t : texts) out.push_back(*parse_nameserver(t));
  return out;
}

class ResolverBuild : public test::AsyncTest {
 protected:
  std::expected<ResolverPtr, ResolverBuildError> build(ResolverBuildInput in) { return run(build_resolver(std::move(in))); }
};

TEST_F(ResolverBuild, ChecksRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<NameserverEntry> main, fallback, defaults;
    std::string error;
  };
  const Case cases[] = {
      {"a proxied default-nameserver comes first",
       entries({"tls://1.1.1.1#P"}),
       {},
       entries({"dns.test", "9.9.9.9#P"}),
       "default-nameserver entry 'udp://9.9.9.9:53 (default-nameserver may not use #PROXY)' must be a plain UDP/TCP "
       "nameserver (tls:// and https:// are not allowed here because they would create a bootstrap loop)"},
      {"an encrypted proxied main entry",
       entries({"8.8.8.8#nope", "tls://1.1.1.1:853#name"}),
       {},
       {},
       "nameserver 'udp://8.8.8.8:53' references proxy 'nope', which is not defined"},
      {"a proxied tls entry",
       {NameserverEntry{parse_nameserver("tls://1.1.1.1")->server, "P"}},
       {},
       {},
       "nameserver 'tls://1.1.1.1:853#1.1.1.1' uses proxy 'P' on a tls:///https:// entry; DoT/DoH routing through a "
       "proxy is not implemented yet — use plain udp:// or tcp:// (issue #67 phase 2 follow-up)"},
      {"main before fallback",
       entries({"tcp://8.8.8.8#m"}),
       entries({"8.8.4.4#f"}),
       {},
       "nameserver 'tcp://8.8.8.8:53' references proxy 'm', which is not defined"},
      {"proxies before a host-named default-nameserver",
       {},
       entries({"8.8.4.4#f"}),
       entries({"dns.test"}),
       "nameserver 'udp://8.8.4.4:53' references proxy 'f', which is not defined"},
      {"a host-named default-nameserver",
       entries({"8.8.8.8#P"}),
       {},
       entries({"1.1.1.1", "tcp://dns.test:5353"}),
       "default-nameserver entry 'tcp://dns.test:5353' must be a plain UDP/TCP nameserver (tls:// and https:// are not "
       "allowed here because they would create a bootstrap loop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverBuildInput in;
    in.main = c.main;
    in.fallback = c.fallback;
    in.default_nameservers = c.defaults;
    in.proxy_names = {"P"};
    in.system_servers = {};
    auto r = build(std::move(in));
    // Reading error() from a result that holds a value is undefined, so a wrong success has to
    // stop here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// ns.test stands in two main entries but is queried once: lookups go by host name, not by entry.
TEST_F(ResolverBuild, HostNamesAreBootstrappedOnceThroughTheDefaultNameserver) {
  FakeDnsUpstream boot(io_);
  // With both families on offer the IPv4 address is the one used below; v6.test has only IPv6, and
  // that is then taken.
  boot.set("ns.test", {.addresses = {resolver_build_ip("127.0.0.53"), resolver_build_ip("2001:db8::53")}});
  boot.set("v6.test", {.addresses = {resolver_build_ip("2001:db8::66")}});
  ResolverBuildInput in;
  in.main = entries({"tls://ns.test", "udp://ns.test:5353", "8.8.8.8"});
  in.fallback = entries({"tcp://v6.test"});
  // The temporary string lives until the full expression ends, so the pointer from c_str() stays
  // valid while entries() parses it.
  in.default_nameservers = entries({("udp://127.0.0.1:" + std::to_string(boot.port())).c_str()});
  // With no system servers, the lookups can only go through the default nameserver above.
  in.system_servers = {};
  auto r = build(std::move(in));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(boot.queries("ns.test", RecordType::A), 1);
  EXPECT_EQ(boot.queries("v6.test", RecordType::AAAA), 1);

  const auto& main = (*r)->main_upstreams();
  ASSERT_EQ(main.size(), 3u);
  const auto& tls = std::get<TlsUpstream>(main[0]->transport());
  // The entry gave no port, so TLS gets 853; the explicit 5353 and the plain TCP default of 53 are
  // checked below.
  EXPECT_EQ(tls.server, (common::SocketAddr{resolver_build_ip("127.0.0.53"), 853}));
  // The connection goes to the address found, but the host name is kept for TLS.
  EXPECT_EQ(*tls.server_name, "ns.test");
  EXPECT_EQ(upstream_label(*main[0]), "tls://ns.test");
  EXPECT_EQ(std::get<UdpUpstream>(main[1]->transport()).server, (common::SocketAddr{resolver_build_ip("127.0.0.53"), 5353}));
  // Must not be null, as the next check dereferences it.
  ASSERT_NE((*r)->fallback_upstreams(), nullptr);
  EXPECT_EQ(std::get<TcpUpstream>((*(*r)->fallback_upstreams())[0]->transport()).server,
            (common::SocketAddr{resolver_build_ip("2001:db8::66"), 53}));
}

// Without a default nameserver the lookups go to the system servers. Each server knows one of the
// two names, so both lookups succeed only if the build can get past a server that has no answer.
TEST_F(ResolverBuild, SystemServersBootstrapWithAWarningPerName) {
  FakeDnsUpstream s1(io_), s2(io_);
  s1.set("a.test", {.addresses = {resolver_build_ip("10.0.0.1")}});
  s2.set("b.test", {.addresses = {resolver_build_ip("10.0.0.2")}});
  ResolverBuildInput in;
  // The repeated a.test must give one warning only, and b.test comes first to show that the
  // warnings are in name order and not in entry order.
  in.main = entries({"b.test", "a.test", "a.test"});
  in.system_servers = {s1.addr(), s2.addr()};
  // Has to exist before build() runs, or the warnings would be missed.
  test::LogCapture log("warn");
  auto r = build(std::move(in));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::vector<std::string> want = {
      "WARN vesk_dns::resolver: default-nameserver not configured; bootstrapping 'a.test' via system DNS (2 server(s) "
      "from /etc/resolv.conf or hardcoded fallback)",
      "WARN vesk_dns::resolver: default-nameserver not configured; bootstrapping 'b.test' via system DNS (2 server(s) "
      "from /etc/resolv.conf or hardcoded fallback)"};
  EXPECT_EQ(log.events(), want);
  EXPECT_EQ(std::get<UdpUpstream>((*r)->main_upstreams()[0]->transport()).server.ip, resolver_build_ip("10.0.0.2"));
  EXPECT_EQ(std::get<UdpUpstream>((*r)->main_upstreams()[1]->transport()).server.ip, resolver_build_ip("10.0.0.1"));
  EXPECT_EQ(default_system_dns_servers().size(), 2u);
}

// Separates a bootstrap server that replies without addresses from one that cannot be reached;
// both errors name the host.
TEST_F(ResolverBuild, BootstrapFailuresNameTheHostAndTheCause) {
  FakeDnsUpstream boot(io_);
  // Scripted with nothing in it, so the server replies but has no address to give.
  boot.set("empty.test", {});
  const std::string boot_entry = "127.0.0.1:" + std::to_string(boot.port());
  {
    ResolverBuildInput in;
    in.main = entries({"empty.test"});
    in.default_nameservers = entries({boot_entry.c_str()});
    auto r = build(std::move(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "cannot resolve 'empty.test' via bootstrap nameserver: no addresses returned");
  }
  {
    // Nothing listens on the responder's port over TCP: the exchange fails.
    ResolverBuildInput in;
    in.main = entries({"ns.test"});
    in.default_nameservers = entries({("tcp://" + boot_entry).c_str()});
    auto r = build(std::move(in));
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the rest is the system's own error text and differs
    // between platforms.
    EXPECT_TRUE(r.error().text().starts_with("cannot resolve 'ns.test' via bootstrap nameserver: io: ")) << r.error().text();
  }
}

// There is neither a default nameserver nor a system server, so a real lookup could not succeed;
// the build passes because the lookup is put off.
TEST_F(ResolverBuild, OfflineValidationDefersTheBootstrap) {
  ResolverBuildInput in;
  in.main = entries({"tls://dns.test"});
  in.offline_validation = true;
  in.system_servers = {};
  test::LogCapture log("debug");
  auto r = build(std::move(in));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(log.contains("offline validation: deferred DNS bootstrap for 'dns.test'"));
  // The upstream still exists, with this constant in place of the address that was not looked up.
  EXPECT_EQ(std::get<TlsUpstream>((*r)->main_upstreams()[0]->transport()).server.ip, kDeferredBootstrapAddress);
}

TEST_F(ResolverBuild, ProxiedEntriesCarryTheirOutbound) {
  auto log = std::make_shared<std::vector<fake::DialRecord>>();
  auto proxy = fake::forwarding_proxy(common::SocketAddr{resolver_build_ip("127.0.0.1"), 9}, log);
  ResolverBuildInput in;
  in.main = entries({"udp://10.0.0.1#P"});
  in.proxy_names = {"P"};
  // Holds proxy by reference, so proxy must outlive each build that uses this input.
  in.find_proxy = [&](std::string_view name) { return name == "P" ? proxy : nullptr; };
  // Passes a copy and not a move, because the input is changed and built again below.
  auto r = build(in);
  ASSERT_TRUE(r.has_value());
  // The upstream holds the very outbound that find_proxy returned. The label below marks it with
  // #PROXY and leaves out its name.
  EXPECT_EQ((*r)->main_upstreams()[0]->proxy(), proxy);
  EXPECT_EQ(upstream_label(*(*r)->main_upstreams()[0]), "10.0.0.1#PROXY");

  // Defined by name but not to be found: not silently sent around the proxy.
  in.find_proxy = nullptr;
  auto missing = build(in);
  ASSERT_FALSE(missing.has_value());
  // A name must pass both the list and the lookup; failing either gives the same error text.
  EXPECT_EQ(missing.error().text(), "nameserver 'udp://10.0.0.1:53' references proxy 'P', which is not defined");
}

TEST(ResolverConstruction, NewResolverPoolReuseAndDefaultNameserverAddresses) {
  auto r = new_resolver({{resolver_build_ip("10.0.0.1"), 53}}, {}, nullptr, false, true);
  ASSERT_EQ(r->main_upstreams().size(), 1u);
  EXPECT_EQ(r->main_upstreams()[0]->timeout(), kUpstreamTimeout);
  // An empty fallback list becomes a null pointer, so callers must test it before use. The second
  // resolver below has one entry and gets a list.
  EXPECT_EQ(r->fallback_upstreams(), nullptr);
  EXPECT_TRUE(r->ipv6());
  EXPECT_EQ(r->enhanced_mode(), kEnhancedModeNormal);
  EXPECT_EQ(new_resolver({}, {{resolver_build_ip("10.0.0.2"), 5353}}, nullptr, false, false)->fallback_upstreams()->size(), 1u);

  auto pool = *new_fake_ip_pool(*common::parse_ip_net("198.18.0.1/16"), new_memory_store());
  r->set_fake_ip_pools(pool, nullptr);
  EXPECT_EQ(reuse_fake_ip_pool(*r, *common::parse_ip_net("198.18.5.5/16")), pool);
  // The /15 covers the pool's range, but a different prefix length is a different network, so
  // there is no reuse.
  EXPECT_EQ(reuse_fake_ip_pool(*r, *common::parse_ip_net("198.18.0.1/15")), nullptr);
  EXPECT_EQ(reuse_fake_ip_pool(*r, *common::parse_ip_net("fc00::/16")), nullptr);

  struct Case {
    const char* entry;
    common::SocketAddr addr;
  };
  // A missing port comes from the scheme, 53 for tcp and 443 for https, while an explicit one such
  // as 8853 is kept. The path of the https entry has no effect on the address.
  for (const Case& c : {Case{"udp://10.0.0.1:5353", {resolver_build_ip("10.0.0.1"), 5353}}, Case{"tcp://10.0.0.2", {resolver_build_ip("10.0.0.2"), 53}},
                        Case{"tls://10.0.0.3:8853", {resolver_build_ip("10.0.0.3"), 8853}},
                        Case{"https://10.0.0.4/q", {resolver_build_ip("10.0.0.4"), 443}}}) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(default_nameserver_addr(parse_nameserver(c.entry)->server), c.addr);
  }
}

}  // namespace
}  // namespace vesk::dns
