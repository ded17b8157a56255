// The live feeds and the metrics against real clients on 127.0.0.1: curl -N
// reads the chunked lines, node's ws the WebSocket messages, and a client
// that closes or just drops its connection ends its feed task; with nginx
// behind a mixed listener of the same tunnel, Prometheus scrapes the
// metrics (its query API shows the series) and promtool parses them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/feeds.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "listener/accept_loop.hpp"
#include "listener/mixed.hpp"
#include "proxy/builtin/builtins.hpp"
#include "rules/rule_parser.hpp"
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

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// eventually polls `done` for up to `guard` (a hang guard, not a timing
// assumption).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds guard = 5s) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final 20 ms
  // sleep still counts, and a guard of zero still tests `done` once.
  return done();
}

// Splits at "\n" and drops empty lines, so the newline that ends a feed message adds no entry to
// the counts the tests compare. A last line cut off without its newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Prints each message; after `count` of them closes (or, with "drop",
// destroys the socket without a close frame).
const char* const kWsFeedClient = R"(
const WebSocket = require('ws');
const [url, count, how] = process.argv.slice(2);
const ws = new WebSocket(url);
let n = 0;
ws.on('message', (m) => {
  console.log(String(m));
  if (++n == Number(count)) { if (how === 'drop') ws.terminate(); else ws.close(); }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";

// Serves the API router on a loopback port from a runtime with two workers, while the test thread
// runs external clients against it and polls the shared state. SetUp leaves the server reachable;
// TearDown drops the task handles before it shuts down the runtime they were spawned on.
class FeedClients : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir dir_{"vesk-feeds"};
  std::unique_ptr<common::Runtime> runtime_;
  std::shared_ptr<ApiState> state_;
  std::vector<common::TaskHandle<void>> tasks_;
  // Zero until SetUp has bound the acceptor and read back the port the kernel chose.
  std::uint16_t port_ = 0;

  void SetUp() override {
    // A new network namespace starts with its loopback interface down, and every server and client
    // here talks over 127.0.0.1.
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    state_ = std::make_shared<ApiState>(common::log::make_log_broadcast());
    state_->tunnel = tunnel::Tunnel::create();
    // A quicker clock keeps the test short; the feed logic is the same.
    const auto fast = [] { return interval_ticker(100ms); };
    // Both clocks are set before the acceptor exists, so no request can start a feed on another
    // clock.
    state_->traffic_hub->clock = fast;
    memory_hub()->clock = fast;
    // Port 0 lets the kernel pick a free one. The constructor already binds and listens, so a
    // client that connects before the coroutine first runs waits in the backlog instead of being
    // refused.
    tcp::acceptor acceptor(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read now, because the acceptor is moved into the coroutine below.
    port_ = acceptor.local_endpoint().port();
    // The lambda captures nothing and takes the acceptor and router as parameters: parameters move
    // into the coroutine frame, while captures would die with the temporary closure at the end of
    // this statement.
    tasks_.push_back(runtime_->spawn([](tcp::acceptor a, std::shared_ptr<const Router> r) -> asio::awaitable<void> {
      auto serve = serve_http(std::move(a), std::move(r));
      (void)co_await std::move(serve);
    }(std::move(acceptor), build_router(state_))));
    // The temporary stream is flushed and closed at the end of this statement, so node later reads
    // the whole script.
    std::ofstream(dir_ / "feed_client.js") << kWsFeedClient;
  }
  void TearDown() override {
    tasks_.clear();
    runtime_->shutdown();
    // This hub is not owned by `state_`, so the 100 ms clock would otherwise stay set after the
    // fixture is gone.
    memory_hub()->clock = nullptr;
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  test::Ran node(const std::string& path, int count, const std::string& how) {
    // The script lies in a temporary directory with no node_modules beside it, so require('ws')
    // finds the package through this path. The variable stays set until the client has ended.
    test::ScopedEnv node_path("NODE_PATH", "/usr/share/nodejs");
    return test::run_to_end({"node", (dir_ / "feed_client.js").string(), fmt::format("ws://127.0.0.1:{}{}", port_, path),
                             std::to_string(count), how},
                            30s);
  }
};

// Has one client at a time read a feed and leave, then waits for that hub's live task count to
// return to zero. The wait comes before the next client of the same feed, so a task left over from
// one departure cannot be hidden by another.
TEST_F(FeedClients, NodeWsAndCurlReadTheFeedsAndEveryDepartureEndsTheTask) {
  const FeedHub& traffic = *state_->traffic_hub;
  const FeedHub& memory = *memory_hub();
  for (const std::string how : {"close", "drop"}) {
    SCOPED_TRACE(how);
    const auto mem = node("/memory", 3, how);
    // The script exits with 0 from its close handler, which runs after a drop too; a connection
    // error exits with 1 and leaves its message in the output.
    ASSERT_EQ(mem.status, 0) << mem.output;
    const auto mem_lines = lines_of(mem.output);
    ASSERT_EQ(mem_lines.size(), 3u) << mem.output;
    // The opening memory sample is all zeros and a real figure is expected from the second on, so
    // the client has to stay for more than one message.
    EXPECT_EQ(mem_lines[0], R"({"inuse":0,"oslimit":0})");
    EXPECT_GT(nlohmann::json::parse(mem_lines[1])["inuse"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(eventually([&] { return memory.live_tasks == 0; }));

    const auto tr = node("/traffic", 2, how);
    ASSERT_EQ(tr.status, 0) << tr.output;
    for (const auto& line : lines_of(tr.output)) {
      const auto sample = nlohmann::ordered_json::parse(line);
      // ordered_json keeps the keys as they stand in the text. Plain json would sort them to down,
      // downTotal, up, upTotal and hide a change of order.
      std::vector<std::string> keys;
      for (const auto& [k, v] : sample.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"up", "down", "upTotal", "downTotal"})) << line;
    }
    EXPECT_TRUE(eventually([&] { return traffic.live_tasks == 0; }));
  }

  // curl -N gives up after a while, without a word to the server.
  state_->tunnel->statistics()->add_download(4096);
  const auto chunked = test::run_captured(
      {"curl", "-sSN", "--max-time", "0.5", url("/traffic")});
  // The feed does not end by itself, so the timeout is the expected result; a status of 0 would
  // mean that the server finished the response.
  EXPECT_EQ(chunked.status, 28) << chunked.err;  // curl's "operation timed out"
  const auto lines = lines_of(chunked.out);
  // Half a second spans several 100 ms ticks, which leaves room for the opening line and at least
  // one more.
  ASSERT_GE(lines.size(), 2u) << chunked.out;
  // The 4096 bytes were added before the request, so they show in the total while the rate of the
  // first line is still 0.
  EXPECT_EQ(lines[0], R"({"up":0,"down":0,"upTotal":0,"downTotal":4096})");
  EXPECT_TRUE(eventually([&] { return traffic.live_tasks == 0; }));
  const auto mem_chunked = test::run_captured(
      {"curl", "-sSN", "--max-time", "0.5", url("/memory")});
  ASSERT_FALSE(mem_chunked.out.empty());
  EXPECT_EQ(lines_of(mem_chunked.out)[0], R"({"inuse":0,"oslimit":0})");
  EXPECT_TRUE(eventually([&] { return memory.live_tasks == 0; }));
}

constexpr std::uint16_t kPrometheusPort = 9091;
constexpr std::uint16_t kSitePort = 8080;
// Size of the served file, and the lower bound for each download counter checked below.
constexpr std::size_t kDownloadSize = 300'000;

// query: the result vector of one instant query to Prometheus.
nlohmann::json prometheus_query(const std::string& expr) {
  // With -G the encoded expression goes into the URL of a GET request, so the braces and quotes of
  // a label selector arrive intact.
  const auto ran = test::run_captured({"curl", "-sS", "-G", "--data-urlencode", "query=" + expr,
                                       fmt::format("http://127.0.0.1:{}/api/v1/query", kPrometheusPort)});
  // Parsing without exceptions turns empty or broken output into a discarded value. That and a
  // failed query both give an empty array, which lets a caller simply poll again, but looks the
  // same as a query that matches no series.
  const auto doc = nlohmann::json::parse(ran.out, nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") return nlohmann::json::array();
  return doc["data"]["result"];
}

// Sends one download from curl through the mixed listener and the tunnel to nginx, then looks for
// it in the tunnel's counters, the metrics text, Prometheus and the traffic feed. Routing is
// installed before the listener starts, and the counters must have caught up before anything reads
// them.
TEST_F(FeedClients, DownloadsThroughTheMixedPortMoveTheCountersThatPrometheusSees) {
  // nginx behind a mixed listener of the same tunnel.
  const fs::path www = dir_ / "nginx";
  fs::create_directories(www / "site");
  std::ofstream(www / "site" / "big.bin") << std::string(kDownloadSize, 'v');
  // Replaces the mode of the temporary directory with 0705: nginx workers may run as another user
  // and must be able to pass through it to reach the site.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  test::write_nginx_conf(www, fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}", kSitePort,
                                          (www / "site").string()));
  test::ChildProcess nginx(test::nginx_argv(www));
  ASSERT_TRUE(test::wait_for_tcp_port(kSitePort)) << nginx.output();
  auto registry = std::make_shared<common::OutboundRegistry>();
  for (const auto& b : proxy::make_builtin_outbounds(proxy::DirectOptions{}))
    registry->emplace(std::string(b->name()), b);
  // MATCH takes every connection and needs no database, so empty indexes are enough.
  auto match = rules::parse_rule("MATCH,DIRECT", rules::GeodataIndexes{});
  ASSERT_TRUE(match);
  state_->tunnel->update_routing(registry, {*match}, nullptr);
  tcp::acceptor mixed(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Taken before the initializer below, whose members are evaluated in order: `.listener` moves
  // the acceptor away before `.bind_address` needs the port.
  const std::uint16_t mixed_port = mixed.local_endpoint().port();
  listener::InboundListener inbound{
      .name = "mixed",
      .listener = listener::make_tcp_acceptor(std::move(mixed)),
      .bind_address = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), mixed_port},
      .tunnel = state_->tunnel,
      .sniffer = nullptr,
      .authenticator = nullptr,
  };
  tasks_.push_back(runtime_->spawn([](listener::InboundListener l) -> asio::awaitable<void> {
    auto loop = listener::accept_loop(std::move(l), listener::AcceptLoopKind::Mixed,
                                      [](listener::InboundContext ctx) { return listener::handle_mixed_connection(std::move(ctx)); });
    co_await std::move(loop);
  }(std::move(inbound))));

  // The body goes to /dev/null and -w prints the byte count, so the captured output is just
  // "300000".
  const auto download = test::run_captured({"curl", "-sS", "--max-time", "10", "-x",
                                            fmt::format("http://127.0.0.1:{}", mixed_port), "-o", "/dev/null", "-w",
                                            "%{size_download}", fmt::format("http://127.0.0.1:{}/big.bin", kSitePort)});
  ASSERT_EQ(download.status, 0) << download.err;
  ASSERT_EQ(download.out, std::to_string(kDownloadSize));
  // The relay counts what it moved once the connection has ended.
  ASSERT_TRUE(eventually([&] { return state_->tunnel->statistics()->download_total() >= kDownloadSize; }));

  // The exposition, and what promtool's lint says of it: only the notes the
  // fixed layout causes (samples with "_total" under a family without it).
  const auto metrics = test::run_captured({"curl", "-sS", "-D", "-", url("/metrics")});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  EXPECT_TRUE(has(metrics.out, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n")) << metrics.out;
  // "-D -" puts the response headers ahead of the body in the same output; the body starts four
  // characters on, after the blank line.
  const std::string body = metrics.out.substr(metrics.out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(has(body, "vesk_info{version=\"0.22.0\",mode=\"rule\"} 1\n# EOF\n")) << body;
  // Exactly 1, since the download is the only connection that went through the tunnel; the metrics
  // request goes straight to the API port.
  EXPECT_TRUE(has(body, "vesk_rules_matched_total{rule_type=\"MATCH\",action=\"DIRECT\"} 1\n")) << body;
  const auto lint = test::run_captured({"promtool", "check", "metrics"}, body);
  EXPECT_EQ(lint.status, 3) << lint.out << lint.err;  // 3: lint notes only, the text parsed
  EXPECT_EQ(lines_of(lint.out + lint.err),
            (std::vector<std::string>{"vesk_rules_matched_total no help text", "vesk_traffic_bytes_total no help text"}));

  // Prometheus scrapes it and its query API shows the series.
  const fs::path prom = dir_ / "prometheus";
  fs::create_directories(prom / "data");
  // Only the host and port are given, because Prometheus scrapes /metrics by default.
  std::ofstream(prom / "prometheus.yml") << fmt::format(
      "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vesk\n    static_configs:\n"
      "      - targets: ['127.0.0.1:{}']\n",
      port_);
  test::ChildProcess prometheus({"prometheus", "--config.file=" + (prom / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (prom / "data").string(),
                                 fmt::format("--web.listen-address=127.0.0.1:{}", kPrometheusPort)});
  ASSERT_TRUE(test::wait_for_tcp_port(kPrometheusPort)) << prometheus.output();
  nlohmann::json info;
  // An open port does not yet mean a finished scrape, so this polls until the series appears. The
  // lambda stores the last result in `info` for the checks below.
  ASSERT_TRUE(eventually([&] { return !(info = prometheus_query("vesk_info")).empty(); }, 30s)) << prometheus.output();
  EXPECT_EQ(info[0]["metric"]["version"], "0.22.0");
  EXPECT_EQ(info[0]["metric"]["mode"], "rule");
  const auto down = prometheus_query("vesk_traffic_bytes_total{direction=\"download\"}");
  ASSERT_EQ(down.size(), 1u) << down.dump();
  // An instant value is a pair of timestamp and number, with the number sent as a string.
  EXPECT_GE(std::stoull(down[0]["value"][1].get<std::string>()), kDownloadSize);
  // Prometheus writes `up` itself for each target, with 1 for a scrape that succeeded.
  const auto up = prometheus_query("up{job=\"vesk\"}");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["value"][1], "1");

  // The chunked traffic feed shows the same totals.
  const auto feed = test::run_captured({"curl", "-sSN", "--max-time", "0.5", url("/traffic")});
  const auto lines = lines_of(feed.out);
  ASSERT_FALSE(lines.empty()) << feed.err;
  for (const auto& line : lines)
    EXPECT_GE(nlohmann::json::parse(line)["downTotal"].get<std::uint64_t>(), kDownloadSize) << line;
}

}  // namespace
}  // namespace vesk::api
