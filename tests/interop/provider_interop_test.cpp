// Proxy providers and the ECH lookup against real peers on 127.0.0.1, each
// test in its own network namespace: nginx serves provider documents that
// change between loads and fails with 404 and 500 for the cache fallback,
// tinyproxy is the download proxy, installed nodes of type http and socks5
// dial through tinyproxy and microsocks; dnsmasq serves an HTTPS record with
// an ECH configuration beside a silent UDP port, and kdig reads the record.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "config/ech_dns.hpp"
#include "config/outbound/name_filter.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/yaml/reader.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "config/raw_config_fixture.hpp"
#include "support/async_test.hpp"
#include "support/dot_test_roots.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Fixed port numbers cannot meet a listener of the host or of another test, because the fixture's
// ThreadNetns gives each test its own port space. They only have to differ from one another, as
// one test runs several peers at once.
constexpr std::uint16_t kProviderInteropNginxPort = 8080;
constexpr std::uint16_t kProviderInteropTinyproxyPort = 18080;
constexpr std::uint16_t kProviderInteropMicrosocksPort = 11080;
constexpr std::uint16_t kProviderInteropDnsmasqPort = 5300;
constexpr std::uint16_t kSilentPort = 5399;
constexpr std::uint16_t kDnsdistDohPort = 8443;

// Holds the list's mutex shared while it copies, so a load that swaps members cannot change the
// vector halfway through. The names come back in list order, and the tests compare that order too.
Names names_of(const proxy::ProviderMembers& list) {
  std::shared_lock lock(list.mutex);
  Names out;
  for (const auto& p : list.proxies) out.emplace_back(p->name());
  return out;
}

class ProviderPeers : public test::AsyncTest {
 protected:
  // Declared before the other members here, so it is destroyed after them: the processes in peers_
  // and the temporary directory go first.
  test::ThreadNetns netns;
  test::TempDir tmp{"vesk-provider-interop"};
  // Initialized from tmp, so it must stay declared after it. The canonical path is absolute and
  // free of symlinks, which lets the peers open files under it whatever their working directory
  // is.
  fs::path dir = fs::canonical(tmp.path());

  // The loopback interface of a new network namespace starts out down; until it is up, no peer can
  // be reached on 127.0.0.1.
  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }
  void TearDown() override { peers_.clear(); }

  // Launches a peer and waits for its port, so a test may connect as soon as this returns. The
  // process is stored in peers_ before the wait, which keeps its output at hand for the failure
  // message. A failed ASSERT_TRUE here leaves only this helper, not the calling test.
  void start(std::vector<std::string> argv, std::uint16_t port, bool udp = false) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    const bool up = udp ? test::wait_for_udp_port(port) : test::wait_for_tcp_port(port);
    ASSERT_TRUE(up) << argv[0] << " did not start: " << peers_.back()->output();
  }

  void start_nginx() {
    fs::create_directories(dir / "www");
    const std::string temp = dir.string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so nginx
    // finds the complete file when it starts below. "location =" matches exactly /broken.yaml and
    // answers 500 without looking for a file; any other name is served from www, or gets 404 if it
    // is not there.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log stderr;\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << temp << ";\n  proxy_temp_path " << temp << ";\n"
        << "  fastcgi_temp_path " << temp << ";\n  uwsgi_temp_path " << temp << ";\n"
        << "  scgi_temp_path " << temp << ";\n"
        << "  server {\n    listen 127.0.0.1:" << kProviderInteropNginxPort << ";\n"
        << "    root " << (dir / "www").string() << ";\n"
        << "    location = /broken.yaml { return 500; }\n"
        << "  }\n}\n";
    start({"nginx", "-e", "stderr", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, kProviderInteropNginxPort);
  }

  // Opening the stream truncates the file, so a second call with the same name replaces the whole
  // document. The www directory must exist already, so start_nginx comes first.
  void serve(const std::string& name, const std::string& text) { std::ofstream(dir / "www" / name) << text; }

  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
};

