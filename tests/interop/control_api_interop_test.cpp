// The control API against real clients on 127.0.0.1: curl over HTTP/1.1 and
// over h2c with prior knowledge, nghttp, node's ws for the WebSocket
// upgrade. Members behind tinyproxy and microsocks, probed against nginx,
// give real liveness, delays and histories; dnsmasq is the upstream whose
// query log shows the DNS cache flush.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/http_server.hpp"
#include "interop/control_api_fixture.hpp"
#include "api/serve_api.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "dns/dns_server.hpp"
#include "dns/upstream_client.hpp"
#include "proxy/builtin/builtins.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/health_probe.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "support/async_test.hpp"
#include "support/dns_peers.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using common::OutboundProxyPtr;

// Peers run in the test thread's own namespace, so fixed ports are free.
constexpr std::uint16_t kControlApiInteropNginxPort = 18204;
constexpr std::uint16_t kTinyproxyPort = 18080;
constexpr std::uint16_t kMicrosocksPort = 11080;
// No peer is started on this port, so a member that names it is refused at once and gets its
// failure recorded without waiting out the 5 s probe limit.
constexpr std::uint16_t kClosedPort = 18999;
constexpr std::uint16_t kDnsmasqPort = 5321;

// The script runs until one of four events ends it, and the tests compare its whole output, so it
// must print nothing else. A handshake answered by a normal response raises 'unexpected-response';
// with a listener on that event ws leaves ending the request to the script, hence the explicit
// exit.
const char* const kWsClient = R"(
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[2]);
ws.on('open', () => ws.send('hello'));
ws.on('message', (m) => { console.log('message ' + m); ws.close(); });
ws.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(0); });
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";

// Gives each test an isolated loopback, a two-thread runtime and the records that serve_api reads.
// Declaration order matters: netns_ comes first, so it is in place before any process, thread or
// socket is made and is destroyed after them all, and dir_ outlives the peers that read their
// configuration from it. A test starts its peers, fills records_, calls start_api and then asks
// through url().
class ControlApiPeers : public test::AsyncTest {
 protected:
  test::ThreadNetns netns_;
  test::TempDir dir_{"vesk-api"};
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  std::unique_ptr<common::Runtime> runtime_;
  std::vector<common::TaskHandle<void>> tasks_;
  proxy::TcpDialerPtr dialer_ = std::make_shared<proxy::DefaultTcpDialer>();
  // Has to be complete before start_api hands it over: SetUp puts in the tunnel, and the DNS test
  // adds its resolver slot.
  config::RunRecords records_;
  // Stays 0 until start_api has run, so url() gives a usable address only after that.
  std::uint16_t api_port_ = 0;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    records_.tunnel = tunnel::Tunnel::create();
  }
  // The task handles go first, while the runtime that runs their tasks still exists; the runtime
  // is then shut down before the peers and the namespace are destroyed with the members.
  void TearDown() override {
    tasks_.clear();
    runtime_->shutdown();
  }

  // Stores the process before waiting, so the fixture owns it and the failure message can quote
  // what it printed. The newest peer is therefore peers_.back().
  void start(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << argv[0] << ": " << peers_.back()->output();
  }

  void start_proxy_peers() {
    // Group and others get read and traverse rights, so a peer that runs under another user can
    // still reach its files here; write access stays with the owner.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // The exact-match location answers 204 without a body, the status that both the probes and the
    // fallback group expect.
    const std::string server =
        fmt::format("server {{ listen 127.0.0.1:{}; location = /generate_204 {{ return 204; }} }}", kControlApiInteropNginxPort);
    test::write_nginx_conf(dir_.path(), server);
    start(test::nginx_argv(dir_.path()), kControlApiInteropNginxPort);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before tinyproxy is started and reads it.
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << kTinyproxyPort
                                           << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, kTinyproxyPort);
    start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kMicrosocksPort)}, kMicrosocksPort);
  }

  OutboundProxyPtr http(std::string name, std::uint16_t port) { return test::http_member(std::move(name), port, dialer_); }
  OutboundProxyPtr socks(std::string name, std::uint16_t port) { return test::socks_member(std::move(name), port, dialer_); }
  // Waits for the probe to finish but drops its result: a failure is a wanted outcome for the dead
  // member, and the tests read what was recorded from the API.
  void probe(const OutboundProxyPtr& out) {
    (void)run(proxy::url_delay_probe(out, fmt::format("http://127.0.0.1:{}/generate_204", kControlApiInteropNginxPort), "204", 5s));
  }

  // serve_api on 127.0.0.1 with a port the kernel picks.
  void start_api() {
    // Call this once records_ is filled. The handle goes into tasks_ so that serving lasts until
    // TearDown.
    auto served = test::serve_open_api(*runtime_, records_);
    api_port_ = served.port;
    tasks_.push_back(std::move(served.task));
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_port_, path); }
};

