// Who gets through the control API, seen by real clients: curl over the
// status and header matrix with a secret and without one, node's ws
// upgrading with the "token" parameter, and a peer on the far side of a
// veth pair that only a secret lets in.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/serve_api.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "support/netns.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves the control API in-process on ports the kernel picks and drives it with child processes,
// so the checks see what a real client gets. The fixture's serve() binds an acceptor in the
// calling thread's network namespace, spawns the server on the fixture's runtime and keeps its
// task handle. curl_call() builds a command line, runs it to its end and gives the output to
// parse_curl(), whose CurlAnswer the tests compare. The node test instead keeps its child running
// and waits for lines while it logs through the fixture's broadcast.
constexpr std::string_view kAccessInteropSecret = "s3cret";

// Under node -e there is no script path in process.argv, so the URL is taken as the last argument.
// The script prints one line per event, and the test matches on how the lines start. It closes the
// socket after a message, and the close ends the process.
const char* const kTokenWsClient = R"(
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[process.argv.length - 1]);
ws.on('open', () => console.log('open'));
ws.on('message', (m) => { console.log('message ' + m); ws.close(); });
ws.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(0); });
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";

// CurlAnswer: the status, the headers (lower-case names) and the body.
struct CurlAnswer {
  // Stays 0 when the output holds no status line, so a failed curl run matches none of the
  // expected statuses.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole output, printed when a check fails: curl's own error text is found only here.
  std::string raw;

  // Names are compared exactly, so callers must pass them in lower case. With duplicates the first
  // one wins, and nullopt (no such header) differs from an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Cuts the output at the first blank line, then walks the head line by line. "HTTP/1.1 401
// Unauthorized\r\nvary: origin\r\n\r\n{}" gives status 401, one header and the body "{}".
CurlAnswer parse_curl(const test::Ran& ran) {
  CurlAnswer a;
  a.raw = ran.output;
  // curl's own message (a timed-out upgrade) may come before the answer.
  const auto start = std::min(ran.output.find("HTTP/"), ran.output.size());
  // With no "HTTP/" in the output, start is its size, so this finds nothing, head is empty and the
  // loop below never runs.
  const auto end = ran.output.find("\r\n\r\n", start);
  // The head stops before the blank line, so its last header has no "\r\n" after it; the npos case
  // in the loop takes that line whole and ends the walk.
  std::string_view head(ran.output.data() + start, (end == std::string::npos ? ran.output.size() : end) - start);
  if (end != std::string::npos) a.body = ran.output.substr(end + 4);
  bool first = true;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    // The code sits at offsets 9 to 11 because "HTTP/1.1 " is nine characters long. curl_call()
    // asks for --http1.1 to keep that form: in "HTTP/2 200" the code would start at 7.
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"; anything else (curl's own error) leaves 0.
      if (line.starts_with("HTTP/") && line.size() >= 12)
        std::from_chars(line.data() + 9, line.data() + 12, a.status);
      continue;
    }
    // Only the first colon splits, so a value that has colons of its own, such as a host with a
    // port, stays whole.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers.emplace_back(std::move(name), std::string(value));
  }
  return a;
}

// curl_call: one request with curl -i; `args` go before the URL.
CurlAnswer curl_call(const std::vector<std::string>& prefix, std::vector<std::string> args, const std::string& url) {
  // `prefix` comes first so that a command which enters another namespace can wrap curl. The
  // case's own options follow the fixed ones, and curl takes the last value of a repeated option:
  // "-m 1" overrides "--max-time 5". The 30 s limit outlasts both, so curl normally ends by
  // itself.
  std::vector<std::string> argv = prefix;
  for (const char* a : {"curl", "-sS", "-i", "--http1.1", "--max-time", "5"}) argv.emplace_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return parse_curl(test::run_to_end(argv, 30s));
}

