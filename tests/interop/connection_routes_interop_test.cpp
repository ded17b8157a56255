// The connection routes between real peers: node's ws (Debian's node-ws)
// follows the push feed of GET /connections, and curl downloads from nginx
// through the mixed port are cut by DELETE /connections/{id} and DELETE
// /connections.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/ip_addr_asio.hpp"
#include "listener/accept_loop.hpp"
#include "interop/control_api_fixture.hpp"
#include "listener/mixed.hpp"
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

constexpr std::uint16_t kNginxPort = 18206;

// Follows the feed at argv[2] for argv[3] messages, then closes and prints
// one JSON line: when each message came (ms after the open), whether any
// ended in a newline or was binary, the last one, and how long the close
// handshake took.
const char* const kFeedClient = R"(
const WebSocket = require('ws');
const want = Number(process.argv[3]);
const ws = new WebSocket(process.argv[2]);
let opened = 0, closing = 0;
const times = [], flaws = [];
let last = null;
ws.on('open', () => { opened = Date.now(); });
ws.on('message', (m, binary) => {
  if (times.length >= want) return;
  times.push(Date.now() - opened);
  const text = m.toString();
  if (binary) flaws.push('binary');
  if (text.endsWith('\n')) flaws.push('newline');
  last = JSON.parse(text);
  if (times.length === want) { closing = Date.now(); ws.close(); }
});
ws.on('close', () => {
  console.log(JSON.stringify({times, flaws, last, closeMs: Date.now() - closing}));
  process.exit(0);
});
ws.on('unexpected-response', (req, res) => { console.log(JSON.stringify({status: res.statusCode})); process.exit(0); });
ws.on('error', (e) => { console.log(JSON.stringify({error: e.message})); process.exit(1); });
)";

class ConnectionRoutesPeers : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir dir_{"vesk-conns"};
  std::unique_ptr<test::ChildProcess> nginx_;
  std::unique_ptr<common::Runtime> runtime_;
  std::vector<common::TaskHandle<void>> tasks_;
  config::RunRecords records_;
  std::uint16_t api_port_ = 0;
  std::uint16_t mixed_port_ = 0;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    records_.tunnel = tunnel::Tunnel::create();

    tcp::acceptor mixed(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    mixed_port_ = mixed.local_endpoint().port();
    listener::InboundListener l;
    l.name = "mixed";
    l.listener = listener::make_tcp_acceptor(std::move(mixed));
    l.bind_address = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), mixed_port_};
    l.tunnel = records_.tunnel;
    tasks_.push_back(runtime_->spawn(listener::accept_loop(
        std::move(l), listener::AcceptLoopKind::Mixed,
        [](listener::InboundContext ctx) { return listener::handle_mixed_connection(std::move(ctx)); })));

    auto served = test::serve_open_api(*runtime_, records_);
    api_port_ = served.port;
    tasks_.push_back(std::move(served.task));
  }
  void TearDown() override {
    tasks_.clear();
    runtime_->shutdown();
  }

  // A 16 MiB file that nginx sends at 256 KiB/s: a minute per download.
  void start_slow_site() {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path www = dir_ / "www";
    fs::create_directories(www);
    std::ofstream(www / "big.bin", std::ios::binary) << std::string(16u << 20, 'v');
    test::write_nginx_conf(dir_.path(), fmt::format("server {{ listen 127.0.0.1:{}; root {}; limit_rate 256k; }}",
                                                    kNginxPort, www.string()));
    nginx_ = std::make_unique<test::ChildProcess>(test::nginx_argv(dir_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kNginxPort)) << nginx_->output();
  }

  std::string api(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_port_, path); }

  std::string curl_status(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_to_end(argv, 30s).output;
  }

  nlohmann::json snapshot() const {
    const auto ran = test::run_to_end({"curl", "-sS", api("/connections")}, 30s);
    return nlohmann::json::parse(ran.output);
  }

  nlohmann::json follow(std::string_view query, int messages) const {
    test::ScopedEnv node_path("NODE_PATH", "/usr/share/nodejs");
    const auto ran = test::run_to_end(
        {"node", (dir_ / "feed.js").string(), fmt::format("ws://127.0.0.1:{}/connections{}", api_port_, query),
         std::to_string(messages)},
        60s);
    EXPECT_EQ(ran.status, 0) << ran.output;
    return nlohmann::json::parse(ran.output, nullptr, /*allow_exceptions=*/false);
  }
};