// With exceptions off, malformed JSON comes back as a discarded value, so the test fails with the
// raw output in its message instead of ending in a parse exception.
nlohmann::json parse_body(const test::Ran& ran) {
  const auto json = nlohmann::json::parse(ran.output, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(json.is_discarded()) << ran.output;
  return json;
}

// Checks one set of recorded outcomes through three clients. One member is reached over HTTP, one
// over SOCKS5, one fails and one is left unprobed, which covers the shapes a proxy's entry can
// take here.
TEST_F(ControlApiPeers, ProxiesOfProbedMembersOverHttp1AndH2c) {
  start_proxy_peers();
  auto tiny = http("tinyproxy", kTinyproxyPort);
  auto micro = socks("microsocks", kMicrosocksPort);
  auto dead = http("dead", kClosedPort);
  auto never = socks("never-probed", kClosedPort);
  // Each of the three is probed once, before the API starts, so their histories have one entry
  // each and that of never-probed has none. The group's choice below also rests on these results.
  for (const auto& out : {tiny, micro, dead}) probe(out);
  // The dead member comes first on purpose: a fallback group takes the first live member in order,
  // so it has to pass over "dead" and settle on "tinyproxy", ahead of the equally live
  // "microsocks".
  auto group = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
      .name = "fallback",
      .members = proxy::MemberSources({dead, tiny, micro}, {}),
      .test_url = fmt::format("http://127.0.0.1:{}/generate_204", kControlApiInteropNginxPort),
      .expected_status = "204",
      .store = std::nullopt,
  });
  auto registry = std::make_shared<common::OutboundRegistry>();
  for (const auto& b : proxy::make_builtin_outbounds(proxy::DirectOptions{})) registry->emplace(std::string(b->name()), b);
  // The vector names its element type because group is a pointer to the concrete class, and a
  // plain braced list of mixed pointer types would not compile in a range-for.
  for (const auto& p : std::vector<OutboundProxyPtr>{tiny, micro, dead, never, group})
    registry->emplace(std::string(p->name()), p);
  // Routing is set before the API starts, so the first request already sees the full registry.
  records_.tunnel->update_routing(registry, {}, nullptr);
  start_api();

  // HTTP/1.1.
  const auto h1 = test::run_to_end({"curl", "-sS", "--http1.1", url("/proxies")}, 30s);
  ASSERT_EQ(h1.status, 0) << h1.output;
  // Copied out by value, because the document returned by parse_body is a temporary that ends with
  // this statement.
  const auto all = parse_body(h1)["proxies"];
  EXPECT_EQ(all.size(), registry->size());
  for (const char* name : {"tinyproxy", "microsocks"}) {
    SCOPED_TRACE(name);
    const auto& p = all[name];
    EXPECT_EQ(p["alive"], true);
    // A fatal check, since the lines after it index the first entry.
    ASSERT_EQ(p["history"].size(), 1u);
    // A success counts as at least 1 ms even on loopback, because 0 is how a failed test is
    // recorded, as the dead member shows below.
    EXPECT_GE(p["history"][0]["delay"].get<int>(), 1);
    EXPECT_TRUE(p["history"][0]["time"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(p["delay"], p["history"][0]["delay"]);
  }
  EXPECT_EQ(all["tinyproxy"]["type"], "Http");
  EXPECT_EQ(all["microsocks"]["type"], "Socks5");
  EXPECT_EQ(all["dead"]["alive"], false);
  // A failure appears as 0 in the history, while the top-level "delay" key is left out; a client
  // that reads that key does not mistake a failure for a very fast proxy.
  EXPECT_EQ(all["dead"]["history"][0]["delay"], 0);
  EXPECT_FALSE(all["dead"].contains("delay"));
  // An empty array, neither null nor a missing key, so clients can iterate without a special case.
  EXPECT_EQ(all["never-probed"]["history"], nlohmann::json::array());
  EXPECT_FALSE(all["never-probed"].contains("delay"));
  const auto& fb = all["fallback"];
  EXPECT_EQ(fb["type"], "Fallback");
  // Members keep their configured order, which for this group is also the order of preference.
  EXPECT_EQ(fb["all"], (nlohmann::json{"dead", "tinyproxy", "microsocks"}));
  EXPECT_EQ(fb["now"], "tinyproxy");
  EXPECT_EQ(fb["expectedStatus"], "204");
  EXPECT_EQ(fb["alive"], true);
  // No member was pinned, so the key must be absent.
  EXPECT_FALSE(fb.contains("fixed"));

  // h2c with prior knowledge, from curl and from nghttp.
  const auto h2 = test::run_to_end(
      {"curl", "-sS", "--http2-prior-knowledge", "-o", (dir_ / "group.json").string(), "-w", "%{http_version} %{http_code}",
       url("/group")},
      30s);
  // The body goes to the file, so standard output holds just the -w text: the protocol version and
  // the status. The leading 2 proves that curl did not fall back to HTTP/1.1.
  EXPECT_EQ(h2.output, "2 200");
  std::ifstream group_file(dir_ / "group.json");
  const auto groups = nlohmann::json::parse(group_file)["proxies"];
  // The registry also holds the built-ins and four plain members; one entry here shows that this
  // route lists groups alone.
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups.contains("fallback"));

  // Without -v nghttp prints just the response body, which parse_body can take. The next request
  // adds -v to make the header lines, and with them the status, visible.
  const auto ng = test::run_to_end({"nghttp", url("/proxies")}, 30s);
  ASSERT_EQ(ng.status, 0) << ng.output;
  EXPECT_EQ(parse_body(ng)["proxies"].size(), registry->size());
  const auto ng_missing = test::run_to_end({"nghttp", "-v", url("/nothing")}, 30s);
  EXPECT_NE(ng_missing.output.find(":status: 404"), std::string::npos) << ng_missing.output;
  const auto h2_wrong = test::run_to_end(
      {"curl", "-sS", "--http2-prior-knowledge", "-X", "DELETE", "-o", "/dev/null", "-w", "%{http_code}", url("/proxies")},
      30s);
  // A known path asked with the wrong method gives 405, unlike the 404 of an unknown path above.
  EXPECT_EQ(h2_wrong.output, "405");
}

