/*
 * Tests how the dns section, the hosts section and the system hosts file become running resolvers.
 * The fixture builds from YAML text with its own directory, proxy registry and system settings, so
 * results do not depend on the machine; captured log events show the warnings. Cases cover a
 * disabled section, errors, full assembly, test mode, and fake-ip pools, which a rebuild may take
 * over from the resolver passed as previous. The last tests check path comparison and system hosts
 * parsing and merging directly.
 */
#include "config/dns_build.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "config/hosts_build.hpp"
#include "config/listener_config.hpp"
#include "config/raw_config_fixture.hpp"
#include "dns/fake_dns_upstream.hpp"
#include "dns/resolver_build.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::IpAddr;
using common::SocketAddr;

IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }

// Binary mode writes the bytes as given, and the stream closes on return, so a reader started
// afterwards sees the whole file.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The prefix is 30 characters long, which is the offset cut from each event; the two must change
// together. Warnings from other log targets are left out.
std::vector<std::string> warnings(const test::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& e : log.events())
    if (e.starts_with("WARN vesk_config::dns_parser: ")) out.push_back(e.substr(30));
  return out;
}

// The addresses the hosts table gives `name`, comma-separated; "-" for none.
std::string hosts_of(const dns::HostsTable& t, std::string_view name) {
  // An entry can exist without addresses, so both cases are tested before the list is read.
  const dns::HostsEntry* e = t.search(name);
  if (e == nullptr || e->addresses() == nullptr) return "-";
  std::string out;
  for (const IpAddr& a : *e->addresses()) out += (out.empty() ? "" : ",") + a.to_string();
  return out;
}

// Fixture for the build tests. Each test gets a fresh directory that serves as configuration
// directory and holds the system files, so snapshots and hosts from one test cannot reach another.
class DnsBuild : public test::AsyncTest {
 protected:
  test::TempDir dir{"vesk-dns-build"};
  // This proxy's server is a host name on purpose: the warning about a nameserver reached through
  // such a proxy depends on it.
  common::OutboundRegistry registry{
      {"named", std::make_shared<proxy::test::StubProxy>("named", common::AdapterType::Socks5, "proxy.test:1080")}};
  // Null unless a test sets it, which makes a build start without anything to take over.
  dns::ResolverPtr previous;

  DnsBuild() { write_file(dir / "hosts", "10.0.0.7 sys.test\n"); }

  ~DnsBuild() override {
    // Snapshot stores end their persistence tasks when dropped.
    previous.reset();
    // A stopped event loop runs nothing until it is restarted. The poll then lets the persistence
    // tasks finish while the loop and the directory still exist, since members and base are
    // destroyed after this body.
    io_.restart();
    io_.poll();
  }

  // Replaces the machine's hosts file, resolv.conf and public upstream. The constructor writes
  // just the hosts file; resolv.conf is a path with no file behind it.
  DnsSystemSettings system() const {
    return {.hosts_file = dir / "hosts",
            .resolv_conf = dir / "resolv.conf",
            .disabled_upstream = {ip("127.0.0.1"), 9}};
  }

  // Runs the build to completion before returning, so the input and the configuration outlive the
  // work. With no rule providers given, a policy naming a rule set has nothing to find.
  ConfigResult<DnsConfig> build(const RawConfig& raw, bool test_mode = false) {
    DnsBuildInput in{.raw = raw,
                     .registry = registry,
                     .geoip_path = std::nullopt,
                     .config_dir = dir.path(),
                     .geosite = nullptr,
                     .rule_providers = nullptr,
                     .previous = previous,
                     .config_test_mode = test_mode,
                     .system = system()};
    return run(build_dns_config(in));
  }
  // The parsed temporary lives until the inner call returns, which is long enough because that
  // call finishes the build.
  ConfigResult<DnsConfig> build(std::string_view yaml, bool test_mode = false) {
    return build(parse_ok(yaml), test_mode);
  }
};

