// The server over loopback: HTTP/1.1 keep-alive, the router's own answers,
// HEAD, 100-continue, the body limit, a WebSocket route; and serve_api with
// its lines and the routes of this module.
#include "api/http_server.hpp"

#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/serve_api.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "common/log/pipeline.hpp"
#include "dns/cache.hpp"
#include "dns/resolver.hpp"
#include "proxy/builtin/builtins.hpp"
#include "proxy/group/selector_group.hpp"
#include "support/api_requests.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What json_body fills for POST /json. The field() call in test_router ties the JSON key "name" to
// this member, so the body {"name":"jp"} comes back as the plain text jp.
struct HttpServerNamed {
  std::string name;
};

// The routes that the server tests share. A path or method not registered here never reaches a
// handler: the router itself answers it, which is what the 404 and 405 checks rely on. HEAD /echo
// is answered too, although just GET is registered.
std::shared_ptr<Router> test_router() {
  auto r = std::make_shared<Router>();
  // The query goes between quotes without escaping, so the result is valid JSON only while the
  // query holds no quote or backslash. a=1 gives "a=1", five bytes with the quotes.
  r->route("/echo", "GET", [](ApiRequest& req, const PathParams&) -> asio::awaitable<ApiResponse> {
    co_return json_response("\"" + req.query + "\"");
  });
  r->route("/json", "POST", [](ApiRequest& req, const PathParams&) -> asio::awaitable<ApiResponse> {
    auto body = json_body<HttpServerNamed>(req, field("name", &HttpServerNamed::name));
    // On an error there is no value to read, so the handler must leave here, before body->name is
    // used; the error itself becomes the response.
    if (!body) co_return rejection_response(body.error());
    co_return plain_text_response(200, body->name);
  });
  r->route("/ws", "GET", [](ApiRequest& req, const PathParams&) -> asio::awaitable<ApiResponse> {
    ApiResponse res = plain_text_response(200, "not upgraded");
    // What a layer of the router adds: the handshake answer carries it too.
    res.headers.push_back({"x-layer", "kept"});
    // One response object serves both outcomes. Without a complete upgrade it goes out as the 200
    // with its text; otherwise the session set below makes the server answer 101 instead, still
    // with x-layer in the head.
    if (!is_websocket_request(req)) co_return res;
    res.websocket = [](WebSocketChannel& ch) -> asio::awaitable<void> {
      for (;;) {
        auto next = ch.receive();
        auto message = co_await std::move(next);
        // No message ends the session, as does a send that reports false below; there is no other
        // way out of the loop. Nothing is captured, so the coroutine depends on the channel alone.
        if (!message) co_return;
        auto send = ch.send_text("echo " + *message);
        if (!co_await std::move(send)) co_return;
      }
    };
    co_return res;
  });
  return r;
}

