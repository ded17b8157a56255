// Proxy entries read by parse_proxy against real peers on loopback: an
// `http` entry through tinyproxy and a `socks5` entry through microsocks
// (both with credentials) fetch nginx's page; `direct` entries with `dns`
// resolve through dnsmasq, a bare IP on port 53 and an address with a port.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/stream/stream_io.hpp"
#include "config/yaml/reader.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs each proxy entry as a configuration would give it: a test starts its peers, `parse` turns
// one line of YAML into an outbound, and `fetch` dials nginx through that outbound. Success and
// failure come back in the same string, either nginx's raw reply or "error: " plus the dial error,
// so the tests check only text. The fixture keeps the peer processes until the test ends, and
// `start` waits for each port so that no dial runs ahead of its server.
constexpr std::uint16_t kProxyEntriesInteropNginxPort = 18000;
// The YAML entries in the tests spell the peer ports as literals (18080, 11080, 5354), so a change
// here must be made there too.
constexpr std::uint16_t kProxyEntriesInteropTinyproxyPort = 18080;
constexpr std::uint16_t kProxyEntriesInteropMicrosocksPort = 11080;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kDnsAltPort = 5354;

// Member order matters: members are destroyed in reverse, so the peers' handles go before the
// directory holding their configuration and before the namespace they run in.
class ProxyEntryPeers : public vesk::test::AsyncTest {
 protected:
  vesk::test::ThreadNetns netns_;
  vesk::test::TempDir dir_{"vesk-proxy-entries"};
  std::vector<std::unique_ptr<vesk::test::ChildProcess>> peers_;
  common::DialContext ctx_;

  void SetUp() override {
    // A new network namespace has its loopback interface down; until it is up nothing can reach
    // 127.0.0.1.
    ASSERT_EQ(vesk::test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // tinyproxy drops its privileges and still reads its configuration here.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  // Waiting on TCP also suits dnsmasq, which serves DNS over TCP as well as UDP on its port.
  void start(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<vesk::test::ChildProcess>(argv));
    ASSERT_TRUE(vesk::test::wait_for_tcp_port(port)) << argv[0] << " did not start: " << peers_.back()->output();
  }

  void start_nginx() {
    vesk::test::write_nginx_conf(dir_.path(), "  server {\n    listen 127.0.0.1:" + std::to_string(kProxyEntriesInteropNginxPort) +
                                                  ";\n    location / { return 200 \"vesk-ok\"; }\n  }\n");
    start(vesk::test::nginx_argv(dir_.path()), kProxyEntriesInteropNginxPort);
  }

  // dnsmasq answering only the given names of vesk.test (others NXDOMAIN).
  void start_dnsmasq(std::uint16_t port, const std::string& record) {
    start({"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
           "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
           "--local=/vesk.test/", "--address=" + record},
          port);
  }

  // Returns null when parse_proxy refuses the entry, after recording the failure.
  common::OutboundProxyPtr parse(const std::string& text) {
    auto entry = config::yaml::read_document(text);
    EXPECT_TRUE(entry) << entry.error().message;
    auto out = parse_proxy(*entry, std::make_shared<proxy::DefaultTcpDialer>(), /*ipv6=*/false);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : nullptr;
  }

  // fetch dials `host`:nginx through `out` and returns nginx's reply (or the
  // dial's error).
  std::string fetch(common::OutboundProxy& out, const char* host) {
    common::Metadata m;
    m.host = common::ShortText(host);
    m.destinationPort = kProxyEntriesInteropNginxPort;
    // Only an IP literal sets destinationIP. For a name such as "web.vesk.test" it stays as it
    // was, leaving the name to the outbound.
    if (auto ip = common::parse_ip_addr(host)) m.destinationIP = *ip;
    auto s = run(out.dial_tcp(m, ctx_));
    if (!s) return "error: " + s.error().to_string();
    // HTTP/1.0 without keep-alive makes nginx close after its reply, which is what lets
    // read_to_end finish.
    const std::string get = "GET / HTTP/1.0\r\nHost: vesk.test\r\n\r\n";
    run(common::write_all(**s, asio::buffer(get)));
    auto body = run(vesk::test::read_to_end(**s));
    return {body.begin(), body.end()};
  }
};

// The reply still carries the status line and headers, hence a search for the page's text instead
// of a comparison.
bool proxy_entries_interop_fetched(const std::string& reply) { return reply.find("vesk-ok") != std::string::npos; }

TEST_F(ProxyEntryPeers, HttpEntryThroughTinyproxy) {
  start_nginx();
  const fs::path conf = dir_ / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << kProxyEntriesInteropTinyproxyPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                      << "BasicAuth alice secret\nLogLevel Info\n";
  // -d keeps tinyproxy in the foreground, so the process started here is the proxy itself.
  start({"tinyproxy", "-d", "-c", conf.string()}, kProxyEntriesInteropTinyproxyPort);

  auto ok = parse("{name: tp, type: http, server: 127.0.0.1, port: 18080, username: alice, password: secret,"
                  " headers: {X-Vesk: '1'}}");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(proxy_entries_interop_fetched(fetch(*ok, "127.0.0.1")));
  auto anonymous = parse("{name: tp, type: http, server: 127.0.0.1, port: 18080}");
  // This text comes from a failed dial_tcp: the refusal surfaces before any GET is written.
  EXPECT_EQ(fetch(*anonymous, "127.0.0.1"), "error: proxy authentication failed");
}

TEST_F(ProxyEntryPeers, Socks5EntryThroughMicrosocks) {
  start_nginx();
  start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kProxyEntriesInteropMicrosocksPort), "-u", "bob", "-P", "pw"},
        kProxyEntriesInteropMicrosocksPort);
  auto ok = parse("{name: ms, type: socks5, server: 127.0.0.1, port: 11080, username: bob, password: pw}");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(proxy_entries_interop_fetched(fetch(*ok, "127.0.0.1")));
  // A name goes to microsocks, which resolves it.
  EXPECT_TRUE(proxy_entries_interop_fetched(fetch(*ok, "localhost")));
  auto wrong = parse("{name: ms, type: socks5, server: 127.0.0.1, port: 11080, username: bob, password: no}");
  EXPECT_NE(fetch(*wrong, "127.0.0.1").find("error: "), std::string::npos);
}

TEST_F(ProxyEntryPeers, DirectEntryResolvesThroughItsOwnDnsServers) {
  start_nginx();
  // Each instance knows one name only, so which name resolves tells which server was asked:
  // alt.vesk.test failing through the first entry shows that port 5354 was not used.
  start_dnsmasq(kDnsPort, "/web.vesk.test/127.0.0.1");
  start_dnsmasq(kDnsAltPort, "/alt.vesk.test/127.0.0.1");

  // A bare IP is port 53.
  auto bare = parse("{name: d1, type: direct, connect-timeout: 5, dns: 127.0.0.1}");
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(proxy_entries_interop_fetched(fetch(*bare, "web.vesk.test")));
  EXPECT_EQ(fetch(*bare, "alt.vesk.test"), "error: DNS error: direct: no address for alt.vesk.test");

  // The mirror case: the explicit port reaches the second instance, and web.vesk.test, known only
  // on port 53, must now fail.
  auto listed = parse("{name: d2, type: direct, dns: ['127.0.0.1:5354']}");
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(proxy_entries_interop_fetched(fetch(*listed, "alt.vesk.test")));
  EXPECT_EQ(fetch(*listed, "web.vesk.test"), "error: DNS error: direct: no address for web.vesk.test");
}

}  // namespace
}  // namespace vesk::config
