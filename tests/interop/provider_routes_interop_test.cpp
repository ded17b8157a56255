// The provider and subscription routes of a run loop started as the
// executable starts it with --config-string (no configuration file), asked
// by curl. nginx on 127.0.0.1 serves rule payloads in every format, a
// payload that changes between requests, a 404, a 500, slow answers
// (limit_rate), subscription documents and the test URL; tinyproxy is a
// download proxy; a file proxy provider's nodes are microsocks and
// tinyproxy.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/document_edit.hpp"
#include "api/serve_api.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "interop/running_loop.hpp"
#include "support/mrs_fixtures.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/tinyproxy.hpp"

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test thread's own namespace: fixed ports are free.
constexpr std::uint16_t kProviderInteropNginxPort = 18231;
// nginx again, for subscription documents only: what the proxy logs for
// this port is the subscription's download.
constexpr std::uint16_t kProviderInteropSubPort = 18233;
constexpr std::uint16_t kProviderInteropApiPort = 19231;
constexpr std::uint16_t kProviderInteropTinyproxyPort = 18232;
constexpr std::uint16_t kProviderInteropMicrosocksPort = 11232;

std::string provider_interop_url(std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", kProviderInteropNginxPort, path);
}

struct ProviderInteropAnswer {
  int status = 0;
  nlohmann::json json;  // null when the body is not JSON
  std::string body;
};