TEST_F(DnsBuild, ADisabledSectionAsksOneUpstreamAndAnswersFromHosts) {
  struct Case {
    const char* name;
    const char* yaml;
    bool use_hosts;
    std::vector<std::string> warnings = {};
  };
  // A listen key that is present but empty still counts as set and warns. use-hosts is honoured
  // although the section is disabled.
  const Case cases[] = {
      {"no section", "hosts: {a.test: 10.0.0.1}", true},
      {"listen without enable", "hosts: {a.test: 10.0.0.1}\ndns: {listen: '127.0.0.1:53'}", true,
       {"dns.listen is set but dns.enable is false — no DNS listener is started"}},
      {"empty listen still warns", "hosts: {a.test: 10.0.0.1}\ndns: {enable: false, listen: '', use-hosts: false}",
       false, {"dns.listen is set but dns.enable is false — no DNS listener is started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("warn");
    auto cfg = build(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_FALSE(cfg->enabled);
    EXPECT_FALSE(cfg->listen);
    EXPECT_EQ(cfg->proxy_server_resolver, nullptr);
    // A disabled section still yields a usable resolver, with a single upstream taken from the
    // system settings.
    const dns::Resolver& r = *cfg->resolver;
    ASSERT_EQ(r.main_upstreams().size(), 1u);
    // std::get throws on another transport, so this also proves that the upstream is plain UDP.
    EXPECT_EQ(std::get<dns::UdpUpstream>(r.main_upstreams()[0]->transport()).server, (SocketAddr{ip("127.0.0.1"), 9}));
    EXPECT_EQ(r.fallback_upstreams(), nullptr);
    EXPECT_EQ(r.nameserver_policy(), nullptr);
    EXPECT_EQ(r.use_hosts(), c.use_hosts);
    EXPECT_EQ(hosts_of(*r.hosts(), "a.test"), "10.0.0.1");
    EXPECT_EQ(hosts_of(*r.hosts(), "sys.test"), "-");  // the system file is not read
    EXPECT_EQ(warnings(log), c.warnings);
  }
  // The cases above ran with the fixture's replacement address; this pins the default used without
  // one.
  EXPECT_EQ(DnsSystemSettings{}.disabled_upstream, (SocketAddr{ip("8.8.8.8"), 53}));
}

TEST_F(DnsBuild, EnabledSectionFailuresAndWarnings) {
  // Takes the parser's own wording, so the rows below pin what the build puts in front of it.
  const std::string bad_port = dns::parse_nameserver("udp://1.1.1.1:0").error().text();
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // empty: builds
    std::vector<std::string> warnings = {};
  };
  // An unknown mode warns and falls back, but strict turns it into an error. Some parts are
  // checked although unused, such as hosts values with use-hosts off, while a bad fake-ip range is
  // ignored outside fake-ip mode. In the last row one of two tagged nameservers warns: the server
  // of "named" is a host name, that of "pinned" an IP literal.
  const Case cases[] = {
      {"bad nameserver", "dns: {enable: true, nameserver: [8.8.8.8, 'udp://1.1.1.1:0']}",
       "failed to parse nameserver 'udp://1.1.1.1:0': " + bad_port},
      {"bad proxy-server-nameserver", "dns: {enable: true, proxy-server-nameserver: ['udp://1.1.1.1:0']}",
       "failed to parse nameserver 'udp://1.1.1.1:0': " + bad_port},
      {"enhanced mode is case-sensitive", "dns: {enable: true, enhanced-mode: FAKE-IP}", "",
       {"dns.enhanced-mode: unknown value 'FAKE-IP'; using the default resolver mode"}},
      {"enhanced mode strict", "strict: true\ndns: {enable: true, enhanced-mode: FAKE-IP}",
       "dns.enhanced-mode: unknown value 'FAKE-IP' (strict mode)"},
      {"bad listen", "dns: {enable: true, listen: 'localhost:53'}",
       parse_listen_addr("dns.listen", std::string("localhost:53")).error().message},
      {"hosts are built without use-hosts", "hosts: {a.test: nodot}\ndns: {enable: true, use-hosts: false}",
       "hosts: value 'nodot' for host 'a.test' is neither an IP address nor a valid domain alias"},
      {"proxy-server resolver errors are prefixed",
       "dns: {enable: true, default-nameserver: ['9.9.9.9#named'], proxy-server-nameserver: [1.1.1.1]}",
       "proxy-server-nameserver: default-nameserver entry 'udp://9.9.9.9:53 (default-nameserver may not use "
       "#PROXY)' must be a plain UDP/TCP nameserver (tls:// and https:// are not allowed here because they would "
       "create a bootstrap loop)"},
      {"policy errors pass through", "dns: {enable: true, nameserver-policy: {'rule-set:x': 1.1.1.1}}",
       "nameserver-policy: not found rule-set: x"},
      {"main resolver errors pass through", "dns: {enable: true, nameserver: ['8.8.8.8#nope']}",
       "nameserver 'udp://8.8.8.8:53' references proxy 'nope', which is not defined"},
      {"bad fake-ip range", "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/33}",
       "dns.fake-ip-range '10.0.0.0/33' is not a valid CIDR: invalid IP address syntax"},
      {"range unread outside fake-ip mode", "dns: {enable: true, fake-ip-range: nonsense}", ""},
      {"filter mode is case-sensitive", "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-filter-mode: White-List}",
       "", {"dns.fake-ip-filter-mode 'White-List' unknown; using 'blacklist'"}},
      {"detour reached by host name",
       "dns: {enable: true, proxy-server-nameserver: ['1.1.1.1#named', '1.1.1.2#pinned']}", "",
       {"dns.proxy-server-nameserver 'udp://1.1.1.1:53' is tagged #named, but 'named' is itself reached by hostname — "
        "resolving that hostname is what this nameserver exists to do, so the lookup re-enters the resolver, is "
        "fenced to hosts: + cache, and falls through to the system resolver on a miss. Pin the node's server in "
        "hosts:, give it an IP-literal server:, or drop the #named tag."}},
  };
  // Added here rather than in the fixture because just the last row refers to it; it must be in
  // place before the loop builds.
  registry["pinned"] = std::make_shared<proxy::test::StubProxy>("pinned", common::AdapterType::Socks5, "10.0.0.1:1080");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("warn");
    auto cfg = build(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message;
      EXPECT_TRUE(cfg->enabled);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message, c.error);
    }
    // Checked for failing rows as well, so an error must not come with warnings that the row does
    // not list.
    EXPECT_EQ(warnings(log), c.warnings);
  }
}

