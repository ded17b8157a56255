// A full reload and a rule edit against a download in flight: nginx serving
// a file on 127.0.0.1, curl fetching it through the mixed port at a limited
// rate. A warm rule edit leaves the download running while new connections
// follow the new rules; PUT /configs (sent by curl) closes it, and new
// connections follow the reloaded configuration through the same, never
// restarted, listener. Once against the run loop started in-process as the
// executable starts it, once against the built executable itself, whose
// control API asks for a secret.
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
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "interop/running_loop.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test thread's own namespace: fixed ports are free.
constexpr std::uint16_t kSitePort = 18206;
constexpr std::uint16_t kMixedPort = 17890;
constexpr std::uint16_t kApiPort = 19090;
// Far more than the socket buffers and the relay hold between nginx and
// curl, fetched slowly enough that the download outlives the edit and the
// reload.
constexpr std::uintmax_t kFileBytes = 256u * 1024 * 1024;
constexpr const char* kRate = "1M";
// What new connections fetch, at full speed.
constexpr std::uintmax_t kSmallBytes = 64 * 1024;

std::string document(std::string_view rules) {
  return fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nrules: [{}]\n", kMixedPort, kApiPort, rules);
}

// poll_until checks `done` every few milliseconds until it holds or the
// guard (a hang guard, not a timing assumption) runs out.
template <class F>
bool poll_until(F done, std::chrono::milliseconds guard = 20s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// The site and the files both fixtures fetch, in the test thread's own
// namespace.
class ReloadSite : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-reload-interop"};
  std::unique_ptr<test::ChildProcess> nginx_;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // Small socket buffers (this namespace's own): a cut download ends as
    // soon as curl has read the little that was on its way.
    for (const char* key : {"net.ipv4.tcp_rmem=4096 32768 131072", "net.ipv4.tcp_wmem=4096 32768 131072"})
      ASSERT_EQ(test::run_command({"sysctl", "-q", "-w", key}), 0);
    fs::create_directories(home_ / "www");
    std::ofstream(home_ / "www" / "big.bin").close();
    fs::resize_file(home_ / "www" / "big.bin", kFileBytes);  // sparse
    std::ofstream(home_ / "www" / "small.bin").close();
    fs::resize_file(home_ / "www" / "small.bin", kSmallBytes);
    test::write_nginx_conf(home_.path(), fmt::format("server {{ listen 127.0.0.1:{}; root {}; }}", kSitePort,
                                                     (home_ / "www").string()));
    nginx_ = std::make_unique<test::ChildProcess>(test::nginx_argv(home_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kSitePort)) << nginx_->output();
  }

  // curl through the mixed port: the big file slowly, or the small one.
  std::vector<std::string> fetch(const fs::path& out, bool limited) const {
    std::vector<std::string> argv{"curl", "-sS", "-x", fmt::format("http://127.0.0.1:{}", kMixedPort), "-o",
                                  out.string()};
    if (limited) argv.insert(argv.end(), {"--limit-rate", kRate});
    argv.push_back(fmt::format("http://127.0.0.1:{}/{}", kSitePort, limited ? "big.bin" : "small.bin"));
    return argv;
  }
};

class ReloadInterop : public ReloadSite {
 protected:
  test::RunningLoop loop_;
  config::RunRecords records_;

  void SetUp() override {
    ReloadSite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(loop_.start(document("'MATCH,DIRECT'"), home_.path()));
    records_ = loop_.records();
    ASSERT_TRUE(test::wait_for_tcp_port(kMixedPort));
    ASSERT_TRUE(test::wait_for_tcp_port(kApiPort));
  }

  // The rule edit as the edit routes make it: the stored document copied,
  // changed and applied under config_edit_lock.
  api::ApiResponse edit_rules(std::vector<std::string> rules) {
    auto state = api::make_api_state(records_, common::log::make_log_broadcast());
    state->home_dir = home_.path();
    api::DocumentEdit edit = [rules = std::move(rules)](config::RawConfig& doc) -> std::optional<api::ApiResponse> {
      doc.rules = rules;
      return std::nullopt;
    };
    return loop_.runtime().block_on(api::edit_document_route(*state, "rule edit", std::move(edit), api::status_response(204),
                                                       config::default_runtime_build_services()));
  }
};

TEST_F(ReloadInterop, ASlowDownloadSurvivesARuleEditAndIsCutByPutConfigs) {
  const fs::path slow = home_ / "slow.bin";
  test::ChildProcess download(fetch(slow, /*limited=*/true));
  ASSERT_TRUE(poll_until([&] { return size_of(slow) > 0; })) << download.output();
  ASSERT_EQ(records_.tunnel->statistics()->connection_count(), 1u);

  // Warm: the download goes on; a new connection meets the new rule.
  ASSERT_EQ(edit_rules({"MATCH,REJECT"}).status, 204);
  const auto after_edit = size_of(slow);
  EXPECT_TRUE(poll_until([&] { return size_of(slow) > after_edit; })) << "the download stalled after the edit";
  EXPECT_FALSE(download.exited());
  const auto rejected = test::run_to_end(fetch(home_ / "rejected.bin", /*limited=*/false), 30s);
  EXPECT_NE(rejected.status, 0) << "a new connection follows the edited rules";

  // Cold: PUT /configs closes the download.
  const std::string body = nlohmann::json{{"payload", common::base64_encode(document("'MATCH,DIRECT'"))}}.dump();
  const auto put = test::run_to_end({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                                     "Content-Type: application/json", "--data", body,
                                     fmt::format("http://127.0.0.1:{}/configs", kApiPort)},
                                    30s);
  EXPECT_EQ(put.output, "204");
  std::optional<int> ended;
  ASSERT_TRUE(poll_until([&] { return (ended = download.exited()).has_value(); })) << "the reload left it open";
  EXPECT_NE(*ended, 0) << download.output();
  EXPECT_LT(size_of(slow), kFileBytes);

  // The same listener serves new connections under the reloaded rules.
  const fs::path fresh = home_ / "fresh.bin";
  const auto fetched = test::run_to_end(fetch(fresh, /*limited=*/false), 30s);
  EXPECT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_EQ(size_of(fresh), kSmallBytes);
}