// A server on 127.0.0.1 driven by its own thread; the test talks to it
// through blocking sockets.
class ServerThread {
 public:
  using Start = std::function<asio::awaitable<void>(tcp::acceptor)>;
  // `start` is kept for the server's life: a coroutine lambda's captures
  // live in the lambda object.
  explicit ServerThread(Start start) : guard_(io_.get_executor()), start_(std::move(start)) {
    // Port 0 lets the system pick a free port, so tests never clash over one. The acceptor is
    // already listening when the constructor ends, so a client may connect before the server's
    // coroutine has first run.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the acceptor is moved into the coroutine on the next line; by now it reports the
    // port really bound, not 0.
    port_ = acceptor.local_endpoint().port();
    task_ = common::spawn(io_.get_executor(), start_(std::move(acceptor)));
    // Started last, when the members it works with are set up and the task is already queued on
    // io_. The work guard keeps run() from returning while the server has nothing to do.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The abort is posted so that it runs on the thread that drives io_, not on the test's thread.
  // The order is post, release the guard, join: the posted handler counts as work, so run() cannot
  // return before it has been executed.
  ~ServerThread() {
    // The task ends by its cancellation; the thread then runs out of work.
    asio::post(io_, [this] { task_.abort(); });
    // Without this run() would wait for more work for ever and the join below would never return.
    guard_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // The socket belongs to client_io_, which nobody runs, so only blocking calls make progress on
  // it. It must be destroyed before this object, since it refers to that context.
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

 private:
  // Declared first because guard_ takes its executor in the initializer list, and because members
  // are destroyed in reverse order: the task handle and the guard go before the context they refer
  // to.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Start start_;
  asio::io_context client_io_;
  std::uint16_t port_ = 0;
  common::TaskHandle<void> task_;
  // Must be joined before it is destroyed, or the program terminates; the destructor sees to that.
  std::thread thread_;
};

// The head runs from the status line through the blank line, so a search for a header may include
// its closing "\r\n". The body stays empty when no length was announced or when the caller asked
// for the head alone.
struct Reply {
  std::string head;
  std::string body;
};

// read_reply reads one response with a Content-Length (or none: no body).
Reply read_reply(tcp::socket& s, asio::streambuf& buf, bool head_request = false) {
  // This may take in more than the head, and the surplus stays in the buffer. One connection
  // therefore needs the same buffer for all its replies: with two requests sent together, the
  // second answer may already be in it.
  asio::read_until(s, buf, "\r\n\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // The 4 counts the separator itself, so the blank line goes with the head and the body starts at
  // this offset.
  const auto end = all.find("\r\n\r\n") + 4;
  Reply r{all.substr(0, end), {}};
  buf.consume(end);
  std::size_t length = 0;
  // The match is case-sensitive, and 16 is the length of the searched text. stoul stops at the
  // carriage return, so the headers after it do no harm. Without the header the length stays 0.
  if (const auto at = r.head.find("Content-Length: "); at != std::string::npos)
    length = std::stoul(r.head.substr(at + 16));
  // A HEAD answer announces a length but sends no such bytes, so reading on would block. The same
  // flag serves the 100 and 101 answers, after which another response or WebSocket frames follow.
  if (head_request) return r;
  // Only what is still missing is read: for a length of 13 with 5 bytes already buffered, exactly
  // 8. Asking for more would block on a connection that stays open.
  if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
  r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
  // Removes this body alone, so a following reply that has already arrived starts at the front of
  // the buffer.
  buf.consume(length);
  return r;
}

// Blocks until a byte, the end of the stream or an error arrives. A byte means the connection is
// still in use and gives false. A reset counts as closed, since TCP may send one when a side
// closes with unread data. Bytes already held in a caller's streambuf are not seen here.
bool closed_by_peer(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Five requests go over one connection, two of the writes carrying a pair each, so the answers
// must come back in the order of the requests and with exact lengths. A wrong length in one reply
// would spoil the parsing of the next.
TEST(HttpServer, KeepAliveAndTheRoutersOwnAnswers) {
  auto router = test_router();
  // Adapts serve_http, whose result is dropped, to the awaitable<void> that Start asks for. The
  // captured router lives in the lambda that ServerThread keeps, so it outlasts the coroutine.
  ServerThread server([router](tcp::acceptor a) -> asio::awaitable<void> {
    auto run = serve_http(std::move(a), router);
    (void)co_await std::move(run);
  });
  auto s = server.connect();
  asio::streambuf buf;
  asio::write(s, asio::buffer(std::string("GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto first = read_reply(s, buf);
  EXPECT_TRUE(first.head.starts_with("HTTP/1.1 200 OK\r\n")) << first.head;
  EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(first.body, "\"a=1\"");
  auto missing = read_reply(s, buf);
  EXPECT_TRUE(missing.head.starts_with("HTTP/1.1 404 ")) << missing.head;
  EXPECT_EQ(missing.body, "");

  asio::write(s, asio::buffer(std::string("DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "HEAD /echo?abc HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto wrong = read_reply(s, buf);
  EXPECT_TRUE(wrong.head.starts_with("HTTP/1.1 405 ")) << wrong.head;
  EXPECT_NE(wrong.head.find("allow: GET\r\n"), std::string::npos) << wrong.head;
  // The GET handler's result sets the length: abc within quotes is 5 bytes. If a body were sent
  // all the same, those bytes would stay in the buffer and break the next read_reply.
  auto head = read_reply(s, buf, /*head_request=*/true);
  EXPECT_NE(head.head.find("Content-Length: 5"), std::string::npos) << head.head;

  // The connection is still open for the next request.
  asio::write(s, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  // Without a query only the two quotes come back. The request asked for the connection to be
  // closed, so the check below meets the end of the stream instead of blocking.
  EXPECT_EQ(read_reply(s, buf).body, "\"\"");
  EXPECT_TRUE(closed_by_peer(s));
}

// Each block opens its own connection, because a refused body can end the one it came on: first a
// body held back until 100 Continue, then an announced length over the limit, then a chunked body
// that grows past it.
TEST(HttpServer, BodiesContinueAndLimit) {
  auto router = test_router();
  ServerThread server([router](tcp::acceptor a) -> asio::awaitable<void> {
    auto run = serve_http(std::move(a), router);
    (void)co_await std::move(run);
  });
  {
    auto s = server.connect();
    asio::streambuf buf;
    const std::string body = R"({"name":"jp"})";
    asio::write(s, asio::buffer("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: "
                                "100-continue\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    // The body is not sent until this interim answer is in, so a server that waited for the body
    // in silence would block the test here. The answer has no body, hence the head-only read.
    auto go_on = read_reply(s, buf, /*head_request=*/true);
    EXPECT_TRUE(go_on.head.starts_with("HTTP/1.1 100 Continue")) << go_on.head;
    asio::write(s, asio::buffer(body));
    EXPECT_EQ(read_reply(s, buf).body, "jp");

    // Sent on the same connection, which must have survived the 100 Continue exchange. The body is
    // valid JSON, but without a Content-Type it is refused with 415.
    asio::write(s, asio::buffer(std::string("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}")));
    auto refused = read_reply(s, buf);
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 415 ")) << refused.head;
    EXPECT_NE(refused.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
  {
    auto s = server.connect();
    asio::streambuf buf;
    // The answer comes without the body being read.
    asio::write(s, asio::buffer("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(kRequestBodyLimit + 1) + "\r\nContent-Type: application/json\r\n\r\n"));
    auto refused = read_reply(s, buf);
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 413 ")) << refused.head;
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    // The announced body never came, so the server could not tell where a next request would
    // begin; the connection has to end.
    EXPECT_TRUE(closed_by_peer(s));
  }
  {
    // A chunked body meets the same limit as it arrives.
    auto s = server.connect();
    asio::streambuf buf;
    asio::write(s, asio::buffer(std::string("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n")));
    const std::string chunk(1 << 16, ' ');
    char size_line[16];
    // The size of a chunk is written in hexadecimal: 65536 becomes 10000, then the line end.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    boost::system::error_code ec;
    // Runs until the payload sent is above the limit, not just equal to it. The server may answer
    // and close while chunks are still going out; the error code then ends the loop, where the
    // throwing overload would fail the test. No final zero chunk is sent, so the refusal cannot
    // depend on the body's end.
    for (std::size_t sent = 0; sent <= kRequestBodyLimit && !ec; sent += chunk.size())
      asio::write(s, asio::buffer(size_line + chunk + "\r\n"), ec);
    auto refused = read_reply(s, buf);
    EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 413 ")) << refused.head;
  }
}

TEST(HttpServer, WebSocketOnlyForACompleteUpgrade) {
  auto router = test_router();
  ServerThread server([router](tcp::acceptor a) -> asio::awaitable<void> {
    auto run = serve_http(std::move(a), router);
    (void)co_await std::move(run);
  });
  // The version line and the closing blank line are left for each case to add. Upgrade is one
  // entry of a list in Connection, and WebSocket is in mixed case, so the server has to split the
  // list and ignore case to accept this.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  {
    auto s = server.connect();
    asio::streambuf buf;
    asio::write(s, asio::buffer(upgrade + "Sec-WebSocket-Version: 13\r\n\r\n"));
    // A 101 has no body; whatever follows its head in the buffer is already WebSocket data.
    auto accepted = read_reply(s, buf, /*head_request=*/true);
    EXPECT_TRUE(accepted.head.starts_with("HTTP/1.1 101 ")) << accepted.head;
    // RFC 6455 section 1.3's example key and answer.
    EXPECT_NE(accepted.head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << accepted.head;
    EXPECT_NE(accepted.head.find("\r\nx-layer: kept\r\n"), std::string::npos) << accepted.head;
    EXPECT_EQ(accepted.head.find("Server:"), std::string::npos) << accepted.head;
    // A masked Text frame "hi" (section 5.3), answered by the echo.
    const unsigned char frame[] = {0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
    asio::write(s, asio::buffer(frame));
    // The answer is 9 bytes: two of frame header and seven of text. Frames from a server are not
    // masked, so no key comes between them.
    if (buf.size() < 9) asio::read(s, buf, asio::transfer_exactly(9 - buf.size()));
    const std::string got(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + 9);
    // The text is joined on separately because a hex escape takes in all hex digits after it:
    // written in one literal, the e and c of echo would become part of \x07.
    EXPECT_EQ(got, std::string("\x81\x07") + "echo hi");
  }
  // A wrong version and a missing one, each with the rest of the handshake intact. Both must reach
  // the handler as an ordinary GET, not be refused.
  for (const std::string& version : {std::string("Sec-WebSocket-Version: 8\r\n"), std::string()}) {
    SCOPED_TRACE(version);
    auto s = server.connect();
    asio::streambuf buf;
    asio::write(s, asio::buffer(upgrade + version + "\r\n"));
    auto plain = read_reply(s, buf);
    EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 200 ")) << plain.head;
    EXPECT_EQ(plain.body, "not upgraded");
  }
}

TEST(WebSocketRequest, Recognition) {
  // Takes the headers by value, so the callers can use the same list again for the next variation.
  const auto request = [](std::vector<HttpHeader> headers, std::string method = "GET") {
    ApiRequest r;
    r.method = std::move(method);
    r.headers = std::move(headers);
    return r;
  };
  const std::vector<HttpHeader> good = test::websocket_upgrade_headers();
  EXPECT_TRUE(is_websocket_request(request(good)));
  EXPECT_FALSE(is_websocket_request(request(good, "POST")));
  // Leaves out one header at a time from a fresh copy, which shows that each of them is required.
  // A failure prints the name of the one left out.
  for (std::size_t drop = 0; drop < good.size(); ++drop) {
    auto h = good;
    h.erase(h.begin() + static_cast<std::ptrdiff_t>(drop));
    EXPECT_FALSE(is_websocket_request(request(h))) << good[drop].name;
  }
  auto short_key = good;
  // The positions used here and below depend on the order of websocket_upgrade_headers: the key is
  // at index 3 and Upgrade at index 1. Eight base64 characters cannot carry the 16 bytes that a
  // key must have.
  short_key[3].value = "c2hvcnQ=";
  EXPECT_FALSE(is_websocket_request(request(short_key)));
  auto other_upgrade = good;
  other_upgrade[1].value = "h2c";
  EXPECT_FALSE(is_websocket_request(request(other_upgrade)));
}

// serve_api over the run loop's kind of records: the builtins and one
// select group, a resolver with a cached name.
struct ApiFixture {
  ApiFixture() {
    auto builtins = proxy::make_builtin_outbounds(proxy::DirectOptions{});
    auto registry = std::make_shared<common::OutboundRegistry>();
    // The registry and the group below are built from the same builtins, so pick selects among the
    // very outbounds listed beside it.
    for (auto& b : builtins) registry->emplace(std::string(b->name()), b);
    // Without a store there is no remembered choice to restore; the /proxies test expects the
    // group to stand on DIRECT.
    auto group = std::make_shared<proxy::SelectorGroup>(
        proxy::SelectorGroupOptions{.name = "pick", .members = proxy::MemberSources(builtins, {}), .store = std::nullopt});
    registry->emplace("pick", group);
    records.tunnel = tunnel::Tunnel::create();
    records.tunnel->update_routing(registry, {}, nullptr);
    // The slot gets the same resolver that the fixture keeps, so a test can look into the cache
    // that the flush route empties.
    records.dns_resolver = std::make_shared<dns::DnsResolverSlot>(resolver);
    resolver->cache().merge_family("cached.test", dns::QueryFamilies::ipv4(),
                                   std::vector<common::IpAddr>{common::IpAddr::v4({10, 1, 2, 3})},
                                   std::chrono::seconds(60), dns::kCacheKindAddresses,
                                   std::make_shared<const std::string>("up"));
  }
  // Each call makes a new log broadcast, so a test that publishes must take the sender from the
  // very inputs it gives the server. The controller address has port 0, which lets the test tell
  // the port really bound from the configured one.
  ControlApiInputs inputs(std::optional<std::filesystem::path> ui = std::nullopt) const {
    return ControlApiInputs{
        .records = records,
        .secret = std::nullopt,
        .log_sender = common::log::make_log_broadcast(),
        .listeners = {},
        .external_ui = std::move(ui),
        .external_controller = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), 0},
    };
  }
  dns::ResolverPtr resolver = std::make_shared<dns::Resolver>(dns::ResolverParts{});
  config::RunRecords records;
};

// One connection for each request, closed by the server afterwards, so no state carries over
// between calls. The local buffer can be dropped because no second reply is expected.
Reply request(ServerThread& server, const std::string& method, const std::string& path) {
  auto s = server.connect();
  asio::streambuf buf;
  asio::write(s, asio::buffer(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  return read_reply(s, buf);
}

TEST(ServeApi, AnnouncesTheBoundPortAndServesItsRoutes) {
  ApiFixture f;
  test::TempDir dir;
  const auto file = dir.path() / "ui.txt";
  // An existing plain file, not a directory, so the external UI must be refused with the warning
  // checked below. The temporary stream closes at the end of this statement.
  std::ofstream(file) << "x";
  std::uint16_t port = 0;
  {
    // Declared before the server so that it is in place when the first lines are logged, and is
    // removed only after the server's thread has been joined.
    test::LogCapture logs("info");
    ServerThread server([&f, file](tcp::acceptor a) { return serve_api(std::move(a), f.inputs(file)); });
    port = server.port();

    const auto proxies = request(server, "GET", "/proxies");
    EXPECT_TRUE(proxies.head.starts_with("HTTP/1.1 200 ")) << proxies.head;
    const auto all = nlohmann::json::parse(proxies.body);
    EXPECT_TRUE(all["proxies"].contains("DIRECT"));
    EXPECT_TRUE(all["proxies"].contains("REJECT"));
    EXPECT_EQ(all["proxies"]["pick"]["now"], "DIRECT");

    const auto groups = nlohmann::json::parse(request(server, "GET", "/group").body);
    // The registry also holds the builtins, yet only the group may be listed here.
    EXPECT_EQ(groups["proxies"].size(), 1u);
    EXPECT_EQ(groups["proxies"]["pick"]["type"], "Selector");

    // Shows that the name is cached before the flush; without this the check after it would also
    // pass on an empty cache.
    ASSERT_TRUE(f.resolver->cache().get_fresh("cached.test"));
    const auto flushed = request(server, "POST", "/cache/dns/flush");
    EXPECT_TRUE(flushed.head.starts_with("HTTP/1.1 204 ")) << flushed.head;
    EXPECT_FALSE(f.resolver->cache().get_fresh("cached.test"));
    EXPECT_TRUE(request(server, "POST", "/cache/dns/flush").head.starts_with("HTTP/1.1 204 "));  // empty now
    EXPECT_TRUE(request(server, "GET", "/cache/dns/flush").head.starts_with("HTTP/1.1 405 "));

    // Taken after the replies, when the server has surely started and written its opening lines.
    const auto events = logs.events();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> expected{
        "WARN vesk_api: external-ui directory " + file.string() + " not found; serving the built-in panel instead",
        "WARN vesk_api: the control API has no secret and answers loopback clients only",
        "INFO vesk_api: REST API listening on " + address,
        "INFO vesk_api: Web UI available at http://" + address + "/ui",
    };
    // Compares the first four events and their order, whatever is logged later. The min keeps the
    // range within the vector: with fewer events the comparison fails instead of reading past the
    // end.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + std::min(events.size(), std::size_t{4})),
              expected);
  }
  {
    // A real directory this time. The request is there to wait for the server's start, so its
    // reply is ignored.
    test::LogCapture logs("info");
    ServerThread server([&f, &dir](tcp::acceptor a) { return serve_api(std::move(a), f.inputs(dir.path())); });
    (void)request(server, "GET", "/group");
    EXPECT_TRUE(logs.contains("Serving external Web UI from " + dir.path().string()));
  }
}

// A /logs client that never reads fills its socket, and its feed then waits
// on the write: log calls go on all the same, and another client's feed
// still gets what is logged after them.
TEST(ServeApi, AStalledLogsClientNeverHoldsUpALogCall) {
  ApiFixture f;
  ControlApiInputs in = f.inputs();
  // Copied out before the inputs are moved into the server, so that the pipeline and the /logs
  // feeds share one channel.
  common::log::LogBroadcast events = in.log_sender;
  common::log::LogPipeline pipeline(common::log::LogPipelineOptions{.filter = {}, .sink = nullptr, .broadcast = events});
  ServerThread server([&in](tcp::acceptor a) { return serve_api(std::move(a), std::move(in)); });

  asio::io_context client_io;
  tcp::socket stalled(client_io);
  stalled.open(tcp::v4());
  // Set between open and connect, so that the small buffer already counts when the connection's
  // window is agreed. It makes the feed's write block early.
  stalled.set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  auto reading = server.connect();
  const std::string logs_request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(stalled, asio::buffer(logs_request));
  asio::write(reading, asio::buffer(logs_request));
  // A broadcast reaches only the receivers present when it is sent, so the flood must wait for
  // both feeds. The limit is 2000 rounds of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && events.receiver_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events.receiver_count(), 2u);

  // 64 MiB of log text: far more than the stalled socket's buffers hold on
  // both ends, so its feed is stuck on a write long before the end.
  const std::string message(1024, 'x');
  // Shared with the detached thread, so the promise still exists if the test leaves before the
  // thread sets it. A timed wait on the future turns a blocked log call into a failure after 30
  // seconds, where a join would hang.
  auto flood = std::make_shared<std::promise<void>>();
  auto flooded = flood->get_future();
  std::thread([&pipeline, &message, flood] {
    for (int i = 0; i < 64 * 1024; ++i) pipeline.emit(common::log::Level::Info, "vesk_test", message, {});
    pipeline.emit(common::log::Level::Warn, "vesk_test", "after the flood", {});
    flood->set_value();
  }).detach();
  ASSERT_EQ(flooded.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a log call waited";

  int queued = 0;
  // Bytes waiting unread in the client's socket show that its feed did write to it, so it was
  // stalled and not merely idle.
  ASSERT_EQ(::ioctl(stalled.native_handle(), FIONREAD, &queued), 0);
  EXPECT_GT(queued, 0);
  // The reading client skips what it lost and gets the last line.
  asio::streambuf buf;
  asio::read_until(reading, buf, "after the flood");
}

TEST(ServeApi, LogsTheServersEnd) {
  ApiFixture f;
  test::LogCapture logs("info");
  asio::io_context io;
  tcp::acceptor closed(io);  // not open: accepting fails for good
  auto run = serve_api(std::move(closed), f.inputs());
  // Everything runs on the test's own thread. run() returns only when serve_api has given up, so a
  // server that kept retrying the failed accept would hang here.
  asio::co_spawn(io, std::move(run), asio::detached);
  io.run();
  bool seen = false;
  for (const auto& e : logs.events()) seen |= e.starts_with("ERROR vesk: API server error: ");
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace vesk::api
