// The HTTP proxy inbound between real peers on 127.0.0.1: curl as the client
// (plain GET, CONNECT to HTTPS, Basic authentication, a chunked PUT), wrk for
// many short connections, a Node WebSocket server reached by an upgrade, and
// raw sockets sending malformed heads; nginx (HTTP, HTTPS under the test CA,
// WebDAV PUT) behind a tunnel whose only way out is DIRECT.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/stream/tcp_stream.hpp"
#include "config/inbound_auth_settings.hpp"
#include "listener/http/http_proxy.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fixtures.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::listener::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fixture of its own: a network namespace, an nginx child process with one page,
// and two proxy inbounds that share one tunnel, one open and one asking for a password. The test
// thread runs client programs or raw sockets and blocks until they end, while a second thread runs
// the io_context with the accept loops and proxy handlers. An accepted request passes from a
// loopback acceptor through handle_http_proxy and the tunnel to nginx or to a server the test
// started. Both listeners must exist before the second thread starts, and TearDown closes them on
// that thread before joining it.
constexpr std::uint16_t kNginxPort = 18280;
// Fixed numbers can be used because the fixture's namespace has a loopback of its own; the proxy
// ports are picked by the kernel instead.
constexpr std::uint16_t kNginxTlsPort = 18443;

using test::Ran;
using test::run_to_end;

// A file that can't be opened yields an empty string, so a missing upload shows up as a mismatch
// in the caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// raw_exchange sends `bytes` on a fresh connection and returns everything
// the proxy answers until it closes.
std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return "<refused>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. The proxy may also refuse a head and
    // close early; MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  // The sending side is never shut down, so this loop ends only when the proxy closes or resets
  // the connection. What arrived before a reset is kept.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class HttpProxyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    // nginx workers may run under another account than the test, so others need to enter and read
    // the directory, and to write in www/dav for the PUT.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "www" / "dav");
    fs::permissions(dir_ / "www" / "dav", fs::perms::all);
    // 70003 bytes, more than 64 KiB, with a distinct ending, so that a body cut short or missing
    // its tail can't compare equal.
    page_ = std::string(70000, 'p') + "end";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nginx can be asked for it.
    std::ofstream(dir_ / "www" / "index.html", std::ios::binary) << page_;
    const std::string www = (dir_ / "www").string();
    const auto& fx = test::TlsFixtures::get();
    test::write_nginx_conf(
        dir_.path(),
        fmt::format("  server {{\n    listen 127.0.0.1:{};\n    root {};\n"
                    "    location /dav/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 16m; }}\n"
                    "  }}\n"
                    "  server {{\n    listen 127.0.0.1:{} ssl;\n    root {};\n"
                    "    ssl_certificate {};\n    ssl_certificate_key {};\n  }}\n",
                    kNginxPort, www, kNginxTlsPort, www, fx.path("ip_chain.pem").string(),
                    fx.path("ip.key").string()));
    nginx_ = std::make_unique<test::ChildProcess>(test::nginx_argv(dir_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kNginxTlsPort)) << nginx_->output();

    auto auth = config::build_inbound_auth(std::vector<std::string>{"alice:s3cret"}, std::nullopt);
    ASSERT_TRUE(auth.has_value());
    // No skip prefixes: the loopback defaults would admit every test client.
    auto settings = std::make_shared<config::InboundAuthSettings>(*auth);
    settings->skip_prefixes = std::make_shared<const std::vector<common::IpNet>>();
    // The acceptors listen as soon as they are built, so clients can already connect while the
    // thread is starting. Creating both first also means that acceptors_ no longer changes once
    // the thread runs.
    open_port_ = listen(nullptr);
    auth_port_ = listen(settings);
    // Threads inherit the namespace of the thread that creates them.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // An acceptor must not be used from two threads at once, so the close is posted to the thread
    // that runs the accept loops. Each pending accept then fails, which ends its loop.
    asio::post(io_, [this] {
      for (auto& a : acceptors_) a->close();
    });
    // Without the guard, run() returns once no work is left, so the join also waits for
    // connections still being served. If SetUp failed early, there is no thread to join.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t listen(AuthenticatorPtr auth) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 lets the kernel choose a free port; the real one is read back for the clients and for
    // the handler's context.
    const std::uint16_t port = acceptor->local_endpoint().port();
    // The coroutine keeps a reference to the acceptor. Moving the unique_ptr into the vector
    // afterwards leaves the acceptor itself where it is, so the reference stays valid.
    asio::co_spawn(io_, accept_connections(*acceptor, tunnel_, std::move(auth), port), asio::detached);
    acceptors_.push_back(std::move(acceptor));
    return port;
  }

  // accept_connections stands in for the listener runtime: each accepted
  // connection runs the HTTP proxy handler in a coroutine of its own.
  static asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor& acceptor, tunnel::TunnelPtr tunnel,
                                                  AuthenticatorPtr auth, std::uint16_t port) {
    for (;;) {
      asio::ip::tcp::socket socket(acceptor.get_executor());
      try {
        co_await acceptor.async_accept(socket, asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        co_return;
      }
      // The peer address has to be read before the socket is moved into the stream below.
      const auto remote = socket.remote_endpoint();
      InboundContext ctx{.stream = std::make_unique<common::TcpStream>(std::move(socket)),
                         .peer = common::SocketAddr{common::from_asio_address(remote.address()), remote.port()},
                         .name = "http-test",
                         .tunnel = tunnel,
                         .authenticator = auth,
                         .inbound_port = port};
      // Spawned rather than awaited, so the loop can accept the next client while this one is
      // still being served.
      asio::co_spawn(acceptor.get_executor(), handle_http_proxy(std::move(ctx)), asio::detached);
    }
  }

  std::string proxy(std::uint16_t port) const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string origin(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", kNginxPort, path); }

  test::ThreadNetns netns_;
  test::TempDir dir_{"vesk-http-proxy"};
  std::unique_ptr<test::ChildProcess> nginx_;
  std::string page_;
  asio::io_context io_;
  // Holds run() open until TearDown resets it; it is optional so that it can be released before
  // the fixture is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  // Declared after io_, so the acceptors are destroyed before the context they belong to.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::thread thread_;
  tunnel::TunnelPtr tunnel_ = tunnel::Tunnel::create();
  std::uint16_t open_port_ = 0;
  std::uint16_t auth_port_ = 0;
};

TEST_F(HttpProxyPeers, CurlGetAndConnect) {
  // With -sS curl prints no progress but still reports errors, so on success the output is exactly
  // the body.
  const Ran get = run_to_end({"curl", "-sS", "-x", proxy(open_port_), origin("/index.html")});
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_EQ(get.output, page_);

  const auto& fx = test::TlsFixtures::get();
  // curl checks nginx's certificate against the test CA through the tunnel, so TLS runs end to end
  // and the proxy only carries its bytes.
  const Ran tls = run_to_end({"curl", "-sS", "-p", "-x", proxy(open_port_), "--cacert", fx.path("ca.pem").string(),
                              fmt::format("https://127.0.0.1:{}/index.html", kNginxTlsPort)});
  EXPECT_EQ(tls.status, 0) << tls.output;
  EXPECT_EQ(tls.output, page_);
}

TEST_F(HttpProxyPeers, BasicAuthentication) {
  const std::string url = origin("/index.html");
  // Without -f curl exits with 0 even on a 407, so the plain requests are judged by the status
  // code that -w prints.
  const Ran none = run_to_end({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy(auth_port_), url});
  EXPECT_EQ(none.output, "407");
  const Ran wrong = run_to_end(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy(auth_port_), "-U", "alice:guess", url});
  EXPECT_EQ(wrong.output, "407");
  const Ran good = run_to_end({"curl", "-sS", "-x", proxy(auth_port_), "-U", "alice:s3cret", url});
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, page_);
  const auto& fx = test::TlsFixtures::get();
  const Ran tunnel_ok = run_to_end({"curl", "-sS", "-p", "-x", proxy(auth_port_), "-U", "alice:s3cret", "--cacert",
                                    fx.path("ca.pem").string(),
                                    fmt::format("https://127.0.0.1:{}/index.html", kNginxTlsPort)});
  EXPECT_EQ(tunnel_ok.output, page_);
  const Ran tunnel_refused = run_to_end({"curl", "-sS", "-p", "-x", proxy(auth_port_), "--cacert",
                                         fx.path("ca.pem").string(),
                                         fmt::format("https://127.0.0.1:{}/index.html", kNginxTlsPort)});
  // A refused CONNECT differs from a refused GET: curl has no tunnel to use, so it fails and names
  // the 407 in its error text.
  EXPECT_NE(tunnel_refused.status, 0);
  EXPECT_NE(tunnel_refused.output.find("407"), std::string::npos) << tunnel_refused.output;
}

