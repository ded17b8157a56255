// The delay routes against real peers, asked by curl: nginx is the test URL
// (204, 503, and HTTPS under the test CA), a socat listener that never
// answers gives time-outs, and the members reach nginx directly, through
// microsocks (SOCKS5) and through tinyproxy (HTTP CONNECT). Stopping
// tinyproxy shows the groups' choices following the recorded outcomes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "proxy/builtin/builtins.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "interop/control_api_fixture.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/probe_test_roots.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using common::OutboundProxyPtr;

constexpr std::uint16_t kDelayRoutesInteropNginxPort = 18204;
constexpr std::uint16_t kNginxTlsPort = 18443;
constexpr std::uint16_t kSilentPort = 18210;
constexpr std::uint16_t kDelayRoutesInteropTinyproxyPort = 18080;
constexpr std::uint16_t kDelayRoutesInteropMicrosocksPort = 11080;

// An answer split by get into status and body; status stays 0 when curl's output could not be
// split.
struct Answer {
  int status = 0;
  std::string body;
};

// Each test gets the full set of peers and a registry with the built-ins, two working members and
// one silent one. Tests may add groups, then call start_api, then ask with get. Members and groups
// share the same proxy objects, so an outcome recorded through one route shows up in the others.
// As in any fixture, netns_ being first makes it outlive everything created inside it.
class DelayRoutes : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir dir_{"vesk-delay"};
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  // Points into peers_ without owning. It stays valid when the vector grows, because the processes
  // themselves are held by unique_ptr and do not move.
  test::ChildProcess* tinyproxy_ = nullptr;
  std::unique_ptr<common::Runtime> runtime_;
  std::vector<common::TaskHandle<void>> tasks_;
  proxy::TcpDialerPtr dialer_ = std::make_shared<proxy::DefaultTcpDialer>();
  config::RunRecords records_;
  // Filled by SetUp and by add, and handed to the tunnel in start_api.
  std::shared_ptr<common::OutboundRegistry> registry_ = std::make_shared<common::OutboundRegistry>();
  std::uint16_t api_port_ = 0;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    records_.tunnel = tunnel::Tunnel::create();
    // These roots let the HTTPS probes accept nginx's test certificate. They are not held by the
    // fixture, so TearDown has to clear them for the tests that follow.
    test::set_probe_test_roots({test::TlsFixtures::get().read("ca.der")});

    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const auto& fx = test::TlsFixtures::get();
    // Both servers get the same locations, so a case switches between HTTP and HTTPS by port and
    // scheme alone. The braces are single here because this text is an argument to fmt::format,
    // not its format string.
    const std::string locations = "location = /generate_204 { return 204; } location = /unavailable { return 503; }";
    test::write_nginx_conf(dir_.path(),
                           fmt::format("server {{ listen 127.0.0.1:{}; {} }}\n"
                                       "server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; "
                                       "ssl_certificate_key {}; {} }}",
                                       kDelayRoutesInteropNginxPort, locations, kNginxTlsPort, fx.path("ip_chain.pem").string(),
                                       fx.path("ip.key").string(), locations));
    start(test::nginx_argv(dir_.path()), kDelayRoutesInteropNginxPort);
    // start waited for the plain port; the TLS port of the same nginx is checked apart, while
    // peers_.back() is still nginx.
    ASSERT_TRUE(test::wait_for_tcp_port(kNginxTlsPort)) << peers_.back()->output();
    // Takes every connection and what it is sent, and answers nothing.
    start({"socat", "-u", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", kSilentPort), "OPEN:/dev/null"},
          kSilentPort);
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << kDelayRoutesInteropTinyproxyPort
                                           << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    start({"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, kDelayRoutesInteropTinyproxyPort);
    // Taken at once, because the next start makes another process the last one.
    tinyproxy_ = peers_.back().get();
    start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kDelayRoutesInteropMicrosocksPort)}, kDelayRoutesInteropMicrosocksPort);

    for (const auto& b : proxy::make_builtin_outbounds(proxy::DirectOptions{}))
      registry_->emplace(std::string(b->name()), b);
    add(http("tinyproxy", kDelayRoutesInteropTinyproxyPort));
    add(socks("microsocks", kDelayRoutesInteropMicrosocksPort));
    add(http("silent", kSilentPort));  // CONNECT is never answered
  }
  // Tasks end before the runtime that carries them, and the trust roots are reset last, when no
  // probe can still be running on it.
  void TearDown() override {
    tasks_.clear();
    runtime_->shutdown();
    test::set_probe_test_roots({});
  }

  void start(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << argv[0] << ": " << peers_.back()->output();
  }
  OutboundProxyPtr http(std::string name, std::uint16_t port) { return test::http_member(std::move(name), port, dialer_); }
  OutboundProxyPtr socks(std::string name, std::uint16_t port) { return test::socks_member(std::move(name), port, dialer_); }
  // at throws for an unknown name, so a member must be added before a group can list it.
  OutboundProxyPtr entry(const std::string& name) const { return registry_->at(name); }
  // Replaces an existing entry of the same name, where emplace would keep the old one. The key is
  // a string of its own, and std::move is just a cast, so reading the name in the same call is
  // sound.
  void add(OutboundProxyPtr p) { registry_->insert_or_assign(std::string(p->name()), std::move(p)); }
  // Builds the options from registry names, in the order given; for a fallback group that order
  // decides its choice. The group's own test URL is the plain nginx one.
  proxy::AutoGroupOptions group_options(std::string name, std::vector<std::string> members) const {
    std::vector<OutboundProxyPtr> list;
    for (const auto& m : members) list.push_back(entry(m));
    return {.name = std::move(name), .members = proxy::MemberSources(list, {}), .test_url = url("/generate_204"),
            .expected_status = "204", .store = std::nullopt};
  }

  // Add the groups before this call, so that routing and the first request see them.
  void start_api() {
    records_.tunnel->update_routing(registry_, {}, nullptr);
    auto served = test::serve_open_api(*runtime_, records_);
    api_port_ = served.port;
    tasks_.push_back(std::move(served.task));
  }

  static std::string url(std::string_view path, std::uint16_t port = kDelayRoutesInteropNginxPort, bool tls = false) {
    return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path);
  }

  // get asks the API with curl; `query` is url-encoded by curl, one
  // "key=value" each.
  Answer get(std::string_view path, std::vector<std::string> query = {}) const {
    // -G moves the encoded pairs into the query string of a GET instead of a POST body. -w adds a
    // newline and the status after the body, so one output carries both.
    std::vector<std::string> argv{"curl", "-sS", "-G", "-w", "\n%{http_code}"};
    for (auto& q : query) {
      argv.push_back("--data-urlencode");
      argv.push_back(std::move(q));
    }
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", api_port_, path));
    const auto ran = test::run_to_end(argv, 30s);
    EXPECT_EQ(ran.status, 0) << ran.output;
    // The last newline is the one -w wrote, even if the body has some of its own:
    // {"message":"Timeout"}, a newline and 504 split into that body and the number 504. Without a
    // newline the default Answer is returned, and std::stoi is not given an empty text.
    const auto cut = ran.output.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::stoi(ran.output.substr(cut + 1)), ran.output.substr(0, cut)};
  }
};