class ProviderRoutesInterop : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir tmp_{"vesk-provider-routes-interop"};
  fs::path home_ = fs::canonical(tmp_.path());
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  test::ChildProcess* tinyproxy_ = nullptr;
  test::RunningLoop loop_;
  config::RunRecords records_;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    const fs::path www = home_ / "www";
    fs::create_directories(www / "slow");
    put("rules.yaml", "payload:\n  - '+.yaml.test'\n  - 'plain.test'\n");
    put("rules.txt", "text.test\n");
    test::write_file_bytes(www / "rules.mrs",
                           test::zstd_compress(test::lumbra_content({"domain", "m.test", "+.n.test", "o.test"})));
    put("changing.txt", "one.test\n");
    // Small at the start-up build; the test makes it slow to send.
    put("slow/rules.txt", "slow.test\n");
    put("sub.yaml",
        "proxies:\n  - {name: sub-node, type: socks5, server: 127.0.0.1, port: " +
            std::to_string(kProviderInteropMicrosocksPort) +
            "}\nproxy-groups:\n  - {name: sub-group, type: select, proxies: [sub-node]}\n"
            "rules: ['DOMAIN,sub.test,sub-group']\n");
    put("slow/sub.yaml", std::string(2500, '#') + "\nproxies:\n  - {name: slow-node, type: http, server: 127.0.0.1, "
                                                  "port: 1}\n");
    put("nodes.yaml", "");
    write_nodes({"socks-node", "http-node"});

    test::write_nginx_conf(home_, fmt::format("server {{ listen 127.0.0.1:{}; listen 127.0.0.1:{}; root {}; "
                                              "location = /generate_204 {{ return 204; }} "
                                              "location = /error.txt {{ return 500; }} "
                                              "location /slow/ {{ limit_rate 1k; }} }}",
                                              kProviderInteropNginxPort, kProviderInteropSubPort, www.string()));
    start(test::nginx_argv(home_), kProviderInteropNginxPort);
    peers_.push_back(test::start_tinyproxy(home_, kProviderInteropTinyproxyPort));
    ASSERT_TRUE(peers_.back());
    tinyproxy_ = peers_.back().get();
    start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kProviderInteropMicrosocksPort)},
          kProviderInteropMicrosocksPort);

    // No configuration path: as a run started with --config-string.
    ASSERT_TRUE(loop_.start(document(), home_));
    records_ = loop_.records();
    ASSERT_TRUE(test::wait_for_tcp_port(kProviderInteropApiPort));
  }

  std::string document() const {
    const auto rp = [](std::string_view name, std::string_view extra, std::string_view path) {
      return fmt::format("  {}: {{type: http, behavior: domain, {}url: '{}'}}\n", name, extra,
                         provider_interop_url(path));
    };
    return fmt::format(
        "external-controller: 127.0.0.1:{}\n"
        "proxies:\n  - {{name: tiny, type: http, server: 127.0.0.1, port: {}, username: alice, password: secret}}\n"
        "rule-providers:\n{}{}{}{}{}{}{}{}"
        "  inline: {{type: inline, behavior: domain, payload: [inline.test]}}\n"
        "proxy-providers:\n"
        "  nodes: {{type: file, path: nodes.yaml, health-check: {{enable: true, url: '{}', timeout: 3000}}}}\n"
        "  unchecked: {{type: file, path: nodes.yaml}}\n"
        "rules: ['MATCH,DIRECT']\n",
        kProviderInteropApiPort, kProviderInteropTinyproxyPort, rp("yaml-rules", "", "/rules.yaml"),
        rp("text-rules", "format: text, ", "/rules.txt"), rp("mrs-rules", "format: mrs, ", "/rules.mrs"),
        rp("changing", "format: text, ", "/changing.txt"), rp("missing", "format: text, ", "/missing.txt"),
        rp("failing", "format: text, ", "/error.txt"), rp("slow", "format: text, ", "/slow/rules.txt"),
        rp("via-proxy", "format: text, proxy: tiny, ", "/rules.txt"), provider_interop_url("/generate_204"));
  }

  void start(std::vector<std::string> argv, std::uint16_t port) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    ASSERT_TRUE(test::wait_for_tcp_port(port)) << argv[0] << ": " << peers_.back()->output();
  }
  // tinyproxy_tunnels: how many CONNECT requests to nginx at `port`
  // tinyproxy has logged since the last call (a download through the proxy
  // is one).
  int tinyproxy_tunnels(std::uint16_t port = kProviderInteropNginxPort) {
    const std::string request = fmt::format("CONNECT 127.0.0.1:{} ", port);
    int n = 0;
    while (tinyproxy_->wait_for_line([&](std::string_view l) { return l.find(request) != std::string_view::npos; },
                                     300ms))
      ++n;
    return n;
  }
  void put(const std::string& name, std::string_view text) { std::ofstream(home_ / "www" / name) << text; }
  void write_nodes(const std::vector<std::string>& names) {
    std::ofstream out(home_ / "nodes.yaml");
    out << "proxies:\n";
    for (const std::string& name : names) {
      if (name.starts_with("socks"))
        out << "  - {name: " << name << ", type: socks5, server: 127.0.0.1, port: " << kProviderInteropMicrosocksPort
            << "}\n";
      else
        out << "  - {name: " << name << ", type: http, server: 127.0.0.1, port: " << kProviderInteropTinyproxyPort
            << ", username: alice, password: secret}\n";
    }
  }

  static std::vector<std::string> curl_argv(std::string_view method, std::string_view path, std::string_view body) {
    std::vector<std::string> argv{"curl", "-sS", "-w", "\n%{http_code}\n", "-X", std::string(method)};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", std::string(body)});
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", kProviderInteropApiPort, path));
    return argv;
  }
  static ProviderInteropAnswer parse_answer(const std::string& output) {
    ProviderInteropAnswer a;
    if (output.size() < 2 || output.back() != '\n') return a;  // curl failed
    const std::string_view text = std::string_view(output).substr(0, output.size() - 1);  // the last newline
    const auto cut = text.rfind('\n');
    if (cut == std::string_view::npos) return a;
    a.body = std::string(text.substr(0, cut));
    a.status = std::stoi(std::string(text.substr(cut + 1)));
    a.json = nlohmann::json::parse(a.body, nullptr, /*allow_exceptions=*/false);
    return a;
  }
  ProviderInteropAnswer api(std::string_view method, std::string_view path, std::string_view body = "") const {
    const auto ran = test::run_to_end(curl_argv(method, path, body), 30s);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return parse_answer(ran.output);
  }

  // A rule edit as the edit routes make it, under config_edit_lock.
  api::ApiResponse edit_rules(std::vector<std::string> rules) {
    auto state = api::make_api_state(records_, common::log::make_log_broadcast());
    state->home_dir = home_;
    api::DocumentEdit edit = [rules = std::move(rules)](config::RawConfig& doc) -> std::optional<api::ApiResponse> {
      doc.rules = rules;
      return std::nullopt;
    };
    return loop_.runtime().block_on(api::edit_document_route(*state, "rule edit", std::move(edit), api::status_response(204),
                                                       config::default_runtime_build_services()));
  }
};