TEST_F(DnsBuild, EnabledSectionAssemblesTheResolvers) {
  test::FakeDnsUpstream boot(io_);
  // The fake server answers for ns.test alone, which the main and the proxy-server nameserver
  // lists both name. Its address therefore shows up in both resolvers.
  boot.set("ns.test", {.addresses = {ip("127.0.0.9")}});
  // The text is a format string because the fake server's port is known only at run time, so
  // literal braces are doubled.
  const std::string yaml = fmt::format(
      "ipv6: true\n"
      "hosts: {{a.test: 10.0.0.1}}\n"
      "dns:\n"
      "  enable: true\n"
      "  listen: ':5353'\n"
      "  enhanced-mode: redir-host\n"
      "  default-nameserver: ['127.0.0.1:{}']\n"
      "  nameserver: ['tcp://ns.test:5300', 10.0.0.53]\n"
      "  fallback: [10.0.0.54]\n"
      "  fallback-filter: {{geoip: false, ipcidr: [240.0.0.0/4]}}\n"
      "  proxy-server-nameserver: ['ns.test']\n"
      "  nameserver-policy: {{'+.corp.test': 10.0.0.55}}\n",
      boot.port());
  test::LogCapture log("warn");
  auto cfg = build(yaml);
  ASSERT_TRUE(cfg) << cfg.error().message;
  // A listen value without a host binds to all IPv4 addresses.
  EXPECT_EQ(cfg->listen, (SocketAddr{ip("0.0.0.0"), 5353}));
  const dns::Resolver& r = *cfg->resolver;
  EXPECT_EQ(r.enhanced_mode(), dns::kEnhancedModeRedirHost);
  EXPECT_TRUE(r.ipv6());
  // The host name was resolved through the default nameserver, while port 5300 came from the
  // configuration. The order of the nameserver list is kept, so this is the first entry.
  EXPECT_EQ(std::get<dns::TcpUpstream>(r.main_upstreams()[0]->transport()).server, (SocketAddr{ip("127.0.0.9"), 5300}));
  ASSERT_NE(r.fallback_upstreams(), nullptr);
  ASSERT_NE(r.fallback_filter(), nullptr);
  EXPECT_EQ(r.fallback_filter()->ipcidr.size(), 1u);
  ASSERT_NE(r.nameserver_policy(), nullptr);
  EXPECT_NE(dns::nameserver_policy_match(*r.nameserver_policy(), "x.corp.test"), nullptr);
  EXPECT_EQ(hosts_of(*r.hosts(), "sys.test"), "10.0.0.7");
  // redir-host mode hands out no fake addresses, so there is no pool.
  EXPECT_EQ(r.ipv4_pool(), nullptr);

  ASSERT_NE(cfg->proxy_server_resolver, nullptr);
  const dns::Resolver& ps = *cfg->proxy_server_resolver;
  // An entry without scheme and port becomes UDP on port 53. This resolver takes neither fallback,
  // policy nor enhanced mode from the main section.
  EXPECT_EQ(std::get<dns::UdpUpstream>(ps.main_upstreams()[0]->transport()).server, (SocketAddr{ip("127.0.0.9"), 53}));
  EXPECT_EQ(ps.fallback_upstreams(), nullptr);
  EXPECT_EQ(ps.nameserver_policy(), nullptr);
  EXPECT_EQ(ps.enhanced_mode(), dns::kEnhancedModeNormal);
  // A table of its own, filled alike.
  EXPECT_NE(ps.hosts(), r.hosts());
  // Comparing contents as well as pointers shows that the second table was filled from both
  // sources, the hosts section and the system file.
  EXPECT_EQ(hosts_of(*ps.hosts(), "a.test"), "10.0.0.1");
  EXPECT_EQ(hosts_of(*ps.hosts(), "sys.test"), "10.0.0.7");
  // Each resolver bootstraps on its own.
  EXPECT_EQ(boot.queries("ns.test", dns::RecordType::A), 2);
  // The capture has been open since before the build, so this covers the whole assembly.
  EXPECT_TRUE(warnings(log).empty());

  // An explicitly empty list means no separate resolver. The hosts file still exists in the
  // directory, so the missing name shows that use-system-hosts: false kept it from being read.
  auto none = build("dns: {enable: true, proxy-server-nameserver: [], use-system-hosts: false}");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->proxy_server_resolver, nullptr);
  EXPECT_EQ(hosts_of(*none->resolver->hosts(), "sys.test"), "-");
}

