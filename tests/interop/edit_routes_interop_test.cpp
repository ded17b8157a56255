// The rule, DNS and proxy-group routes as curl sends them to the run loop
// started as the executable starts it: dnsmasq on 127.0.0.1 is the
// resolver's upstream (the purge of expired entries is shown by the unit
// tests on a manual clock: the answer TTL floor would make this one wait ten
// seconds), dig asks through dns.listen, and the
// members of the groups are tinyproxy and microsocks, each binding its
// outgoing connections to an address of its own, so that nginx's answer
// names the member a curl through the mixed port left by.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/serve_api.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "interop/running_loop.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test thread's own namespace: fixed ports are free.
constexpr std::uint16_t kEditSitePort = 18207;
constexpr std::uint16_t kEditMixedPort = 17891;
constexpr std::uint16_t kEditApiPort = 19091;
constexpr std::uint16_t kEditDnsListenPort = 15353;
constexpr std::uint16_t kEditDnsmasqPort = 5322;
constexpr std::uint16_t kEditTinyproxyPort = 18081;
constexpr std::uint16_t kEditMicrosocksPort = 11081;
// The addresses the members connect from, as nginx sees them.
constexpr const char* kTinyproxyExit = "127.0.0.3";
constexpr const char* kMicrosocksExit = "127.0.0.2";

std::string edit_document(std::string_view dns_extra) {
  return fmt::format(
      "mixed-port: {}\n"
      "external-controller: 127.0.0.1:{}\n"
      "ipv6: true\n"
      "dns:\n"
      "  enable: true\n"
      "  ipv6: true\n"
      "  listen: 127.0.0.1:{}\n"
      "  nameserver: ['127.0.0.1:{}']\n"
      "{}"
      "proxies:\n"
      "  - {{name: tiny, type: http, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: micro, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "proxy-groups:\n"
      "  - {{name: sel, type: select, proxies: [tiny, micro]}}\n"
      "rules: ['DOMAIN,keep.vesk.test,DIRECT', 'MATCH,sel']\n",
      kEditMixedPort, kEditApiPort, kEditDnsListenPort, kEditDnsmasqPort, dns_extra, kEditTinyproxyPort,
      kEditMicrosocksPort);
}

class EditRoutesInterop : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-edit-interop"};
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  test::RunningLoop loop_;

  void start_peer(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<test::ChildProcess>(std::move(argv)));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << peers_.back()->output();
  }

  void start(std::string_view dns_extra) {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    test::write_nginx_conf(home_.path(), fmt::format("server {{ listen 127.0.0.1:{}; "
                                                     "location / {{ return 200 \"$remote_addr\\n\"; }} }}",
                                                     kEditSitePort));
    start_peer(test::nginx_argv(home_.path()), kEditSitePort);
    std::ofstream(home_ / "tinyproxy.conf") << "Port " << kEditTinyproxyPort << "\nListen 127.0.0.1\nBind "
                                            << kTinyproxyExit << "\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    start_peer({"tinyproxy", "-d", "-c", (home_ / "tinyproxy.conf").string()}, kEditTinyproxyPort);
    start_peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kEditMicrosocksPort), "-b", kMicrosocksExit},
               kEditMicrosocksPort);
    // Local names of both families with a TTL of one second.
    start_peer({"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
                "--port=" + std::to_string(kEditDnsmasqPort), "--listen-address=127.0.0.1", "--bind-interfaces",
                "--pid-file=", "--local-ttl=1", "--host-record=a.vesk.test,192.0.2.10,2001:db8::10",
                "--host-record=b.vesk.test,192.0.2.11,2001:db8::11"},
               kEditDnsmasqPort);

    ASSERT_TRUE(loop_.start(edit_document(dns_extra), home_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kEditMixedPort));
    ASSERT_TRUE(test::wait_for_tcp_port(kEditApiPort));
  }

  // curl against the API: the status line's code, then the body.
  test::Ran api(std::string method, std::string path, std::string body = {}) const {
    std::vector<std::string> argv{"curl", "-s", "-w", "\n%{http_code}", "-X", std::move(method)};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", std::move(body)});
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", kEditApiPort, path));
    test::Ran ran = test::run_to_end(argv, 30s);
    const std::size_t cut = ran.output.rfind('\n');
    ran.status = cut == std::string::npos ? -1 : std::stoi(ran.output.substr(cut + 1));
    ran.output.resize(cut == std::string::npos ? 0 : cut);
    return ran;
  }
  nlohmann::json api_json(std::string method, std::string path, std::string body = {}) const {
    const test::Ran ran = api(std::move(method), std::move(path), std::move(body));
    EXPECT_EQ(ran.status, 200) << ran.output;
    auto json = nlohmann::json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << ran.output;
    return json;
  }
  // The address the request through the mixed port reached nginx from.
  std::string exit_address() const {
    return test::run_to_end({"curl", "-s", "-x", fmt::format("http://127.0.0.1:{}", kEditMixedPort),
                             fmt::format("http://127.0.0.1:{}/", kEditSitePort)},
                            30s)
        .output;
  }
  std::string dig(std::string_view name, std::string_view type) const {
    return test::run_to_end({"dig", "@127.0.0.1", "-p", std::to_string(kEditDnsListenPort), "+tries=1", "+time=5",
                             std::string(name), std::string(type), "+short"},
                            30s)
        .output;
  }
};