TEST_F(ProviderRoutesInterop, RuleProvidersShownAndRefreshedFromNginx) {
  const auto listed = api("GET", "/providers/rules");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto& providers = listed.json["providers"];
  struct Expect {
    const char* name;
    const char* format;
    std::uint64_t count;
    const char* vehicle;
  };
  for (const Expect& e : {Expect{"yaml-rules", "yaml", 2, "HTTP"}, Expect{"text-rules", "text", 1, "HTTP"},
                          Expect{"mrs-rules", "mrs", 3, "HTTP"}, Expect{"changing", "text", 1, "HTTP"},
                          Expect{"missing", "text", 0, "HTTP"}, Expect{"inline", "yaml", 1, "Inline"}}) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(providers.contains(e.name)) << listed.body;
    EXPECT_EQ(providers[e.name]["format"], e.format);
    EXPECT_EQ(providers[e.name]["ruleCount"], e.count);
    EXPECT_EQ(providers[e.name]["vehicleType"], e.vehicle);
    EXPECT_EQ(providers[e.name]["type"], "Rule");
    EXPECT_EQ(providers[e.name]["behavior"], "Domain");
  }

  // The source changed since the start: a refresh now installs its answer.
  put("changing.txt", "a.test\nb.test\nc.test\n");
  const auto refreshed = api("PUT", "/providers/rules/changing");
  EXPECT_EQ(refreshed.status, 204);
  EXPECT_TRUE(refreshed.body.empty());
  const auto changed = api("GET", "/providers/rules/changing");
  EXPECT_EQ(changed.json["ruleCount"], 3);
  EXPECT_EQ(changed.json["updatedAt"].get<std::string>().size(), 20u) << changed.body;

  // 404 and 500 at the source: 503 with an empty body, the set kept.
  for (const char* name : {"missing", "failing"}) {
    SCOPED_TRACE(name);
    const auto failed = api("PUT", fmt::format("/providers/rules/{}", name));
    EXPECT_EQ(failed.status, 503);
    EXPECT_TRUE(failed.body.empty());
    EXPECT_EQ(api("GET", fmt::format("/providers/rules/{}", name)).json["ruleCount"], 0);
  }
  EXPECT_EQ(api("PUT", "/providers/rules/absent").status, 404);
  EXPECT_EQ(api("PUT", "/providers/rules/inline").status, 204);

  // The download proxy carries the refresh.
  tinyproxy_tunnels();
  EXPECT_EQ(api("PUT", "/providers/rules/via-proxy").status, 204);
  EXPECT_EQ(tinyproxy_tunnels(), 1) << tinyproxy_->output();

  // A slow source holds only its own request: the API answers meanwhile.
  put("slow/rules.txt", std::string(2500, '#') + "\nslow.test\nslower.test\n");
  test::ChildProcess slow(curl_argv("PUT", "/providers/rules/slow", ""));
  std::this_thread::sleep_for(200ms);
  const auto during = api("GET", "/providers/rules/slow");
  EXPECT_EQ(during.status, 200);
  EXPECT_FALSE(slow.exited().has_value()) << "the slow refresh ended before the read was answered";
  const auto status = slow.wait_for_line([](std::string_view l) { return l == "204"; }, 30s);
  EXPECT_TRUE(status.has_value()) << slow.output();
  EXPECT_EQ(api("GET", "/providers/rules/slow").json["ruleCount"], 2);
}

TEST_F(ProviderRoutesInterop, ProxyProviderNodesTestedThroughMicrosocksAndTinyproxy) {
  // Without a health check nothing is tested.
  EXPECT_EQ(api("GET", "/providers/proxies/unchecked/healthcheck").status, 204);
  EXPECT_TRUE(api("GET", "/providers/proxies/unchecked/socks-node").json["history"].empty());

  EXPECT_EQ(api("GET", "/providers/proxies/nodes/healthcheck").status, 204);
  for (const char* node : {"socks-node", "http-node"}) {
    SCOPED_TRACE(node);
    const auto info = api("GET", fmt::format("/providers/proxies/nodes/{}", node));
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json["name"], node);
    ASSERT_EQ(info.json["history"].size(), 1u) << info.body;
    EXPECT_GT(info.json["history"][0]["delay"].get<int>(), 0);
    EXPECT_TRUE(info.json["alive"].get<bool>());

    const auto tested = api("GET", fmt::format("/providers/proxies/nodes/{}/healthcheck?url={}&timeout=3000", node,
                                               provider_interop_url("/generate_204")));
    EXPECT_EQ(tested.status, 200) << tested.body;
    EXPECT_GT(tested.json["delay"].get<int>(), 0);
  }
  EXPECT_GE(tinyproxy_tunnels(), 2) << tinyproxy_->output();  // the http node's tests

  // A bad test URL records nothing; unknown names are 404.
  const auto bad = api("GET", "/providers/proxies/nodes/http-node/healthcheck?url=ftp://x/&timeout=100");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["message"], "Body invalid");
  EXPECT_EQ(api("GET", "/providers/proxies/nodes/http-node").json["history"].size(), 2u);
  EXPECT_EQ(api("GET", "/providers/proxies/nodes/zz").json["message"], "Resource not found");
  EXPECT_EQ(api("PUT", "/providers/proxies/zz").json["message"], "resource not found");

  // A reload now reads the changed file.
  write_nodes({"socks-node", "http-node", "socks-new"});
  EXPECT_EQ(api("PUT", "/providers/proxies/nodes").status, 204);
  EXPECT_EQ(api("GET", "/providers/proxies/nodes/socks-new").status, 200);
  fs::remove(home_ / "nodes.yaml");
  const auto failed = api("PUT", "/providers/proxies/nodes");
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.json["message"].get<std::string>().find("nodes.yaml"), std::string::npos) << failed.body;
}