TEST_F(DnsBuild, ConfigurationTestsDeferEveryLookup) {
  // No server is set up that could answer for these names, so the build succeeds because test mode
  // skips the lookups.
  auto cfg = build(
      "dns: {enable: true, nameserver: ['ns.test', 10.0.0.1], proxy-server-nameserver: ['ps.test'], "
      "nameserver-policy: {a.test: 'tls://pol.test'}}",
      /*test_mode=*/true);
  ASSERT_TRUE(cfg) << cfg.error().message;
  const auto* list = dns::nameserver_policy_match(*cfg->resolver->nameserver_policy(), "a.test");
  ASSERT_NE(list, nullptr);
  // The unresolved name is replaced by an address from a range reserved for documentation, which
  // keeps the upstream well formed without a real server behind it.
  EXPECT_EQ(std::get<dns::TlsUpstream>((*list)[0]->transport()).server.ip, ip("192.0.2.1"));
}

TEST_F(DnsBuild, FakeIpPoolAndFilter) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* range;
    bool v6;
    // The snapshot's file name in the configuration directory; without one the pool must live in
    // memory.
    std::optional<const char*> snapshot;
    bool whitelist = false;
    // Whether the row configures a filter that must match.
    bool filtered = false;
  };
  const Case cases[] = {
      {"default range in memory", "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-filter: [+.skip.test]}",
       "198.18.0.1/16", false, std::nullopt, false, true},
      {"IPv6 range with a snapshot",
       "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 'fc00::/64', store-fake-ip: true}", "fc00::/64",
       true, "fakeip-v6.json"},
      {"IPv4 snapshot, whitelist",
       "dns: {enable: true, enhanced-mode: fake-ip, store-fake-ip: true, fake-ip-filter-mode: white-list, "
       "fake-ip-filter: [+.only.test]}",
       "198.18.0.1/16", false, "fakeip-v4.json", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = build(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().message;
    const dns::Resolver& r = *cfg->resolver;
    const dns::FakeIpPoolPtr& pool = c.v6 ? r.ipv6_pool() : r.ipv4_pool();
    ASSERT_NE(pool, nullptr);
    // The range's family decides which pool exists; the other must stay null.
    EXPECT_EQ(c.v6 ? r.ipv4_pool() : r.ipv6_pool(), nullptr);
    EXPECT_EQ(pool->range(), *common::parse_ip_net(c.range));
    if (c.snapshot) EXPECT_EQ(pool->store()->snapshot_path(), dir / *c.snapshot);
    else EXPECT_EQ(pool->store()->snapshot_path(), std::nullopt);
    ASSERT_NE(r.fake_ip_filter(), nullptr);
    EXPECT_EQ(r.fake_ip_filter()->whitelist, c.whitelist);
    // The probe name must match in rows with a filter. For the row without one the second operand
    // makes the check pass whatever matches() returns.
    EXPECT_TRUE(r.fake_ip_filter()->matches(c.whitelist ? "x.only.test" : "x.skip.test") || !c.filtered);
  }
}

// A rebuild keeps the running pool, with its mappings, when range and store
// path are unchanged.
TEST_F(DnsBuild, RebuildKeepsAnUnchangedPool) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    bool kept;
  };
  const Case cases[] = {
      {"same range in memory", "dns: {enable: true, enhanced-mode: fake-ip}",
       "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.7.7/16}", true},
      {"filter changed", "dns: {enable: true, enhanced-mode: fake-ip}",
       "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-filter: [+.keep.test]}", true},
      {"same snapshot", "dns: {enable: true, enhanced-mode: fake-ip, store-fake-ip: true}",
       "dns: {enable: true, enhanced-mode: fake-ip, store-fake-ip: true, nameserver: [10.0.0.1]}", true},
      {"store switched on", "dns: {enable: true, enhanced-mode: fake-ip}",
       "dns: {enable: true, enhanced-mode: fake-ip, store-fake-ip: true}", false},
      {"store switched off", "dns: {enable: true, enhanced-mode: fake-ip, store-fake-ip: true}",
       "dns: {enable: true, enhanced-mode: fake-ip}", false},
      {"range changed", "dns: {enable: true, enhanced-mode: fake-ip}",
       "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.19.0.1/16}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first build could take over the pool of the row before and would not start
    // afresh.
    previous.reset();
    auto first = build(c.before);
    ASSERT_TRUE(first) << first.error().message;
    // The handle is copied, so the old pool stays alive and the comparison below is between two
    // live pools.
    const dns::FakeIpPoolPtr old_pool = first->resolver->ipv4_pool();
    // This mapping is the state that a kept pool has to carry over the rebuild.
    const IpAddr handed = old_pool->allocate_fake_ip("keep.test");
    // Hands the first resolver to the next build, which is what makes that build a rebuild.
    previous = first->resolver;
    auto second = build(c.after);
    ASSERT_TRUE(second) << second.error().message;
    const dns::FakeIpPoolPtr& pool = second->resolver->ipv4_pool();
    EXPECT_EQ(pool == old_pool, c.kept);
    if (c.kept) {
      EXPECT_EQ(pool->fake_ip_host_by_ip(handed), "keep.test");
    }
    // The filter is the new configuration's, also on a kept pool.
    const std::string_view after = c.after;
    // The expectation is read from the YAML: the pattern "+.keep.test" covers keep.test itself,
    // and just the "filter changed" row contains it. There the pool is old and the filter new.
    EXPECT_EQ(second->resolver->fake_ip_filter()->matches("keep.test"), after.find("+.keep.test") != after.npos);
  }
  fs::remove(dir / "fakeip-v4.json");
}