TEST_F(ProviderPeers, NginxDocumentsThroughTinyproxyAndNodesThatDial) {
  start_nginx();
  // tinyproxy drops its privileges and still reads its configuration here.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "tinyproxy.conf") << "Port " << kProviderInteropTinyproxyPort
                                        << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n";
  start({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, kProviderInteropTinyproxyPort);
  start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kProviderInteropMicrosocksPort)}, kProviderInteropMicrosocksPort);

  // The download proxy "tp" is tinyproxy, found through the registry.
  auto registry = std::make_shared<common::DialerRegistryCell>();
  auto tp = parse_proxy(*yaml::read_document(fmt::format("{{name: tp, type: http, server: 127.0.0.1, port: {}}}",
                                                         kProviderInteropTinyproxyPort)),
                        std::make_shared<proxy::DefaultTcpDialer>(), false);
  ASSERT_TRUE(tp) << tp.error();
  // Published before the first fetch, since provider "p" refers to its download proxy only by the
  // name "tp".
  registry->publish(std::make_shared<const common::OutboundRegistry>(common::OutboundRegistry{{"tp", *tp}}));

  const std::string nodes = fmt::format(
      "proxies:\n"
      "  - {{name: via-tinyproxy, type: http, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: via-microsocks, type: socks5, server: 127.0.0.1, port: {}}}\n",
      kProviderInteropTinyproxyPort, kProviderInteropMicrosocksPort);
  serve("p.yaml", nodes);
  serve("static.txt", "static body\n");
  // All three providers name the same cache file. That is how "gone" and "broken", whose URLs
  // never deliver a document, can still find the nodes that "p" stored.
  auto raw = parse_ok(fmt::format(
      "proxy-providers:\n"
      "  p: {{type: http, url: 'http://127.0.0.1:{0}/p.yaml', path: cache/p.yaml, proxy: tp}}\n"
      "  gone: {{type: http, url: 'http://127.0.0.1:{0}/gone.yaml', path: cache/p.yaml}}\n"
      "  broken: {{type: http, url: 'http://127.0.0.1:{0}/broken.yaml', path: cache/p.yaml}}\n",
      kProviderInteropNginxPort));
  // Each call builds a separate provider with its own node list. The relative path in the
  // configuration is resolved against dir, so the cache ends up at dir/cache/p.yaml.
  auto make = [&](const char* name) {
    return *build_proxy_provider(name, raw.proxy_providers->at(name), dir, false, false, registry);
  };
  auto p = make("p");
  // The view is taken before anything is loaded and is never requested again, so the checks below
  // also show that it follows later loads. Excluding type http drops via-tinyproxy and keeps
  // via-microsocks.
  NameFilters socks_only;
  socks_only.exclude_types = {"http"};
  auto group_view = p->member_view(socks_only);

  // Comparing with a whole ProviderLoadResult checks two things at once: the load did not fail,
  // and its value is true, meaning that nodes were installed. An unchanged document gives false
  // further down.
  ASSERT_EQ(run(initial_proxy_provider_fetch(p)), ProviderLoadResult(true));
  EXPECT_EQ(names_of(*p->nodes()), (Names{"via-tinyproxy", "via-microsocks"}));
  EXPECT_EQ(names_of(*group_view), Names{"via-microsocks"});
  EXPECT_FALSE(p->download_proxy_unresolved().load());
  {
    // The cache holds the document exactly as it was served, not a rewritten form of the parsed
    // nodes.
    std::ifstream in(dir / "cache/p.yaml");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), nodes);
  }
  // The installed nodes dial: a download through each reaches nginx.
  for (const auto& node : p->nodes()->proxies) {
    SCOPED_TRACE(std::string(node->name()));
    auto got = run(http_get(fmt::format("http://127.0.0.1:{}/static.txt", kProviderInteropNginxPort), {}, node));
    ASSERT_TRUE(got) << got.error().chain();
    const auto bytes = got->span();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "static body\n");
  }

  // The document changes between loads; an unchanged one installs nothing.
  EXPECT_EQ(run(load_proxy_provider(p)), ProviderLoadResult(false));
  // The new text is the old one plus a third node. The full list then has three names, and the
  // filtered view two, because second-socks is also of type socks5.
  serve("p.yaml", nodes + fmt::format("  - {{name: second-socks, type: socks5, server: 127.0.0.1, port: {}}}\n",
                                      kProviderInteropMicrosocksPort));
  EXPECT_EQ(run(load_proxy_provider(p)), ProviderLoadResult(true));
  EXPECT_EQ(names_of(*group_view), (Names{"via-microsocks", "second-socks"}));

  // 404 and 500: the first load of a new provider falls back to the cache
  // that the last load wrote; a refresh fails and keeps the nodes.
  for (const char* name : {"gone", "broken"}) {
    SCOPED_TRACE(name);
    // A fresh provider for each name, as only the initial fetch may fall back to the cache. The
    // three names expected below include second-socks, so the cache must date from the second load
    // of "p".
    auto q = make(name);
    ASSERT_EQ(run(initial_proxy_provider_fetch(q)), ProviderLoadResult(true));
    EXPECT_EQ(names_of(*q->nodes()), (Names{"via-tinyproxy", "via-microsocks", "second-socks"}));
    auto refreshed = run(load_proxy_provider(q));
    ASSERT_FALSE(refreshed);
    // One side has to be a string_view: two const char pointers would be compared by address, not
    // by text.
    EXPECT_TRUE(refreshed.error().starts_with(name == std::string_view("gone") ? "HTTP 404" : "HTTP 500"))
        << refreshed.error();
    EXPECT_EQ(q->nodes()->proxies.size(), 3u);
  }
}