// Runs a table of single-proxy delay tests, then reads the histories they left. The counts checked
// at the end depend on the rows, so adding or moving a row means updating them.
TEST_F(DelayRoutes, OneOutboundAgainstEachKindOfAnswer) {
  start_api();
  struct Case {
    const char* name;
    const char* proxy;
    std::string test_url;
    const char* expected;  // empty: not given
    const char* timeout;
    int status;
    const char* body;  // empty: {"delay": n} with n >= 1
  };
  // Compared byte for byte: an answer with the wrong status and a probe that ran out of time are
  // told apart by both code and message.
  const char* kError = R"({"message":"An error occurred in the delay test"})";
  const char* kTimeout = R"({"message":"Timeout"})";
  // Rows without "expected" show the default, which takes 204 and rejects 503; "200,500-503"
  // accepts 503 through its range. "+5000" reaches the API with its plus sign intact, since curl
  // encodes it as %2B, and must be read as 5000. The two silent rows use 300 ms to keep the test
  // short.
  const Case cases[] = {
      {"direct", "DIRECT", url("/generate_204"), "", "5000", 200, ""},
      {"through tinyproxy", "tinyproxy", url("/generate_204"), "204", "5000", 200, ""},
      {"through microsocks", "microsocks", url("/generate_204"), "204", "+5000", 200, ""},
      {"https direct", "DIRECT", url("/generate_204", kNginxTlsPort, true), "204", "5000", 200, ""},
      {"https through tinyproxy", "tinyproxy", url("/generate_204", kNginxTlsPort, true), "", "5000", 200, ""},
      {"https through microsocks", "microsocks", url("/generate_204", kNginxTlsPort, true), "", "5000", 200, ""},
      {"503 is not expected", "DIRECT", url("/unavailable"), "", "5000", 503, kError},
      {"503 when expected", "microsocks", url("/unavailable"), "200,500-503", "5000", 200, ""},
      {"a server that never answers", "DIRECT", url("/", kSilentPort), "", "300", 504, kTimeout},
      {"a proxy that never answers", "silent", url("/generate_204"), "", "300", 504, kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> query{"url=" + c.test_url, std::string("timeout=") + c.timeout};
    // Left out altogether when empty, so the API sees a missing parameter and not an empty one.
    if (*c.expected) query.push_back(std::string("expected=") + c.expected);
    const Answer a = get(fmt::format("/proxies/{}/delay", c.proxy), query);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (*c.body) {
      EXPECT_EQ(a.body, c.body);
    } else {
      const auto json = nlohmann::json::parse(a.body);
      EXPECT_GE(json["delay"].get<int>(), 1) << a.body;
    }
  }
  // Every test was recorded; a failed one as 0.
  const auto direct = nlohmann::json::parse(get("/proxies/DIRECT").body);
  // Four rows went through DIRECT, in this order: HTTP 204, HTTPS 204, the unexpected 503 and the
  // time-out. Entries 2 and 3 are thus the failures.
  ASSERT_EQ(direct["history"].size(), 4u);
  EXPECT_EQ(direct["history"][2]["delay"], 0);
  EXPECT_EQ(direct["history"][3]["delay"], 0);
  // The latest outcome decides, so two earlier successes do not keep DIRECT alive.
  EXPECT_EQ(direct["alive"], false);
  const auto tiny = nlohmann::json::parse(get("/proxies/tinyproxy").body);
  EXPECT_EQ(tiny["alive"], true);
  EXPECT_EQ(tiny["history"].size(), 2u);

  // A request mistake probes nothing and records nothing.
  EXPECT_EQ(get("/proxies/microsocks/delay", {"url=ftp://127.0.0.1/", "timeout=5000"}).status, 400);
  // A zero time-out is refused like the ftp URL before it, rather than treated as no limit.
  EXPECT_EQ(get("/proxies/microsocks/delay", {"url=" + url("/generate_204"), "timeout=0"}).status, 400);
  // Still the three from the table: the plain, the HTTPS and the expected-503 row.
  EXPECT_EQ(nlohmann::json::parse(get("/proxies/microsocks").body)["history"].size(), 3u);
}

// Follows two groups with the same members through the loss of one of them, then shows how a
// stalled member and a non-group name are answered.
TEST_F(DelayRoutes, GroupTestsMoveTheGroupsChoices) {
  auto fallback = std::make_shared<proxy::FallbackGroup>(group_options("fb", {"tinyproxy", "microsocks"}));
  auto fastest = std::make_shared<proxy::UrlTestGroup>(group_options("ut", {"tinyproxy", "microsocks"}));
  auto stalled = std::make_shared<proxy::UrlTestGroup>(group_options("stalled", {"microsocks", "silent"}));
  // The element type is spelled out because the pointers are of two different group classes.
  for (const auto& g : std::vector<OutboundProxyPtr>{fallback, fastest, stalled}) add(g);
  start_api();
  const std::vector<std::string> query{"url=" + url("/generate_204"), "timeout=3000", "expected=204"};

  Answer a = get("/group/fb/delay", query);
  ASSERT_EQ(a.status, 200) << a.body;
  auto delays = nlohmann::json::parse(a.body);
  // Offset 1 is just after the opening brace, so "microsocks" is the first key although the group
  // lists tinyproxy first.
  EXPECT_EQ(a.body.find("\"microsocks\""), 1u);  // byte order
  EXPECT_GE(delays["microsocks"].get<int>(), 1);
  EXPECT_GE(delays["tinyproxy"].get<int>(), 1);
  // Both members are alive, so the fallback group keeps to its first one.
  EXPECT_EQ(nlohmann::json::parse(get("/group/fb").body)["now"], "tinyproxy");

  // tinyproxy goes away: the next group test records it dead, and both
  // groups move to microsocks; the url-test group also loses its pin.
  fastest->set_fixed("tinyproxy");
  // Confirms that the pin is there, so its absence after the group test means the test removed it.
  EXPECT_EQ(nlohmann::json::parse(get("/group/ut").body)["fixed"], "tinyproxy");
  // From here connections to tinyproxy's port are refused, which fails its probes at once instead
  // of using up the 3000 ms.
  tinyproxy_->stop();
  for (const char* group : {"fb", "ut"}) {
    SCOPED_TRACE(group);
    a = get(fmt::format("/group/{}/delay", group), query);
    ASSERT_EQ(a.status, 200) << a.body;
    delays = nlohmann::json::parse(a.body);
    // A member that fails within the limit is reported as 0 inside a 200 answer; it does not fail
    // the whole request.
    EXPECT_EQ(delays["tinyproxy"], 0);
    EXPECT_GE(delays["microsocks"].get<int>(), 1);
    // A dial through the group now takes the live member (the url-test
    // group settles its pick on a dial, not on a status read).
    EXPECT_EQ(get(fmt::format("/proxies/{}/delay", group), query).status, 200);
    const auto info = nlohmann::json::parse(get(fmt::format("/group/{}", group)).body);
    EXPECT_EQ(info["now"], "microsocks");
    // For "ut" this shows the pin gone; "fb" had none to begin with.
    EXPECT_FALSE(info.contains("fixed"));
  }
  // The group tests recorded their outcomes on the shared member object, so the member's own route
  // reports it dead as well.
  EXPECT_EQ(nlohmann::json::parse(get("/proxies/tinyproxy").body)["alive"], false);

  // One member that never answers makes the whole answer a time-out.
  a = get("/group/stalled/delay", {"url=" + url("/generate_204"), "timeout=400"});
  // microsocks can answer within 400 ms, but silent holds its CONNECT open, and the partial result
  // is not returned.
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, R"({"message":"Timeout"})");

  // Plain proxies are no groups; groups are proxies.
  a = get("/group/microsocks");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"message":"Resource not found"})");
  // The two group routes word their message differently: a capital R without /delay, a small one
  // with it. Clients may compare the text, so both are pinned.
  EXPECT_EQ(get("/group/microsocks/delay", query).body, R"({"message":"resource not found"})");
  EXPECT_EQ(nlohmann::json::parse(get("/proxies/fb").body)["type"], "Fallback");
}

}  // namespace
}  // namespace vesk::api