// Runs two servers side by side: one whose route accepts the upgrade, and serve_api, whose
// /proxies route answers the same handshake with its ordinary response. The same client script
// meets both.
TEST_F(ControlApiPeers, WebSocketUpgradeFromNodeWs) {
  // A route that answers an upgrade with a session, beside serve_api's
  // routes, which answer it plainly.
  auto router = std::make_shared<Router>();
  // The session is attached when the request asks for an upgrade; any other GET gets the plain
  // 200. Neither lambda captures anything, so the coroutines hold no reference to a lambda object
  // that may be gone when they resume.
  router->route("/echo", "GET", [](ApiRequest& req, const PathParams&) -> asio::awaitable<ApiResponse> {
    ApiResponse res = plain_text_response(200, "plain");
    if (!is_websocket_request(req)) co_return res;
    res.websocket = [](WebSocketChannel& ch) -> asio::awaitable<void> {
      auto next = ch.receive();
      auto message = co_await std::move(next);
      // No message means there is nothing to echo, so the session ends here.
      if (!message) co_return;
      auto send = ch.send_text("echo " + *message);
      (void)co_await std::move(send);
      // The client closes once it has the echo. This second receive keeps the session open until
      // then, and its result does not matter.
      auto closing = ch.receive();
      (void)co_await std::move(closing);
    };
    co_return res;
  });
  tcp::acceptor acceptor(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the kernel choose, and the number must be read here because the acceptor is moved
  // into the serving task just below.
  const std::uint16_t echo_port = acceptor.local_endpoint().port();
  // The acceptor and router are passed as parameters, which live in the coroutine frame for as
  // long as the task. Captures would sit in the temporary lambda object and dangle after this
  // statement.
  tasks_.push_back(runtime_->spawn([](tcp::acceptor a, std::shared_ptr<const Router> r) -> asio::awaitable<void> {
    auto serve = serve_http(std::move(a), std::move(r));
    (void)co_await std::move(serve);
  }(std::move(acceptor), router)));
  start_api();

  std::ofstream(dir_ / "ws_client.js") << kWsClient;
  // The script lies in the temporary directory, where require would find no modules; this points
  // node at the system-wide ones.
  test::ScopedEnv node_path("NODE_PATH", "/usr/share/nodejs");
  const auto echoed =
      test::run_to_end({"node", (dir_ / "ws_client.js").string(), fmt::format("ws://127.0.0.1:{}/echo", echo_port)}, 30s);
  // The "hello" sent on open comes back as "echo hello", and the script puts "message " before it.
  EXPECT_EQ(echoed.output, "message echo hello\n");
  const auto plain = test::run_to_end({"node", (dir_ / "ws_client.js").string(), fmt::format("ws://127.0.0.1:{}/proxies", api_port_)}, 30s);
  // The refused upgrade arrives as a normal 200, which the script reports through
  // 'unexpected-response'.
  EXPECT_EQ(plain.output, "status 200\n");
}

// Counts the queries that reach dnsmasq: the first lookup goes upstream, the second does not, and
// the one after the flush does again.
TEST_F(ControlApiPeers, DnsCacheFlushSendsTheNextLookupUpstream) {
  // With --no-resolv and --no-hosts the --address rule is the source of the answer, and
  // --log-facility=- sends the query log to stderr. This must stay the last peer started, since
  // upstream_queries reads its log through peers_.back().
  peers_.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{
      "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--log-queries", "--no-resolv", "--no-hosts",
      "--port=" + std::to_string(kDnsmasqPort), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
      "--address=/cached.vesk.test/10.1.2.3"}));
  // dnsmasq serves TCP and UDP on the same port, so an open TCP port stands for readiness of the
  // UDP side used below.
  ASSERT_TRUE(test::wait_for_tcp_port(kDnsmasqPort)) << peers_.back()->output();

  dns::ResolverParts parts;
  parts.main = {std::make_shared<dns::UpstreamClient>(
      dns::UdpUpstream{{common::IpAddr::v4({127, 0, 0, 1}), kDnsmasqPort}}, 2000ms)};
  auto resolver = std::make_shared<dns::Resolver>(std::move(parts));
  // The API's slot and the DNS server below share this one resolver. The flush therefore empties
  // the very cache that dig's lookups are answered from; two resolvers would make the test
  // meaningless.
  records_.dns_resolver = std::make_shared<dns::DnsResolverSlot>(resolver);
  auto bound = dns::bind_dns_server(dns::new_dns_server({common::IpAddr::v4({127, 0, 0, 1}), 0}, resolver),
                                    runtime_->executor());
  ASSERT_TRUE(bound) << bound.error().message();
  const std::uint16_t dns_port = dns::bound_address(*bound).port;
  tasks_.push_back(runtime_->spawn(dns::serve_udp(*bound)));
  start_api();

  // One try per call, so a retry by dig cannot add lookups of its own; +short leaves just the
  // address and a newline to compare.
  const auto dig = [&] {
    return test::run_to_end({"dig", "@127.0.0.1", "-p", std::to_string(dns_port), "+tries=1", "+time=5",
                             "cached.vesk.test", "A", "+short"},
                            30s)
        .output;
  };
  // dnsmasq logs queries in order: a marker query asked of it directly
  // shows that every query before it has been logged.
  int marker = 0;
  const auto upstream_queries = [&] {
    // A new number each time keeps the wait from being met by an earlier marker's line. The names
    // mark1, mark2 and so on do not contain the counted name, so they leave the count alone.
    const std::string mark = fmt::format("mark{}.vesk.test", ++marker);
    (void)test::run_to_end({"dig", "@127.0.0.1", "-p", std::to_string(kDnsmasqPort), "+tries=1", "+time=5", mark, "A"},
                           30s);
    auto& dnsmasq = *peers_.back();
    EXPECT_TRUE(dnsmasq.wait_for_line([&](std::string_view l) { return l.find("query[A] " + mark) != l.npos; }));
    return test::count_occurrences(dnsmasq.output(), "query[A] cached.vesk.test");
  };
  ASSERT_EQ(dig(), "10.1.2.3\n");
  const int first = upstream_queries();
  // The count is taken as a baseline, whatever its exact value; the later checks compare with it.
  EXPECT_GE(first, 1);
  ASSERT_EQ(dig(), "10.1.2.3\n");
  EXPECT_EQ(upstream_queries(), first);  // answered from the cache

  const auto flushed =
      test::run_to_end({"curl", "-sS", "-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", url("/cache/dns/flush")}, 30s);
  EXPECT_EQ(flushed.output, "204");
  ASSERT_EQ(dig(), "10.1.2.3\n");
  // With a baseline of 1 the count must now be 2: the flush dropped the entry, and a single query
  // fetched it again.
  EXPECT_EQ(upstream_queries(), first + 1);
}

}  // namespace
}  // namespace vesk::api