TEST_F(EditRoutesInterop, RulesAndGroupsEditedWhileRunning) {
  start("");
  const nlohmann::json rules = api_json("GET", "/rules");
  EXPECT_EQ(rules["rules"][1], (nlohmann::json{{"index", 1}, {"type", "MATCH"}, {"payload", ""}, {"proxy", "sel"},
                                               {"size", -1}}));
  nlohmann::json groups = api_json("GET", "/api/proxy-groups");
  EXPECT_EQ(groups[0]["now"], "tiny");
  EXPECT_EQ(exit_address(), std::string(kTinyproxyExit) + "\n");

  // The selection switches the running group: the next request leaves by
  // microsocks.
  EXPECT_EQ(api("PUT", "/api/proxy-groups/sel/select", R"({"name":"micro"})").status, 204);
  EXPECT_EQ(exit_address(), std::string(kMicrosocksExit) + "\n");
  const test::Ran refused = api("PUT", "/api/proxy-groups/sel/select", R"({"name":"nope"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(api("PUT", "/api/proxy-groups/nope/select", R"({"name":"tiny"})").status, 404);

  // A new group, and the rule that sends traffic to it.
  const test::Ran created =
      api("POST", "/api/proxy-groups", R"({"name":"sel2","type":"select","proxies":["tiny","micro"]})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.output, R"({"message":"group created","name":"sel2"})");
  EXPECT_EQ(api("POST", "/api/proxy-groups", R"({"name":"sel2","type":"select","proxies":["tiny"]})").output,
            "group name already exists");
  EXPECT_EQ(api("PUT", "/rules", R"({"index":1,"rule":"MATCH,sel2"})").status, 204);
  EXPECT_EQ(api("PUT", "/rules", R"({"index":2,"rule":"MATCH,sel2"})").output, "index out of range");
  EXPECT_EQ(exit_address(), std::string(kTinyproxyExit) + "\n");

  // Changed to microsocks alone.
  EXPECT_EQ(api("PUT", "/api/proxy-groups/sel2", R"({"name":"x","type":"select","proxies":["micro"]})").status, 204);
  groups = api_json("GET", "/api/proxy-groups");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1]["name"], "sel2");
  EXPECT_EQ(groups[1]["proxies"], nlohmann::json::array({"micro"}));
  EXPECT_EQ(exit_address(), std::string(kMicrosocksExit) + "\n");

  // Deleted with its rule line.
  EXPECT_EQ(api("DELETE", "/api/proxy-groups/sel2").status, 204);
  EXPECT_EQ(api("DELETE", "/api/proxy-groups/sel2").output, "group not found");
  const nlohmann::json left = api_json("GET", "/rules");
  ASSERT_EQ(left["rules"].size(), 1u);
  EXPECT_EQ(left["rules"][0]["payload"], "keep.vesk.test");
}

TEST_F(EditRoutesInterop, CacheListingQueryAndPurge) {
  start("");
  ASSERT_EQ(dig("a.vesk.test", "A"), "192.0.2.10\n");
  ASSERT_EQ(dig("a.vesk.test", "AAAA"), "2001:db8::10\n");
  const nlohmann::json answered = api_json("POST", "/dns/query", R"({"name":"b.vesk.test","type":"MX"})");
  EXPECT_EQ(answered, (nlohmann::json{{"answer", "192.0.2.11"}, {"name", "b.vesk.test"}}));

  const nlohmann::json listed = api_json("GET", "/dns/results?search=%20A.VESK%20");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "a.vesk.test");
  EXPECT_EQ(listed[0]["ips"], nlohmann::json::array({"192.0.2.10", "2001:db8::10"}));
  EXPECT_EQ(listed[0]["from_server"].is_string(), true) << listed;
  // dnsmasq's one second is raised to the resolver's floor of ten.
  EXPECT_GE(listed[0]["ttl"].get<int>(), 8);
  EXPECT_LE(listed[0]["ttl"].get<int>(), 10);
  const nlohmann::json by_digits = api_json("GET", "/dns/results?search=2.11");
  ASSERT_EQ(by_digits.size(), 1u) << by_digits;
  EXPECT_EQ(by_digits[0]["name"], "b.vesk.test");
  EXPECT_EQ(api_json("GET", "/dns/results?limit=1").size(), 1u);
  EXPECT_EQ(api_json("POST", "/dns/query", R"({"name":"missing.vesk.test"})")["answer"], nullptr);
}

TEST_F(EditRoutesInterop, FakeIpFlushStartsTheRangeOver) {
  start("  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n");
  const std::string first = dig("one.vesk.test", "A");
  ASSERT_FALSE(first.empty());
  const std::string second = dig("two.vesk.test", "A");
  ASSERT_NE(second, first);
  EXPECT_EQ(api("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(dig("three.vesk.test", "A"), first);
}

}  // namespace
}  // namespace vesk
