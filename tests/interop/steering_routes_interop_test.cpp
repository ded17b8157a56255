// The steering routes of the control API against real peers, with the run
// loop started as the executable starts it and requests sent by curl:
// group selection over members behind tinyproxy and microsocks, kept in
// selector-cache.json across a restart; and repeated saves while another
// thread watches the file, read back by ruamel.yaml.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/serve_api.hpp"
#include "app/run_loop.hpp"
#include "common/async/event.hpp"
#include "common/async/runtime.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "config/runtime_config.hpp"
#include "dns/message.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"
#include "support/yaml_oracle.hpp"

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test thread's own namespace: fixed ports are free.
constexpr std::uint16_t kSteeringApiPort = 19092;
constexpr std::uint16_t kSteeringMixedPort = 17892;
constexpr std::uint16_t kSteeringNginxPort = 18207;
constexpr std::uint16_t kSteeringTinyproxyPort = 18081;
constexpr std::uint16_t kSteeringMicrosocksPort = 11081;

template <class F>
bool steering_poll_until(F done, std::chrono::milliseconds guard = 20s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct SteeringAnswer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false); }
};

class SteeringInterop : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-steering"};
  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
  std::unique_ptr<common::Runtime> runtime_;
  std::shared_ptr<common::Event> stop_;
  common::TaskHandle<app::StartResult> loop_;

  void SetUp() override { ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0); }
  void TearDown() override { stop_loop(); }

  void peer(std::vector<std::string> argv, std::uint16_t port, bool udp = false) {
    peers_.push_back(std::make_unique<test::ChildProcess>(argv));
    const bool ready = udp ? test::wait_for_udp_port(port) : test::wait_for_tcp_port(port);
    ASSERT_TRUE(ready) << argv[0] << ": " << peers_.back()->output();
  }
  void dnsmasq(std::uint16_t port, std::vector<std::string> records) {
    std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
                                  "--no-hosts", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                  "--bind-interfaces", "--pid-file=", "--local=/test/"};
    argv.insert(argv.end(), records.begin(), records.end());
    peer(std::move(argv), port);
  }

  // start_loop: the run loop over `yaml` (written to home/config.yaml
  // first when `with_file`), the control API on its port.
  void start_loop(const std::string& yaml, bool with_file = false) {
    std::optional<fs::path> path;
    if (with_file) {
      path = home_ / "config.yaml";
      if (!fs::exists(*path)) std::ofstream(*path) << yaml;
    }
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    stop_ = std::make_shared<common::Event>();
    auto raw = config::parse_raw_config(yaml);
    ASSERT_TRUE(raw) << raw.error().message;
    auto built = runtime_->block_on(config::build_runtime_config(std::move(*raw), home_.path()));
    ASSERT_TRUE(built) << built.error().message;
    auto services = app::default_run_loop_services();
    services.serve_api = [](asio::ip::tcp::acceptor acceptor, api::ControlApiInputs in) {
      return api::serve_api(std::move(acceptor), std::move(in));
    };
    services.wait_for_stop = [stop = stop_](std::optional<app::ServiceStopReceiver>) -> asio::awaitable<app::StartResult> {
      co_await stop->wait();
      co_return app::StartResult{};
    };
    app::RunLoopInputs inputs{.config_path = path, .home_dir = home_.path(),
                              .log_sender = common::log::make_log_broadcast()};
    loop_ = runtime_->spawn(app::run_loop(std::move(*built), std::move(inputs), std::move(services)));
    ASSERT_TRUE(test::wait_for_tcp_port(kSteeringApiPort));
  }
  void stop_loop() {
    if (!runtime_) return;
    stop_->set();
    (void)loop_.join_blocking();
    runtime_->shutdown();
    runtime_.reset();
  }

  static SteeringAnswer api(std::string method, std::string path, std::string body = {}) {
    std::vector<std::string> argv{"curl", "-sS", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", kSteeringApiPort, path));
    const auto ran = test::run_to_end(argv, 30s);
    const auto cut = ran.output.rfind('\n');
    if (ran.status != 0 || cut == std::string::npos) return {-1, ran.output};
    return {std::stoi(ran.output.substr(cut + 1)), ran.output.substr(0, cut)};
  }
};

// ---- selection ----

std::string steering_selection_config() {
  return fmt::format(
      "mixed-port: {}\nexternal-controller: 127.0.0.1:{}\n"
      "proxies:\n"
      "  - {{name: tiny, type: http, server: 127.0.0.1, port: {}}}\n"
      "  - {{name: micro, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "proxy-groups:\n"
      "  - {{name: sel, type: select, proxies: [tiny, micro]}}\n"
      "  - {{name: fb, type: fallback, proxies: [tiny, micro], url: 'http://127.0.0.1:{}/generate_204', "
      "interval: 300}}\n"
      "rules: ['MATCH,sel']\n",
      kSteeringMixedPort, kSteeringApiPort, kSteeringTinyproxyPort, kSteeringMicrosocksPort, kSteeringNginxPort);
}