TEST_F(ProviderRoutesInterop, SubscriptionsAddedThroughTinyproxyRefreshedAndDeleted) {
  const std::string sub_url = fmt::format("http://127.0.0.1:{}/sub.yaml", kProviderInteropSubPort);
  const std::string add = nlohmann::json{{"name", "sub"}, {"url", sub_url},
                                         {"interval", 3600}, {"proxy", " tiny "}}
                              .dump();
  const auto added = api("POST", "/api/subscriptions", add);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json["message"], "subscription added");
  EXPECT_EQ(added.json["persisted"], false);  // no configuration file
  EXPECT_EQ(added.json["proxy_count"], 2);    // tiny and sub-node
  EXPECT_EQ(added.json["group_count"], 1);
  EXPECT_EQ(added.json["rule_count"], 2);
  EXPECT_EQ(tinyproxy_tunnels(kProviderInteropSubPort), 1) << tinyproxy_->output();
  EXPECT_EQ(api("GET", "/proxies/sub-node").status, 200);

  const auto listed = api("GET", "/api/subscriptions");
  ASSERT_EQ(listed.json.size(), 1u) << listed.body;
  EXPECT_EQ(listed.json[0]["proxy"], "tiny");
  EXPECT_EQ(listed.json[0]["interval"], 3600);
  EXPECT_EQ(listed.json[0]["proxy_count"], 1);

  const auto again = api("POST", "/api/subscriptions", add);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "subscription name already exists");

  // A 404 at the source, under a URL with credentials: neither shows.
  const std::string secret_url = fmt::format("http://user:hunter2@127.0.0.1:{}/absent.yaml?token=s3cret",
                                             kProviderInteropNginxPort);
  const auto missing = api("POST", "/api/subscriptions", nlohmann::json{{"name", "x"}, {"url", secret_url}}.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("fetch failed: ")) << missing.body;
  EXPECT_NE(missing.body.find("404"), std::string::npos) << missing.body;
  EXPECT_EQ(missing.body.find("hunter2"), std::string::npos) << missing.body;
  EXPECT_EQ(missing.body.find("s3cret"), std::string::npos) << missing.body;

  const auto refreshed = api("POST", "/api/subscriptions/sub/refresh");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json["message"], "subscription refreshed");

  EXPECT_EQ(api("DELETE", "/api/subscriptions/sub").status, 204);
  EXPECT_EQ(api("GET", "/api/subscriptions").body, "[]");
  EXPECT_EQ(api("GET", "/proxies/sub-node").status, 404);
  EXPECT_EQ(api("DELETE", "/api/subscriptions/sub").body, "subscription not found");
}

TEST_F(ProviderRoutesInterop, ASlowSubscriptionDownloadLeavesARuleEditAnsweringAtOnce) {
  const std::string add =
      nlohmann::json{{"name", "slow"}, {"url", provider_interop_url("/slow/sub.yaml")}}.dump();
  test::ChildProcess slow(curl_argv("POST", "/api/subscriptions", add));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(slow.exited().has_value()) << slow.output();

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(edit_rules({"DOMAIN,edited.test,DIRECT", "MATCH,DIRECT"}).status, 204);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(slow.exited().has_value()) << "the download ended before the edit was answered";
  EXPECT_LT(took, 2s);

  const auto status = slow.wait_for_line([](std::string_view l) { return l == "200"; }, 30s);
  EXPECT_TRUE(status.has_value()) << slow.output();
  // The subscription was merged into the edited document, not over it.
  const auto rules = api("GET", "/api/subscriptions");
  EXPECT_EQ(rules.json[0]["name"], "slow");
  config::RawConfig stored;
  {
    std::shared_lock lock(records_.editable->mutex);
    stored = records_.editable->raw;
  }
  ASSERT_TRUE(stored.rules);
  EXPECT_NE(std::find(stored.rules->begin(), stored.rules->end(), "DOMAIN,edited.test,DIRECT"), stored.rules->end());
}

}  // namespace
}  // namespace vesk
