// The built-in page in a real browser: Debian's chromium, driven through
// playwright-core by tests/interop/ui_peer/drive.js, opens /ui of the vesk
// executable with the secret in the address fragment and uses every tab;
// after each action the test reads the effect back through the API with
// curl. All of it runs in a network namespace with only loopback up, so the
// browser can reach nothing but this machine. Screenshots are kept in
// ui-screenshots beside the test binary.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Fixed ports are free because the test runs in its own network namespace.
constexpr std::uint16_t kUiApiPort = 9290;
constexpr std::uint16_t kUiSitePort = 8093;
// '+', '/' and '=' must survive the fragment and the "token" query.
constexpr std::string_view kUiSecret = "ui-s3cret+/=";

bool ui_page_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string ui_page_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UiPageInBrowser : public ::testing::Test {
 protected:
  // The order of these members matters. home_ must exist before the members built from its path,
  // and destruction runs in reverse, so both child process objects go before the directory, the
  // environment settings and the namespace.
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-ui"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv colour_env_{"NO_COLOR", "1"};
  fs::path www_ = home_.path() / "www";
  fs::path config_ = home_.path() / "config.yaml";
  std::unique_ptr<test::ChildProcess> site_;
  std::unique_ptr<test::ChildProcess> vesk_;

  void SetUp() override {
    // A new network namespace starts with loopback down, and the site, the API and the browser all
    // talk over it.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    fs::create_directories(www_);
    // Written before nginx starts. This single rule is the count of 1 that the subscription-added
    // step expects.
    write_subscription({"DOMAIN,one.example,DIRECT"});
    test::write_nginx_conf(home_.path(),
                           fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}", kUiSitePort, www_.string()));
    site_ = std::make_unique<test::ChildProcess>(test::nginx_argv(home_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kUiSitePort)) << site_->output();

    // The members point at a closed port: nothing here goes through them.
    std::ofstream(config_) << fmt::format(
        "external-controller: 127.0.0.1:{}\nsecret: '{}'\nmode: rule\nlog-level: info\n"
        "proxies:\n"
        "  - {{name: a, type: socks5, server: 127.0.0.1, port: 1}}\n"
        "  - {{name: b, type: http, server: 127.0.0.1, port: 1}}\n"
        "  - {{name: c, type: socks5, server: 127.0.0.1, port: 2}}\n"
        "proxy-groups:\n"
        "  - {{name: pick, type: select, proxies: [a, b, c]}}\n"
        "rules:\n  - DOMAIN-SUFFIX,ads.example,REJECT\n  - DOMAIN,x.example,pick\n  - MATCH,DIRECT\n",
        kUiApiPort, kUiSecret);
    const fs::path state = home_.path() / "state";
    fs::create_directories(state);
    // The config was written through a temporary stream that closed at the end of its statement,
    // so the file is complete before vesk reads it.
    vesk_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VESK_EXECUTABLE, "-d", state.string(), "-f", config_.string()});
    // The API is used from the first line of the test on, so SetUp does not return before vesk
    // reports that it is running.
    ASSERT_TRUE(vesk_->wait_for_line([](std::string_view l) { return ui_page_has(l, "vesk is running"); }, 60s))
        << vesk_->output();
  }

  // Replaces the whole file that nginx serves, so the next fetch sees the new rules. The stream is
  // closed on return, before the caller goes on.
  void write_subscription(const std::vector<std::string>& rules) {
    std::ofstream out(www_ / "sub.yaml");
    out << "proxies: []\nrules:\n";
    for (const auto& r : rules) out << "  - " << r << "\n";
  }

  // Reads the running state from outside the browser. --fail-with-body gives a non-zero exit for
  // HTTP errors but keeps the response body for the failure message. A body that is not JSON
  // becomes a discarded value instead of an exception.
  static json api(const std::string& path) {
    auto got = test::run_captured({"curl", "-sS", "--fail-with-body", "--max-time", "10", "-H",
                                   fmt::format("Authorization: Bearer {}", kUiSecret),
                                   fmt::format("http://127.0.0.1:{}{}", kUiApiPort, path)});
    EXPECT_EQ(got.status, 0) << path << ": " << got.err << got.out;
    return json::parse(got.out, nullptr, false);
  }

  // Gives a JSON null when no group has this name, which is how the group-deleted step recognises
  // success.
  static json group(const std::string& name) {
    for (const auto& g : api("/api/proxy-groups"))
      if (g.value("name", "") == name) return g;
    return nullptr;
  }

  // The rule lines as GET /rules lists them: "payload,proxy".
  static std::vector<std::string> rules() {
    std::vector<std::string> lines;
    // Kept in a variable because the loop below iterates over a part of it, which must not belong
    // to a temporary that is already destroyed.
    const json listed = api("/rules");
    for (const auto& r : listed["rules"]) lines.push_back(r.value("payload", "") + "," + r.value("proxy", ""));
    return lines;
  }
};