TEST_F(SteeringInterop, SelectionThroughRealMembersSurvivesARestart) {
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  test::write_nginx_conf(home_.path(), fmt::format("server {{ listen 127.0.0.1:{}; location = /generate_204 {{ "
                                                   "return 204; }} location / {{ return 200 'site'; }} }}",
                                                   kSteeringNginxPort));
  peer(test::nginx_argv(home_.path()), kSteeringNginxPort);
  std::ofstream(home_ / "tinyproxy.conf") << "Port " << kSteeringTinyproxyPort
                                          << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
  peer({"tinyproxy", "-d", "-c", (home_ / "tinyproxy.conf").string()}, kSteeringTinyproxyPort);
  peer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kSteeringMicrosocksPort)}, kSteeringMicrosocksPort);
  start_loop(steering_selection_config());
  ASSERT_TRUE(test::wait_for_tcp_port(kSteeringMixedPort));

  // fetch: a page through the mixed port (whose rule sends it to "sel").
  const auto fetch = [&](std::string_view page) {
    const auto ran = test::run_to_end({"curl", "-sS", "-x", fmt::format("http://127.0.0.1:{}", kSteeringMixedPort),
                                       fmt::format("http://127.0.0.1:{}/{}", kSteeringNginxPort, page)},
                                      30s);
    EXPECT_EQ(ran.output, "site") << page;
  };
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "tiny");
  fetch("via-tiny");

  EXPECT_EQ(api("PUT", "/proxies/sel", R"({"name":"micro"})").status, 204);
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "micro");
  fetch("via-micro-1");
  EXPECT_EQ(api("PUT", "/proxies/fb", R"({"name":"micro"})").status, 204);
  const SteeringAnswer wrong = api("PUT", "/proxies/sel", R"({"name":"nope"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"message":"Selector update error: Proxy error: proxy not exist"})");
  EXPECT_EQ(api("PUT", "/proxies/nope", R"({"name":"micro"})").status, 404);

  const fs::path cache = home_ / "selector-cache.json";
  const auto stored = [&] {
    std::ifstream in(cache);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  };
  const nlohmann::json both{{"fb", "micro"}, {"sel", "micro"}};
  EXPECT_TRUE(steering_poll_until([&] { return stored() == both; })) << stored().dump();

  // A new process finds both choices.
  stop_loop();
  start_loop(steering_selection_config());
  ASSERT_TRUE(test::wait_for_tcp_port(kSteeringMixedPort));
  EXPECT_EQ(api("GET", "/proxies/sel").json()["now"], "micro");
  EXPECT_EQ(api("GET", "/proxies/fb").json()["fixed"], "micro");
  fetch("via-micro-2");

  // Released: the fallback group chooses by health again, and says so.
  EXPECT_EQ(api("DELETE", "/proxies/fb").status, 204);
  EXPECT_FALSE(api("GET", "/proxies/fb").json().contains("fixed"));
  EXPECT_EQ(api("DELETE", "/proxies/sel").body, R"({"message":"Body invalid"})");

  // Back to tinyproxy.
  EXPECT_EQ(api("PUT", "/proxies/sel", R"({"name":"tiny"})").status, 204);
  fetch("via-tiny-again");
}

// ---- save ----

TEST_F(SteeringInterop, SavesNeverLeaveTheFileMissingAndReadBack) {
  const std::string yaml = fmt::format("external-controller: 127.0.0.1:{}\nmode: rule\nrules: ['MATCH,DIRECT']\n",
                                       kSteeringApiPort);
  const fs::path path = home_ / "config.yaml";
  std::ofstream(path) << yaml;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  start_loop(yaml, /*with_file=*/true);
  ASSERT_EQ(api("PATCH", "/configs", R"({"mode":"Global","log-level":"Warning"})").status, 204);

  std::atomic<bool> watching{true};
  std::atomic<int> missing{0};
  std::atomic<int> looks{0};
  std::thread watcher([&] {
    struct stat st {};
    while (watching) {
      if (::stat(path.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  constexpr int kSaves = 20;
  for (int i = 0; i < kSaves; ++i) {
    const SteeringAnswer saved = api("POST", "/api/config/save");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"message":"config saved"})");
  }
  watching = false;
  watcher.join();
  EXPECT_EQ(missing, 0);
  EXPECT_GT(looks, kSaves);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::exists(home_ / "config.yaml.bak"));
  const test::OracleRun read = test::run_yaml_oracle({path.string()});
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find(R"([{"str":"mode"},{"str":"global"}])"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find(R"([{"str":"log-level"},{"str":"Warning"}])"), std::string::npos) << read.out;
  EXPECT_EQ(api("GET", "/configs").json()["log-level"], "Warning");
}

}  // namespace
}  // namespace vesk