// gtest builds a new fixture for each test, so no server, record or log entry carries over. netns_
// is declared first and is therefore destroyed last, after the runtime and the tasks.
class ApiAccessPeers : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  std::unique_ptr<common::Runtime> runtime_;
  // The handles must be kept for as long as a test needs its servers, since dropping one ends its
  // server.
  std::vector<common::TaskHandle<void>> tasks_;
  config::RunRecords records_;
  common::log::LogBroadcast logs_ = common::log::make_log_broadcast();

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    runtime_ = *common::Runtime::build({.worker_threads = 2});
    records_.tunnel = tunnel::Tunnel::create();
  }
  void TearDown() override {
    // The servers are dropped while their runtime still exists; only then is it shut down.
    tasks_.clear();
    runtime_->shutdown();
  }

  // serve: serve_api on `address` (a port the kernel picks) in the
  // namespace the calling thread is in; its port.
  std::uint16_t serve(const char* address, std::optional<std::string> secret) {
    // This constructor opens, binds and listens at once. A client may connect as soon as serve()
    // returns: the kernel queues the connection until the spawned task accepts it.
    asio::ip::tcp::acceptor acceptor(runtime_->executor(), asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
    // Read here because the acceptor is moved into the task below.
    const std::uint16_t port = acceptor.local_endpoint().port();
    ControlApiInputs in{
        .records = records_,
        .secret = std::move(secret),
        .log_sender = logs_,
        .listeners = {},
        .external_ui = std::nullopt,
        .external_controller = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), port},
    };
    tasks_.push_back(runtime_->spawn(serve_api(std::move(acceptor), std::move(in))));
    return port;
  }
};