TEST_F(HttpProxyPeers, ChunkedPutIsStoredByteExact) {
  const auto body = test::pattern_bytes(300000, 7);
  std::ofstream(dir_ / "upload.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  // The header makes curl send the upload in chunks instead of with a Content-Length.
  const Ran put = run_to_end({"curl", "-sS", "-x", proxy(open_port_), "-T", (dir_ / "upload.bin").string(), "-H",
                              "Transfer-Encoding: chunked", "-w", "%{http_code}", "-o", "/dev/null",
                              origin("/dav/stored.bin")});
  // nginx answers 201 for a file it creates and 204 for one it replaces; the directory is new for
  // each test, so 201 is the right code.
  EXPECT_EQ(put.output, "201");
  EXPECT_EQ(read_file(dir_ / "www" / "dav" / "stored.bin"), std::string(body.begin(), body.end()));
}

TEST_F(HttpProxyPeers, WebSocketFramesSentBeforeTheSwitchArriveAfterIt) {
  // The script sends the upgrade head and a masked text frame in a single write. The frame takes 2
  // + 4 + 5 = 11 bytes for "hello". The reply "echo:hello" has 10 bytes and no mask, so the script
  // waits for 2 + 10 = 12 bytes after the head before it prints and exits with 0.
  const char* script = R"JS(
const net = require('net');
const { WebSocketServer } = require('ws');
const proxyPort = Number(process.argv[2]);
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('connection', (ws) => ws.on('message', (m) => ws.send('echo:' + m.toString())));
wss.on('listening', () => {
  const port = wss.address().port;
  const payload = Buffer.from('hello');
  const mask = Buffer.from([1, 2, 3, 4]);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]);
  const head = `GET ws://127.0.0.1:${port}/chat HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n';
  const sock = net.connect(proxyPort, '127.0.0.1', () => sock.write(Buffer.concat([Buffer.from(head), frame])));
  let buf = Buffer.alloc(0);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const rest = buf.subarray(end + 4);
    if (rest.length < 2 || rest.length < 2 + (rest[1] & 0x7f)) return;
    console.log('HEAD ' + JSON.stringify(buf.subarray(0, end + 4).toString()));
    console.log('ECHO ' + rest.subarray(2, 2 + (rest[1] & 0x7f)).toString());
    process.exit(0);
  });
});
setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 20000);
)JS";
  std::ofstream(dir_ / "ws_check.js") << script;
  // The script lies in the temporary directory, with no node_modules beside it, so require('ws')
  // needs this path.
  test::ScopedEnv node_path("NODE_PATH", "/usr/share/nodejs");
  const Ran ws = run_to_end({"node", (dir_ / "ws_check.js").string(), std::to_string(open_port_)});
  EXPECT_EQ(ws.status, 0) << ws.output;
  EXPECT_NE(ws.output.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << ws.output;
  // The script prints the head through JSON.stringify, so its line ends appear as the visible
  // characters \r\n, and the backslashes are doubled here to match them.
  EXPECT_NE(ws.output.find("Connection: upgrade\\r\\n"), std::string::npos) << ws.output;
  EXPECT_NE(ws.output.find("ECHO echo:hello"), std::string::npos) << ws.output;
}

TEST_F(HttpProxyPeers, WrkThroughTheProxy) {
  // wrk knows nothing of proxies: it connects to the proxy as its server, and the absolute URL set
  // as path gives the request line a proxy expects. "Connection: close" makes each request take a
  // new connection.
  std::ofstream(dir_ / "get.lua") << "wrk.path = \"" << origin("/index.html") << "\"\n"
                                  << "wrk.headers[\"Connection\"] = \"close\"\n";
  const Ran wrk = run_to_end({"wrk", "-t1", "-c16", "-d2s", "-s", (dir_ / "get.lua").string(), proxy(open_port_)});
  EXPECT_EQ(wrk.status, 0) << wrk.output;
  EXPECT_NE(wrk.output.find("requests in"), std::string::npos) << wrk.output;
  // wrk prints these two lines only when it has such errors to count, so their absence means there
  // were none.
  EXPECT_EQ(wrk.output.find("Socket errors"), std::string::npos) << wrk.output;
  EXPECT_EQ(wrk.output.find("Non-2xx"), std::string::npos) << wrk.output;
  // The last connections end just after wrk has its answers.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       tunnel_->statistics()->connection_count() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // The loop above also ends at its deadline, so this check is what catches a connection that
  // stays counted.
  EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
}

TEST_F(HttpProxyPeers, MalformedHeadsGetTheBadRequestReply) {
  const std::string bad_request(kBadRequestReply);
  std::string padded = "GET " + origin("/index.html") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string at_cap = padded;
  while (at_cap.size() + 1000 < 8192 - 4) at_cap += "X-Pad: " + std::string(990, 'p') + "\r\n";
  // The start is 65 bytes and eight padding lines of 999 bring it to 8057. The last header has 12
  // bytes besides its value, so 8192 - 8057 - 12 = 123 letters fill the head to exactly 8192,
  // final blank line included.
  at_cap += "X-Last: " + std::string(8192 - at_cap.size() - 12, 'q') + "\r\n\r\n";
  ASSERT_EQ(at_cap.size(), 8192u);
  std::string over_cap = at_cap;
  // One more letter goes in before the closing CRLF CRLF, so the head stays well formed and only
  // its size, 8193, differs.
  over_cap.insert(over_cap.size() - 4, "q");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> bad = {
      {"HTTP/2.0", "GET " + origin("/") + " HTTP/2.0\r\n\r\n"},
      {"8193-byte head", over_cap},
      {"https scheme in clear", "GET https://127.0.0.1:" + std::to_string(kNginxTlsPort) + "/ HTTP/1.1\r\n\r\n"},
      {"bare LF", "GET " + origin("/") + " HTTP/1.1\nHost: a\r\n\r\n"},
      {"length with chunked", "POST " + origin("/") +
                                  " HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nx"},
      {"folded header", "GET " + origin("/") + " HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // Comparing the whole answer matters: nginx could send a 400 of its own, but with other
    // headers and a page.
    EXPECT_EQ(raw_exchange(open_port_, c.bytes), bad_request);
  }
  // The same head with one byte less must pass, which pins the limit at 8192 from both sides.
  const std::string ok = raw_exchange(open_port_, at_cap);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok.substr(0, 200);
  EXPECT_TRUE(ok.ends_with(page_));
}

}  // namespace
}  // namespace vesk::listener::http