TEST(SamePath, ComparesResolvedPathsElseComponents) {
  test::TempDir dir;
  write_file(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  using P = std::optional<fs::path>;
  struct Case {
    const char* name;
    P a, b;
    bool same;
  };
  // Paths that exist are resolved, so a link equals its target. The relative ones are compared by
  // component: an inner "." and extra or trailing separators do not count, but a leading "." does,
  // so "./a" differs from "a".
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", std::nullopt, P{"a/fakeip-v4.json"}, false},
      {"repeated separators", P{"a//fakeip-v4.json"}, P{"a/fakeip-v4.json"}, true},
      {"trailing separator and dot", P{"a/./b/"}, P{"a/b"}, true},
      {"leading dot kept", P{"./a"}, P{"a"}, false},
      {"different names", P{"a/fakeip-v4.json"}, P{"a/fakeip-v6.json"}, false},
      {"link resolves to its target", P{dir / "link.json"}, P{dir / "real.json"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(same_path(c.b, c.a), c.same);
  }
}

TEST(SystemHosts, LinesGiveNamesWithTheirAddresses) {
  // Names are lowered, also outside ASCII, and lose a trailing dot; carriage returns and comments
  // are cut. A line without a valid address is skipped, "..." gives no name, and an address with
  // no names adds nothing.
  const auto got = parse_system_hosts(
      "# comment line\n"
      "10.0.0.1 Router.Lan. router\r\n"
      "10.0.0.2 router   # the second address\n"
      "\t::1\tlocalhost ip6-localhost\n"
      "not-an-address name.test\n"
      "10.0.0.3 ... \xC3\x84rger.test\n"
      "   \n"
      "10.0.0.4");
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& e : got) {
    std::string addrs;
    for (const IpAddr& a : e.addresses) addrs += (addrs.empty() ? "" : ",") + a.to_string();
    flat.emplace_back(e.name, addrs);
  }
  // Entries stand in the order in which names first appear. "router" occurs on two lines and
  // becomes one entry with both addresses in file order.
  const std::vector<std::pair<std::string, std::string>> want{{"router.lan", "10.0.0.1"},
                                                              {"router", "10.0.0.1,10.0.0.2"},
                                                              {"localhost", "::1"},
                                                              {"ip6-localhost", "::1"},
                                                              {"\xC3\xA4rger.test", "10.0.0.3"}};
  EXPECT_EQ(flat, want);
}

// Loading the file is asynchronous, so this fixture needs the event loop but none of the resolver
// setup above.
class SystemHostsFile : public test::AsyncTest {
 protected:
  test::TempDir dir;
};

TEST_F(SystemHostsFile, ConfiguredHostsWinAndUnreadableFilesWarn) {
  write_file(dir / "hosts", "10.0.0.1 router.lan router\n10.0.0.9 a.test\n10.0.0.5 new.test\n");
  const RawConfig raw = parse_ok("hosts: {'+.lan': 10.1.1.1, a.test: 10.1.1.2}");
  auto table = build_hosts(&*raw.hosts, false);
  ASSERT_TRUE(table);
  {
    test::LogCapture log("warn");
    run(load_system_hosts(*table, dir / "hosts"));
    EXPECT_TRUE(warnings(log).empty());
  }
  EXPECT_EQ(hosts_of(*table, "router.lan"), "10.1.1.1");
  EXPECT_EQ(hosts_of(*table, "router"), "10.0.0.1");
  EXPECT_EQ(hosts_of(*table, "a.test"), "10.1.1.2");
  EXPECT_EQ(hosts_of(*table, "new.test"), "10.0.0.5");

  // e9 alone is a Latin-1 letter and not valid UTF-8. The file then counts as unreadable as a
  // whole, so its valid address adds no entry either.
  write_file(dir / "latin1", "10.0.0.1 caf\xE9.test\n");
  struct Case {
    const char* file;
    // Just the start is compared; the reason that follows differs between the two files.
    std::string warning_start;
  };
  for (const Case& c : {Case{"missing", "use-system-hosts: cannot read " + (dir / "missing").string() + ": "},
                        Case{"latin1", "use-system-hosts: cannot read " + (dir / "latin1").string() + ": "}}) {
    SCOPED_TRACE(c.file);
    // A fresh table per file, so the count below shows what that load alone added.
    dns::HostsTable empty;
    test::LogCapture log("warn");
    run(load_system_hosts(empty, dir / c.file));
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with(c.warning_start)) << w[0];
    EXPECT_EQ(empty.entry_count(), 0u);
  }
}

}  // namespace
}  // namespace vesk::config
