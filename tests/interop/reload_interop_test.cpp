// A full reload and a rule edit against a download in flight: the run loop
// started as the executable starts it (real mixed listener, the control API
// on its own port), nginx serving a file on 127.0.0.1, curl fetching it
// through the mixed port at a limited rate. A warm rule edit leaves the
// download running while new connections follow the new rules; PUT
// /configs (sent by curl) closes it, and new connections follow the
// reloaded rules through the same, never restarted, listener.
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

class ReloadInterop : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-reload-interop"};
  std::unique_ptr<test::ChildProcess> nginx_;
  test::RunningLoop loop_;
  config::RunRecords records_;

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

    ASSERT_TRUE(loop_.start(document("'MATCH,DIRECT'"), home_.path()));
    records_ = loop_.records();
    ASSERT_TRUE(test::wait_for_tcp_port(kMixedPort));
    ASSERT_TRUE(test::wait_for_tcp_port(kApiPort));
  }

  // curl through the mixed port: the big file slowly, or the small one.
  std::vector<std::string> fetch(const fs::path& out, bool limited) const {
    std::vector<std::string> argv{"curl", "-sS", "-x", fmt::format("http://127.0.0.1:{}", kMixedPort), "-o",
                                  out.string()};
    if (limited) argv.insert(argv.end(), {"--limit-rate", kRate});
    argv.push_back(fmt::format("http://127.0.0.1:{}/{}", kSitePort, limited ? "big.bin" : "small.bin"));
    return argv;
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

}  // namespace
}  // namespace vesk