// The built executable with its real control API, which asks for a secret.
constexpr std::string_view kReloadSecret = "reload-s3cret";

std::string executable_document(std::string_view mode, std::string_view rules) {
  return fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\nmode: {}\nlog-level: info\n"
                     "rules: [{}]\n",
                     kMixedPort, kApiPort, kReloadSecret, mode, rules);
}

class ReloadExecutable : public ReloadSite {
 protected:
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  test::ScopedEnv colour_env_{"NO_COLOR", "1"};
  std::unique_ptr<test::ChildProcess> vesk_;

  void SetUp() override {
    ReloadSite::SetUp();
    if (HasFatalFailure()) return;
    const fs::path state = home_.path() / ".config" / "vesk";
    fs::create_directories(state);
    const fs::path config = home_ / "config.yaml";
    std::ofstream(config) << executable_document("rule", "'MATCH,DIRECT'");
    vesk_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VESK_EXECUTABLE, "-d", state.string(), "-f", config.string()});
    ASSERT_TRUE(vesk_->wait_for_line([](std::string_view l) { return l.find("vesk is running") != l.npos; }))
        << vesk_->output();
    ASSERT_TRUE(test::wait_for_tcp_port(kApiPort)) << vesk_->output();
  }

  void TearDown() override {
    if (vesk_) (void)vesk_->stop(SIGTERM);
  }

  // api answers the request with the secret as a bearer token: the status
  // and the body.
  static std::pair<std::string, std::string> api(const char* method, std::string_view path, const std::string& body) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-X", method, "-H",
                                  fmt::format("Authorization: Bearer {}", kReloadSecret)};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", kApiPort, path));
    const auto ran = test::run_to_end(argv, 30s);
    const auto nl = ran.output.rfind('\n');
    if (nl == std::string::npos) return {ran.output, ""};
    return {ran.output.substr(nl + 1), ran.output.substr(0, nl)};
  }
};

TEST_F(ReloadExecutable, ASlowDownloadSurvivesARuleEditAndIsCutByPutConfigs) {
  // The secret holds: without it nothing changes.
  const auto refused =
      test::run_to_end({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--data",
                        R"({"rules":["MATCH,REJECT"]})", fmt::format("http://127.0.0.1:{}/rules", kApiPort)},
                       30s);
  EXPECT_EQ(refused.output, "401");

  const fs::path slow = home_ / "slow.bin";
  test::ChildProcess download(fetch(slow, /*limited=*/true));
  ASSERT_TRUE(poll_until([&] { return size_of(slow) > 0; })) << download.output();

  // Warm: the download goes on; a new connection meets the new rule.
  EXPECT_EQ(api("POST", "/rules", R"({"rules":["MATCH,REJECT"]})").first, "204");
  const auto after_edit = size_of(slow);
  EXPECT_TRUE(poll_until([&] { return size_of(slow) > after_edit; })) << "the download stalled after the edit";
  EXPECT_FALSE(download.exited());
  const auto rejected = test::run_to_end(fetch(home_ / "rejected.bin", /*limited=*/false), 30s);
  EXPECT_NE(rejected.status, 0) << "a new connection follows the edited rules";

  // Cold: a new document whose mode sends everything direct, whatever its
  // rules say, closes the download.
  const std::string payload = common::base64_encode(executable_document("direct", "'MATCH,REJECT'"));
  EXPECT_EQ(api("PUT", "/configs", nlohmann::json{{"payload", payload}}.dump()).first, "204") << vesk_->output();
  std::optional<int> ended;
  ASSERT_TRUE(poll_until([&] { return (ended = download.exited()).has_value(); })) << "the reload left it open";
  EXPECT_NE(*ended, 0) << download.output();
  EXPECT_LT(size_of(slow), kFileBytes);

  // New connections follow the new document, through the same listener.
  const auto [status, configs] = api("GET", "/configs", "");
  ASSERT_EQ(status, "200") << configs;
  EXPECT_EQ(nlohmann::json::parse(configs, nullptr, false).value("mode", ""), "direct") << configs;
  const fs::path fresh = home_ / "fresh.bin";
  const auto fetched = test::run_to_end(fetch(fresh, /*limited=*/false), 30s);
  EXPECT_EQ(fetched.status, 0) << fetched.output;
  EXPECT_EQ(size_of(fresh), kSmallBytes);
}

}  // namespace
}  // namespace vesk