TEST_F(ApiAccessPeers, CurlStatusAndHeaderMatrixWithASecret) {
  const std::uint16_t port = serve("127.0.0.1", std::string(kAccessInteropSecret));
  const auto url = [&](std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };
  const std::string bearer = "Authorization: Bearer s3cret";
  // A 101 answer leaves the connection open: curl ends at its time limit.
  const std::vector<std::string> upgrade{"-m", "1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                         "-H", "Sec-WebSocket-Version: 13", "-H",
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // Takes `a` by value and appends to the copy, so the shared `upgrade` list stays unchanged for
  // the other cases.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An empty body is a real expectation (the answer must have none), unlike "*".
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string body;  // "*": not checked
  };
  // The near misses differ from the secret by one character at the end, so a comparison of
  // prefixes would let one through. The token parameter counts only with upgrade headers, even on
  // /version, which then answers 200 as usual. The method cases fix the order of checks: DELETE on
  // /version is 401 without credentials and 405 with them, while an unknown path is 404 either
  // way.
  const std::vector<Case> cases{
      {"bearer", {"-H", bearer}, "/", 200, R"({"hello":"vesk"})"},
      {"version", {"-H", bearer}, "/version", 200, R"({"version":"v0.22.0","orvin":true})"},
      {"no credentials", {}, "/", 401, R"({"message":"Unauthorized"})"},
      {"lower-case scheme", {"-H", "Authorization: bearer s3cret"}, "/", 401, R"({"message":"Unauthorized"})"},
      {"two spaces", {"-H", "Authorization: Bearer  s3cret"}, "/", 401, "*"},
      {"longer token", {"-H", "Authorization: Bearer s3cretx"}, "/", 401, "*"},
      {"shorter token", {"-H", "Authorization: Bearer s3cre"}, "/", 401, "*"},
      {"token without upgrade", {}, "/logs?token=s3cret", 401, "*"},
      {"token on an upgrade", upgrade, "/logs?token=s3cret", 101, "*"},
      {"token on a mixed-case upgrade",
       {"-m", "1", "-H", "Connection: Upgrade", "-H", "Upgrade: WebSocket", "-H", "Sec-WebSocket-Version: 13", "-H",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       "/logs?token=s3cret",
       101,
       "*"},
      {"token on an upgrade of a plain route", upgrade, "/version?token=s3cret", 200, "*"},
      {"wrong bearer beats the right token", with({"-H", "Authorization: Bearer no"}, upgrade), "/logs?token=s3cret",
       401, "*"},
      {"405 after the check", {"-X", "DELETE", "-H", bearer}, "/version", 405, ""},
      {"401 before the 405", {"-X", "DELETE"}, "/version", 401, "*"},
      {"OPTIONS on a route", {"-X", "OPTIONS"}, "/version", 200, ""},
      {"OPTIONS on no route", {"-X", "OPTIONS", "-H", "Origin: http://elsewhere.example"}, "/nothing", 200, ""},
      {"no route", {}, "/nothing", 404, ""},
      {"no route with credentials", {"-H", bearer}, "/nothing", 404, ""},
      {"ui", {}, "/ui", 200, "*"},
      {"below ui", {}, "/ui/a/b", 200, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = curl_call({}, c.args, url(c.path));
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
    // Upgrade answers included: the same headers, and no product banner.
    EXPECT_EQ(a.header("server"), std::nullopt);
    EXPECT_EQ(a.header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // Relies on the OPTIONS cases giving "-X" and the method as their first two arguments; the
    // size check covers cases with no arguments.
    if (c.args.size() >= 2 && c.args[1] == "OPTIONS") {
      EXPECT_EQ(a.header("access-control-allow-methods"), "*");
      EXPECT_EQ(a.header("access-control-allow-headers"), "*");
    } else {
      EXPECT_EQ(a.header("access-control-expose-headers"), "*");
    }
    // serve() sets no external_ui, yet a page with this title must come back, for a nested path
    // too.
    if (c.path.starts_with("/ui")) {
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("<title>vesk</title>"), std::string::npos);
    }
  }
}

TEST_F(ApiAccessPeers, WithoutASecretOnlyLoopbackHostsAndOrigins) {
  const std::uint16_t port = serve("127.0.0.1", std::nullopt);
  const std::string url = fmt::format("http://127.0.0.1:{}/version", port);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {"loopback", {}, 200},
      {"localhost host", {"-H", fmt::format("Host: localhost:{}", port)}, 200},
      {"same origin", {"-H", fmt::format("Origin: http://127.0.0.1:{}", port)}, 200},
      {"foreign host", {"-H", "Host: rebound.example"}, 403},
      {"foreign origin", {"-H", "Origin: http://attacker.example"}, 403},
      {"origin of another port", {"-H", fmt::format("Origin: http://127.0.0.1:{}", port + 1)}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = curl_call({}, c.args, url);
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.status == 403) {
      EXPECT_EQ(a.body, R"({"message":"Forbidden"})");
    }
    // Checked for the 200 answers too: without a secret, even an allowed origin gets no CORS
    // headers, whereas the matrix with a secret expects "*".
    EXPECT_EQ(a.header("access-control-allow-origin"), std::nullopt);
    EXPECT_EQ(a.header("vary"), std::nullopt);
  }
  const auto options = curl_call({}, {"-X", "OPTIONS"}, url);
  EXPECT_EQ(options.status, 405) << options.raw;  // no CORS layer answers it
}

TEST_F(ApiAccessPeers, NodeWsUpgradesWithTheTokenParameter) {
  const std::uint16_t port = serve("127.0.0.1", std::string(kAccessInteropSecret));
  // env sets NODE_PATH for the child alone, so require('ws') finds the system's module and this
  // process's environment stays as it is.
  const auto node = [&](std::string query) {
    std::vector<std::string> argv{"env", "NODE_PATH=/usr/share/nodejs", "node", "-e", kTokenWsClient,
                                  fmt::format("ws://127.0.0.1:{}/logs{}", port, query)};
    return std::make_unique<test::ChildProcess>(argv);
  };
  // Refused without the token, and with a wrong one.
  const auto answer = [](std::string_view l) { return l.starts_with("status") || l.starts_with("error"); };
  // The predicate also accepts "error" lines, so a failed connection shows up at once as a
  // mismatch instead of using up the 20 s.
  for (const char* query : {"", "?token=wrong", "?token=s3cre"}) {
    auto refused = node(query);
    EXPECT_EQ(refused->wait_for_line(answer, 20s), "status 401") << query << ": " << refused->output();
  }
  // Accepted with it: entries logged once it is open arrive as plain lines.
  auto client = node("?token=s3cret&level=warning");
  ASSERT_TRUE(client->wait_for_line([](std::string_view l) { return l == "open"; }, 20s)) << client->output();
  (void)logs_.send(
      common::log::LogRecord{"not at the level", std::chrono::system_clock::now(), common::log::LogLevel::Info});
  (void)logs_.send(
      common::log::LogRecord{"disk low", std::chrono::system_clock::now(), common::log::LogLevel::Warning});
  // The Info entry was sent first. Had the level filter let it through, it would be the first
  // message line and this comparison would fail, so no wait for silence is needed.
  EXPECT_EQ(client->wait_for_line([](std::string_view l) { return l.starts_with("message"); }, 20s),
            R"(message {"payload":"disk low","type":"warning"})")
      << client->output();
}

// Server namespace S holds both APIs on 10.9.1.2; client namespace C at
// 10.9.1.1 reaches them over a veth pair.
TEST_F(ApiAccessPeers, NonLoopbackPeerNeedsASecret) {
  test::NamedNetns client("vkac");
  test::NamedNetns server("vkas");
  // The peer end s1 is created directly in the server's namespace, so both namespaces must exist
  // by now.
  ASSERT_EQ(client.ip({"link", "add", "c1", "type", "veth", "peer", "name", "s1", "netns", server.name()}), 0);
  ASSERT_EQ(client.ip({"addr", "add", "10.9.1.1/24", "dev", "c1"}), 0);
  ASSERT_EQ(server.ip({"addr", "add", "10.9.1.2/24", "dev", "s1"}), 0);
  // A veth end has no carrier until its peer is up too, so both are raised before any request.
  for (const auto* ns : {&client, &server}) {
    ASSERT_EQ(ns->ip({"link", "set", "lo", "up"}), 0);
    ASSERT_EQ(ns->ip({"link", "set", ns == &client ? "c1" : "s1", "up"}), 0);
  }
  std::uint16_t open_port = 0;
  std::uint16_t secret_port = 0;
  {
    // A socket belongs to the namespace it was created in. Only the binding has to happen in this
    // scope; the runtime's threads can accept from outside it.
    test::EnterNetns inside(server);
    // Bound to all addresses so that one port is reachable both over the veth and over the
    // server's loopback, as the last check needs.
    open_port = serve("0.0.0.0", std::nullopt);
    secret_port = serve("0.0.0.0", std::string(kAccessInteropSecret));
  }
  const auto from_client = client.exec_argv({});
  const auto far = [](std::uint16_t port) { return fmt::format("http://10.9.1.2:{}/version", port); };
  const std::string host = "Host: 127.0.0.1";  // a loopback name does not help a far peer

  const auto open_far = curl_call(from_client, {}, far(open_port));
  EXPECT_EQ(open_far.status, 403) << open_far.raw;
  EXPECT_EQ(open_far.body, R"({"message":"Forbidden"})");
  EXPECT_EQ(curl_call(from_client, {"-H", host}, far(open_port)).status, 403);

  const auto secret_far = curl_call(from_client, {"-H", "Authorization: Bearer s3cret"}, far(secret_port));
  EXPECT_EQ(secret_far.status, 200) << secret_far.raw;
  EXPECT_EQ(secret_far.body, R"({"version":"v0.22.0","orvin":true})");
  // 401, not 403: with a secret set, a far peer is judged by its credentials and not by its
  // address.
  EXPECT_EQ(curl_call(from_client, {}, far(secret_port)).status, 401);

  // Inside the server's namespace, its loopback is served without a secret.
  const auto near = curl_call(server.exec_argv({}), {}, fmt::format("http://127.0.0.1:{}/version", open_port));
  EXPECT_EQ(near.status, 200) << near.raw;
}

}  // namespace
}  // namespace vesk::api