// The browser script and the test take turns. The script prints "step <name>" after an action, the
// test checks the effect and answers "next". The checks therefore see the state between two
// actions, and the steps must stay in the script's order.
TEST_F(UiPageInBrowser, EveryTabChangesTheRunningSystem) {
  const fs::path modules = fs::path(VESK_SOURCE_DIR) / "tests/oracles/node/node_modules";
  ASSERT_TRUE(fs::exists(modules / "playwright-core")) << "playwright-core missing: run scripts/setup (npm ci)";
  // Resolves the path of the running test binary, so the location does not depend on the working
  // directory.
  const fs::path shots = fs::read_symlink("/proc/self/exe").parent_path() / "ui-screenshots";
  // Pictures from an earlier run would satisfy the existence checks at the end, so they are
  // removed first.
  fs::remove_all(shots);
  fs::create_directories(shots);
  std::cout << "ui screenshots: " << shots.string() << std::endl;

  const std::string base = fmt::format("http://127.0.0.1:{}", kUiApiPort);
  const std::string sub_url = fmt::format("http://127.0.0.1:{}/sub.yaml", kUiSitePort);
  test::ChildProcess driver(
      {"env", "NODE_PATH=" + modules.string(), "node",
       (fs::path(VESK_SOURCE_DIR) / "tests/interop/ui_peer/drive.js").string(), base, std::string(kUiSecret), sub_url,
       shots.string()},
      test::ChildProcess::Input::Pipe);
  // Taken before the loop answers a step, so the count does not include the subscription's rules
  // or the one added in the page.
  const std::size_t rules_at_start = rules().size();

  // Each step: what the browser did, checked through the API.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"mode", [] { EXPECT_EQ(api("/configs")["mode"], "global"); }},
      {"select",
       [] {
         // The selection is read through two endpoints, which must agree.
         EXPECT_EQ(group("pick")["now"], "b");
         EXPECT_EQ(api("/proxies/pick")["now"], "b");
       }},
      {"subscription-added",
       [&] {
         const json subs = api("/api/subscriptions");
         // Ends this check if the count is wrong, because the lines below index the first entry.
         ASSERT_EQ(subs.size(), 1u) << subs.dump();
         EXPECT_EQ(subs[0]["name"], "feed");
         EXPECT_EQ(subs[0]["url"], sub_url);
         EXPECT_EQ(subs[0]["interval"], 3600);
         EXPECT_EQ(subs[0]["rule_count"], 1);
         EXPECT_TRUE(ui_page_has(ui_page_read(config_), "one.example"));
         // Comes last in this step: the checks above need the one-rule version, and the script
         // does not get "next" until the two-rule version is in place.
         write_subscription({"DOMAIN,one.example,DIRECT", "DOMAIN,two.example,REJECT"});
       }},
      {"subscription-refreshed",
       [] {
         // The count can be 2 only if the file was fetched again after the previous step rewrote
         // it.
         EXPECT_EQ(api("/api/subscriptions")[0]["rule_count"], 2);
         EXPECT_THAT(rules(), ::testing::Contains("two.example,REJECT"));
       }},
      {"group-created",
       [&] {
         const json g = group("fastest");
         ASSERT_TRUE(g.is_object()) << api("/api/proxy-groups").dump();
         EXPECT_EQ(g["type"], "url-test");
         // Member b is left out, so this shows that the page's choice of members was used and not
         // the full list.
         EXPECT_EQ(g["proxies"], json::array({"a", "c"}));
         EXPECT_EQ(g["url"], base + "/version");
         EXPECT_EQ(g["interval"], 600);
         EXPECT_EQ(g["tolerance"], 50);
       }},
      {"group-deleted", [] { EXPECT_TRUE(group("fastest").is_null()); }},
      {"rule-added", [] { EXPECT_THAT(rules(), ::testing::Contains("ui.example,pick")); }},
      {"rule-moved",
       [] {
         // rules() keeps the order of the API's list, so the moved rule has to be the first entry.
         const auto lines = rules();
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines.front(), "ui.example,pick");
       }},
      {"saved",
       [&] {
         // The file holds the rule with its type, unlike the lines from rules(). The group created
         // and deleted earlier must not have been written back.
         const std::string saved = ui_page_read(config_);
         EXPECT_TRUE(ui_page_has(saved, "DOMAIN-SUFFIX,ui.example,pick")) << saved;
         EXPECT_FALSE(ui_page_has(saved, "fastest")) << saved;
       }},
      {"rule-deleted",
       [&] {
         const auto lines = rules();
         EXPECT_EQ(std::ranges::find(lines, "ui.example,pick"), lines.end());
         // The two subscription rules stay.
         EXPECT_EQ(lines.size(), rules_at_start + 2);
       }},
      {"subscription-deleted",
       [&] {
         EXPECT_EQ(api("/api/subscriptions"), json::array());
         const std::string written = ui_page_read(config_);
         EXPECT_FALSE(ui_page_has(written, "sub.yaml")) << written;
       }},
  };
  for (const auto& [name, check] : steps) {
    // An "error" line or an early "done" ends the wait too, so a broken script is reported at once
    // and not after the 60 seconds.
    const auto line = driver.wait_for_line(
        [](std::string_view l) { return l.starts_with("step ") || l.starts_with("error ") || l == "done"; }, 60s);
    ASSERT_EQ(line, "step " + name) << driver.output() << vesk_->output();
    {
      // The inner braces end this trace with the check, so that failures outside it do not carry
      // the step's name.
      SCOPED_TRACE(name);
      check();
    }
    // Sent even when a check has failed, since a failed assertion inside a check leaves just that
    // function. Later steps still run and report their own results.
    ASSERT_TRUE(driver.write_input("next\n"));
  }
  const auto end = driver.wait_for_line([](std::string_view l) { return l.starts_with("error ") || l == "done"; }, 60s);
  ASSERT_EQ(end, "done") << driver.output();

  // What only the browser saw: "check <name> <json>" lines.
  json seen = json::object();
  std::string_view out = driver.output();
  while (!out.empty()) {
    const auto eol = out.find('\n');
    const std::string_view line = out.substr(0, eol);
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
    if (!line.starts_with("check ")) continue;
    // Position 6 is just past "check ". For "check frames 3" the next space is at 12, so the key
    // is the 6 characters "frames" and the value is 3. A repeated name keeps its last value.
    const auto space = line.find(' ', 6);
    seen[std::string(line.substr(6, space - 6))] = json::parse(line.substr(space + 1), nullptr, false);
  }
  // Adds all the collected values to each failure message below.
  SCOPED_TRACE(seen.dump());
  EXPECT_EQ(seen["url"], base + "/ui");  // the fragment is gone
  EXPECT_EQ(seen["stored"], kUiSecret);
  EXPECT_EQ(seen["field"], kUiSecret);
  EXPECT_EQ(seen["bearers"], json::array({fmt::format("Bearer {}", kUiSecret)}));
  EXPECT_EQ(seen["filtered"].size(), 1u);
  // The rates socket carries the secret as "token", reopens 2 s after it
  // closed and delivers samples; it closes while the page is hidden.
  ASSERT_TRUE(seen["sockets"].is_array());
  EXPECT_GE(seen["sockets"].size(), 3u);
  // '+', '/' and '=' must arrive as %2B, %2F and %3D. A bare '+' in a query is commonly decoded as
  // a space, which would change the secret.
  for (const auto& url : seen["sockets"])
    EXPECT_EQ(url, fmt::format("ws://127.0.0.1:{}/traffic?token=ui-s3cret%2B%2F%3D", kUiApiPort));
  // The bounds surround the 2 s delay: a little below for timer rounding, more above for a slow
  // machine.
  EXPECT_GE(seen["reconnect-ms"], 1900);
  EXPECT_LE(seen["reconnect-ms"], 4000);
  EXPECT_GE(seen["frames"], 1);
  EXPECT_EQ(seen["closed-when-hidden"], true);
  EXPECT_EQ(seen["reopened-when-shown"], true);
  // The Overview's connection poll: every 2 s while shown, none while hidden.
  EXPECT_GE(seen["poll-gap-ms"], 1700);
  // The upper bound leaves a second of slack over the 2 s interval.
  EXPECT_LE(seen["poll-gap-ms"], 3000);
  EXPECT_EQ(seen["polls-while-hidden"], 0);
  EXPECT_EQ(seen["foreign"], json::array());
  // One picture is expected for each name here. The directory was emptied at the start, so a file
  // found now comes from this run.
  for (const char* shot : {"overview", "proxies", "subscriptions", "groups", "rules", "overview-after"})
    EXPECT_TRUE(fs::exists(shots / (std::string(shot) + ".png"))) << shot;
}

}  // namespace
}  // namespace vesk