TEST_F(ProviderPeers, EchConfigFromDnsmasqHttpsRecordBesideASilentResolver) {
  // priority 1, target ".", ech = 01 02 03 04
  start({"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
         "--port=" + std::to_string(kProviderInteropDnsmasqPort), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
         "--dns-rr=ech.vesk.test,65,000100000100030268320005000401020304"},
        kProviderInteropDnsmasqPort);
  // Probed over UDP, as socat opens no TCP port here. It swallows each query without replying, so
  // the lookup has to wait; a closed port would be refused at once.
  start({"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", kSilentPort), "OPEN:/dev/null"}, kSilentPort, true);

  // The bytes 01 02 03 04 encode to "AQIDBA==", the form expected both in kdig's output and in the
  // "config" option.
  const std::string want = common::base64_encode(std::vector<std::uint8_t>{1, 2, 3, 4});
  // kdig reads the same record and shows the same configuration.
  const std::string kdig_out =
      test::run_to_end({"kdig", "@127.0.0.1", "-p", std::to_string(kProviderInteropDnsmasqPort), "+short", "ech.vesk.test", "HTTPS"})
          .output;
  EXPECT_NE(kdig_out.find("ech=" + want), std::string::npos) << kdig_out;

  const common::SocketAddr dnsmasq{common::IpAddr::v4(0x7f000001), kProviderInteropDnsmasqPort};
  const common::SocketAddr silent{common::IpAddr::v4(0x7f000001), kSilentPort};
  // Both orders must give the same result: a resolver that stays silent may neither hide the
  // other's answer nor depend on its place in the list.
  for (const auto& order : {std::vector{silent, dnsmasq}, std::vector{dnsmasq, silent}}) {
    EchLookupSettings settings;
    settings.udp_resolvers = order;
    // Without DoH servers, the answer can only come from the UDP resolvers.
    settings.doh_servers.clear();
    settings.timeout = std::chrono::milliseconds(500);
    // Read anew in each round, because preresolve_ech writes into the document and a "config" left
    // from the first order would satisfy the second. Entry "b" asks for a name that dnsmasq has no
    // record for.
    auto proxies = *yaml::read_document(
        "- {name: a, server: ech.vesk.test, ech-opts: {enable: true}}\n"
        "- {name: b, server: x.test, ech-opts: {enable: true, query-server-name: missing.vesk.test}}\n");
    // A name without a record does not fail the call: "a" gets its configuration, while "b" is
    // left without a "config" key.
    ASSERT_TRUE(run(preresolve_ech(proxies.items(), true, settings)));
    EXPECT_EQ(proxies.items()[0].find("ech-opts")->find("config")->as_string(), want);
    EXPECT_EQ(proxies.items()[1].find("ech-opts")->find("config"), nullptr);
  }
}

// Both UDP resolvers silent: the lookup reaches the DoH leg, dnsdist in
// front of dnsmasq, at its second address after the first refuses.
TEST_F(ProviderPeers, EchConfigOverDohWhenTheResolversAreSilent) {
  const auto& fx = test::TlsFixtures::get();
  start({"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
         "--port=" + std::to_string(kProviderInteropDnsmasqPort), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
         "--dns-rr=ech.vesk.test,65,000100000100030268320005000401020304"},
        kProviderInteropDnsmasqPort);
  start({"socat", "-u", fmt::format("UDP-RECV:{},bind=127.0.0.1", kSilentPort), "OPEN:/dev/null"}, kSilentPort, true);
  std::ofstream(dir / "dnsdist.conf") << "setSecurityPollSuffix(\"\")\n"
                                      << "newServer({address=\"127.0.0.1:" << kProviderInteropDnsmasqPort << "\"})\n"
                                      << "addDOHLocal(\"127.0.0.1:" << kDnsdistDohPort << "\", \""
                                      << fx.path("leaf_chain.pem").string() << "\", \"" << fx.path("leaf.key").string()
                                      << "\", {\"/dns-query\"})\n";
  start({"dnsdist", "--supervised", "--disable-syslog", "-C", (dir / "dnsdist.conf").string()}, kDnsdistDohPort);
  // dnsdist presents a certificate from the test fixtures, so their CA has to be a root for this
  // lookup.
  vesk::test::set_dot_test_roots({fx.read("ca.der")});

  const common::SocketAddr silent{common::IpAddr::v4(0x7f000001), kSilentPort};
  EchLookupSettings settings;
  settings.udp_resolvers = {silent, silent};
  // Nothing listens on port 9 of 127.0.0.2: the first DoH address fails.
  settings.doh_servers = {{common::IpAddr::v4(0x7f000002), 9}, {common::IpAddr::v4(0x7f000001), kDnsdistDohPort}};
  settings.doh_host = test::kFixtureHost;
  settings.timeout = std::chrono::milliseconds(1000);
  // Returns the raw configuration bytes, whereas preresolve_ech stores them as base64 text.
  auto found = run(lookup_ech_config("ech.vesk.test", settings));
  // Reset before the assertions, since a failing ASSERT_TRUE leaves the test at once and would
  // keep the test root in place for later ones.
  vesk::test::set_dot_test_roots({});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vesk::config