TEST_F(ConnectionRoutesPeers, NodeWsFollowsThePushFeed) {
  std::ofstream(dir_ / "feed.js") << kFeedClient;
  auto guard = tunnel::Statistics::insert_connection(records_.tunnel->statistics(), common::Metadata{}, "Match", "",
                                                     "DIRECT");

  // An hour's interval: the first snapshot comes at once, and a client's
  // close frame is answered at once, not at the next tick.
  auto hourly = follow("?interval=3600000", 1);
  ASSERT_TRUE(hourly.contains("times")) << hourly.dump();
  EXPECT_LT(hourly["times"][0].get<int>(), 2000);
  EXPECT_LT(hourly["closeMs"].get<int>(), 2000);
  EXPECT_EQ(hourly["flaws"], nlohmann::json::array());
  ASSERT_EQ(hourly["last"]["connections"].size(), 1u);
  EXPECT_EQ(hourly["last"]["connections"][0]["id"], tunnel::fmt_connection_id(guard.id()));

  // "interval" 5 is raised to 100 ms: five messages span four intervals.
  auto fast = follow("?interval=5", 5);
  ASSERT_TRUE(fast.contains("times")) << fast.dump();
  const int span = fast["times"][4].get<int>() - fast["times"][0].get<int>();
  EXPECT_GE(span, 380);
  EXPECT_LT(span, 3000);

  // No "interval": one second.
  auto plain = follow("", 2);
  ASSERT_TRUE(plain.contains("times")) << plain.dump();
  EXPECT_GE(plain["times"][1].get<int>() - plain["times"][0].get<int>(), 950);

  // A bad interval refuses the upgrade.
  EXPECT_EQ(follow("?interval=0", 1)["status"], 400);
  EXPECT_EQ(follow("?interval=soon", 1)["status"], 400);
}

TEST_F(ConnectionRoutesPeers, DeleteCutsDownloadsThroughTheMixedPort) {
  start_slow_site();
  const std::string site = fmt::format("http://127.0.0.1:{}/big.bin", kNginxPort);
  const std::string proxy = fmt::format("127.0.0.1:{}", mixed_port_);
  const auto download = [&](std::vector<std::string> how) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "50", "-o", "/dev/null", "-w", "done %{size_download}\n"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back(site);
    return std::make_unique<test::ChildProcess>(argv);
  };
  auto over_http = download({"-x", "http://" + proxy});
  // Wait until the table lists it, then start the second.
  const auto listed = [&](std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (snapshot()["connections"].size() == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(listed(1));
  const std::string first_id = snapshot()["connections"][0]["id"];
  auto over_socks = download({"--socks5-hostname", proxy});
  ASSERT_TRUE(listed(2));

  // One by its id, in braces and upper case.
  std::string id = first_id;
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(curl_status({"-X", "DELETE", api("/connections/%7B" + id + "%7D")}), "204");
  const auto cut = over_http->wait_for_line([](std::string_view l) { return l.starts_with("done"); }, 20s);
  ASSERT_TRUE(cut) << over_http->output();
  EXPECT_LT(std::stoull(cut->substr(5)), 16u << 20) << *cut;
  ASSERT_TRUE(listed(1));
  EXPECT_NE(snapshot()["connections"][0]["id"], first_id);
  EXPECT_EQ(over_socks->exited(), std::nullopt);  // still downloading

  // The rest at once.
  EXPECT_EQ(curl_status({"-X", "DELETE", api("/connections")}), "204");
  const auto cut_too = over_socks->wait_for_line([](std::string_view l) { return l.starts_with("done"); }, 20s);
  ASSERT_TRUE(cut_too) << over_socks->output();
  EXPECT_LT(std::stoull(cut_too->substr(5)), 16u << 20) << *cut_too;
  EXPECT_TRUE(snapshot()["connections"].empty());

  // Ids that are no connection, and text that is no id.
  EXPECT_EQ(curl_status({"-X", "DELETE", api("/connections/" + first_id)}), "204");
  EXPECT_EQ(curl_status({"-X", "DELETE", api("/connections/urn:uuid:" + first_id)}), "204");
  EXPECT_EQ(curl_status({"-X", "DELETE", api("/connections/" + first_id + "x")}), "400");
}

}  // namespace
}  // namespace vesk::api
