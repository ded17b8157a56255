// http_get against an in-test loopback responder that records each request
// and plays canned bytes, and read_body_capped over in-memory streams.
#include "config/internal_http/http_get.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/outbound/plain_proxy.hpp"
#include "common/socket_protect.hpp"
#include "common/stream/tcp_stream.hpp"
#include "config/internal_http/http_response.hpp"
#include "proxy/builtin/builtins.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// CannedServer: a listener on 127.0.0.1 that reads each request head,
// records it, and answers with what `respond` gives for the request target
// (then closes, unless the answer asks to hold the connection open).
class CannedServer {
 public:
  // The bytes go out exactly as given, which lets a test send malformed or unfinished responses.
  // With hold_open the client sees no end of stream after them.
  struct Answer {
    std::string bytes;
    bool hold_open = false;
  };
  using Responder = std::function<Answer(const std::string& target)>;

  // Port 0 lets the system pick a free port, so several servers can run in one test. The accept
  // loop is only queued here and makes progress while the io_context runs.
  CannedServer(asio::io_context& io, Responder respond)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), respond_(std::move(respond)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // The error_code overloads keep the destructor from throwing. Closing the acceptor also ends a
  // pending accept with an error.
  ~CannedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : held_) s->close(ec);
  }

  // Read from the bound socket, since the port asked for in the constructor was 0.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }
  // requests: every request head received, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  // Counts accepted connections, including one that closes before sending a full request head.
  int connections() const { return connections_; }

 private:
  // Each connection is served by its own coroutine, so a slow client does not keep the next one
  // from being accepted. The loop has no exit of its own: a failed accept throws and ends it.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Shared ownership lets serve put the socket into held_ and so keep it open after the
      // coroutine has finished.
      auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), serve(socket), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    std::string head;
    // Reads up to the blank line that ends the head. The requests under test are GETs without a
    // body, so the string holds just the head and can be compared as a whole.
    co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    requests_.push_back(head);
    // Takes the text between the first two spaces. In GET /a HTTP/1.1 they are at 3 and 6, so the
    // target starts at 4 and has length 6 - 3 - 1 = 2.
    const auto sp1 = head.find(' ');
    const auto target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    // Kept in a local because the write below refers to its bytes until it completes.
    const Answer answer = respond_(target);
    co_await asio::async_write(*socket, asio::buffer(answer.bytes), asio::use_awaitable);
    // Shutting down marks the end of a body that has no Content-Length. Held sockets skip this, so
    // the client keeps waiting for more.
    if (answer.hold_open)
      held_.push_back(socket);
    else
      socket->shutdown(tcp::socket::shutdown_both);
  }

  tcp::acceptor acceptor_;
  Responder respond_;
  std::vector<std::string> requests_;
  // Dropping the last pointer would close the connection, so sockets to be held open are stored
  // here until the server goes away.
  std::vector<std::shared_ptr<tcp::socket>> held_;
  int connections_ = 0;
};

// The length is computed from the body, so the framing is right for whatever text a test passes.
CannedServer::Answer ok(std::string body) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)};
}
// The Location text is sent as given and may be relative, absolute or malformed.
CannedServer::Answer redirect(std::string location, int status = 302) {
  return {fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", status, location)};
}

class HttpGetTest : public test::AsyncTest {
 protected:
  // Runs the request to its end on the test's io_context and reduces the outcome to plain strings.
  // An error becomes the text of its whole chain, which the tests compare in full. The body is
  // copied because the view belongs to the local result.
  std::expected<std::string, std::string> get(std::string url, std::vector<HttpHeader> headers = {},
                                              common::OutboundProxyPtr proxy = nullptr,
                                              HttpGetOptions options = {}) {
    auto result = run(http_get(std::move(url), std::move(headers), std::move(proxy), std::move(options)));
    if (!result) return std::unexpected(result.error().chain());
    return std::string(result->view());
  }
};

// The fragment is not sent, and the caller's HOST and Transfer-Encoding are dropped. The caller's
// user-agent replaces the default one. Other headers keep their case, order, inner and leading
// blanks and the byte 0x80, and the two spellings of X-Token are both sent.
TEST_F(HttpGetTest, SendsTheExactRequestText) {
  CannedServer server(io_, [](const std::string&) { return ok("body"); });
  const auto got = get(server.url("/a/b?x=1&y#frag"), {{"user-agent", "mine/1"},
                                                        {"HOST", "evil"},
                                                        {"Transfer-Encoding", "chunked"},
                                                        {"X-Token", "  spaced\tvalue\x80"},
                                                        {"x-token", "again"}});
  ASSERT_EQ(got, "body");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], fmt::format("GET /a/b?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n"
                                              "Accept-Encoding: identity\r\nConnection: close\r\n"
                                              "user-agent: mine/1\r\nX-Token:   spaced\tvalue\x80\r\n"
                                              "x-token: again\r\n\r\n",
                                              server.port()));

  // Without a caller user agent the default one goes after Connection.
  ASSERT_EQ(get(server.url("")), "body");
  // The URL had no path at all, and the request line shows it as a single slash.
  EXPECT_EQ(server.requests()[1], fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n"
                                              "Accept-Encoding: identity\r\nConnection: close\r\n"
                                              "User-Agent: tarvo.orvin/0.22.0\r\n\r\n",
                                              server.port()));
}

TEST_F(HttpGetTest, InvalidHeadersSendNothing) {
  CannedServer server(io_, [](const std::string&) { return ok("body"); });
  // The messages give the header name, with quotes escaped, and leave out the value, so the text
  // after the line feed does not show up. Empty names are refused as well.
  const std::vector<std::pair<HttpHeader, std::string>> cases = {
      {{"bad name", "v"}, "invalid HTTP header \"bad name\""},
      {{"X-A", "line\nfeed-secret"}, "invalid HTTP header \"X-A\""},
      {{"", "v"}, "invalid HTTP header \"\""},
      {{"Host", "a\x7f"}, "invalid HTTP header \"Host\""},  // checked before the reserved skip
      {{"X\"q", "v"}, "invalid HTTP header \"X\\\"q\""},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(want);
    // A valid header comes first, which shows that the list is checked as a whole before a request
    // goes out.
    EXPECT_EQ(get(server.url("/"), {{"X-Fine", "1"}, header}), std::unexpected(want));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpGetTest, ReservedHeadersAreSkippedWithADebugEvent) {
  CannedServer server(io_, [](const std::string&) { return ok("x"); });
  // The filter opens debug level for this one target, as the skip is not reported at a higher
  // level.
  test::LogCapture logs("vesk_config::internal_http=debug");
  ASSERT_EQ(get(server.url("/"), {{"Keep-Alive", "1"}}), "x");
  EXPECT_TRUE(logs.contains("ignoring reserved provider header \"Keep-Alive\""));
  // Searches the whole request head, so the header must be missing as well as reported.
  EXPECT_EQ(server.requests()[0].find("Keep-Alive"), std::string::npos);
}

TEST_F(HttpGetTest, FollowsUpToFiveRedirects) {
  // /hop/N redirects to /hop/N-1 (relative and absolute in turn); /hop/0 answers.
  CannedServer server(io_, [](const std::string& target) {
    // Reads the number after the last slash. For /hop/9?token=s stoi stops at the question mark
    // and gives 9.
    const int n = std::stoi(target.substr(target.rfind('/') + 1));
    if (n == 0) return ok("landed");
    // A bare number is resolved against the current folder: from /hop/4 the Location 3 leads to
    // /hop/3. Odd steps use an absolute path instead, and the status codes vary between 301, 302
    // and 307.
    if (n % 2 == 0) return redirect(fmt::format("{}", n - 1), 301);
    return redirect(fmt::format("/hop/{}", n - 1), n == 3 ? 307 : 302);
  });
  EXPECT_EQ(get(server.url("/hop/5")), "landed");
  // Five redirects and the final answer make six requests, each on a connection of its own.
  EXPECT_EQ(server.connections(), 6);
  // One hop more than the limit: the sixth redirect is refused, and the error names the first URL,
  // not the current one.
  EXPECT_EQ(get(server.url("/hop/6")),
            std::unexpected(fmt::format("too many redirects (> 5) starting from http://127.0.0.1:{}/hop/6",
                                        server.port())));
  // The first URL shows without userinfo and query.
  EXPECT_EQ(get(fmt::format("http://user:pw@127.0.0.1:{}/hop/9?token=s", server.port())),
            std::unexpected(fmt::format("too many redirects (> 5) starting from http://127.0.0.1:{}/hop/9",
                                        server.port())));
}

TEST_F(HttpGetTest, CredentialsAreDroppedForGoodOnceTheOriginChanges) {
  CannedServer b(io_, [](const std::string&) { return ok("unused"); });
  // In this test this server just answers the final /home request with its last branch.
  CannedServer a(io_, [&b](const std::string& target) {
    if (target == "/start") return redirect("/same");  // same origin: kept
    if (target == "/same") return redirect(b.url("/away"));
    return ok("back home");
  });
  // b sends the client back to a's origin.
  CannedServer b2(io_, [&a](const std::string&) { return redirect(a.url("/home")); });
  // The chain is /start and /same on this server, /away on b2, then /home on a. Each server has
  // its own port and is therefore a separate origin.
  CannedServer a2(io_, [&b2](const std::string& target) {
    if (target == "/start") return redirect("/same");
    if (target == "/same") return redirect(b2.url("/away"));
    return ok("back home");
  });
  // Four credential headers, one in capitals to show that names match regardless of case, and one
  // ordinary header that must survive the hops.
  const std::vector<HttpHeader> headers = {{"Authorization", "Bearer s3cret"}, {"COOKIE", "c=1"},
                                           {"Cookie2", "x"},                   {"WWW-Authenticate", "w"},
                                           {"X-Keep", "kept"}};
  ASSERT_EQ(get(a2.url("/start"), headers), "back home");
  const auto& first = a2.requests();
  ASSERT_EQ(first.size(), 2u);
  // The redirect from /start to /same stays on one origin, so both requests still carry the
  // credentials.
  for (const auto& req : first) {
    EXPECT_NE(req.find("Authorization: Bearer s3cret\r\n"), std::string::npos);
    EXPECT_NE(req.find("COOKIE: c=1\r\n"), std::string::npos);
  }
  ASSERT_EQ(b2.requests().size(), 1u);
  ASSERT_EQ(a.requests().size(), 1u);  // the return hop lands on a's origin
  // The first foreign hop and the one after it must both lack the credentials. Checking the second
  // shows that they do not come back on a later redirect.
  for (const auto* req : {&b2.requests()[0], &a.requests()[0]}) {
    EXPECT_EQ(req->find("Authorization"), std::string::npos) << *req;
    EXPECT_EQ(req->find("COOKIE"), std::string::npos);
    EXPECT_EQ(req->find("Cookie2"), std::string::npos);
    EXPECT_EQ(req->find("WWW-Authenticate"), std::string::npos);
    EXPECT_NE(req->find("X-Keep: kept\r\n"), std::string::npos);
  }
  // Nothing in the chain leads to this server; a request here would mean a redirect was resolved
  // wrongly.
  EXPECT_TRUE(b.requests().empty());
}

TEST_F(HttpGetTest, ErrorsShowNoCredentialsOrQueries) {
  CannedServer server(io_, [](const std::string& target) {
    // The query is part of the target the server sees, so this branch matches on the prefix
    // including the question mark.
    if (target.starts_with("/bad?")) return redirect("http://user:pw@[::1?token=t");
    if (target == "/ftp") return redirect("ftp://user:pw@files.test/x?token=t");
    // There is no Content-Length, so the body quoted in the error ends where the server shuts the
    // connection down.
    if (target == "/404") return CannedServer::Answer{"HTTP/1.1 404 Not Found\r\n\r\nno such thing"};
    return CannedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc"};
  });
  // URLs in messages lose userinfo and query, including a redirect Location that cannot be parsed.
  // Two different Content-Length values are an error; neither is picked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pw@a b/?token=t", "invalid URL 'http://a b/': invalid domain character"},
      {"ftp://user:pw@h/x?token=t", "unsupported URL scheme 'ftp': ftp://h/x"},
      {server.url("/bad?q"), "bad redirect Location 'http://[::1': invalid IPv6 address"},
      {server.url("/ftp"), "unsupported URL scheme 'ftp': ftp://files.test/x"},
      {server.url("/404"), "HTTP 404: no such thing"},
      {server.url("/dup"), "conflicting Content-Length headers"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    const auto got = get(url, {{"Authorization", "Bearer s3cret"}});
    ASSERT_FALSE(got);
    // The message is compared in full, so a leaked Authorization value would fail the test too.
    EXPECT_EQ(got.error(), want);
  }
}

TEST_F(HttpGetTest, ReadDeadlineCoversTheWholeResponse) {
  CannedServer server(io_, [](const std::string&) {
    // No length is given and the connection stays open, so the body has no end and the deadline
    // must stop the read. The part already received is not returned.
    return CannedServer::Answer{"HTTP/1.1 200 OK\r\n\r\npartial", /*hold_open=*/true};
  });
  HttpGetOptions options;
  // Short enough to keep the test fast; the default is checked through its formatted text below.
  options.read_timeout = std::chrono::milliseconds(150);
  EXPECT_EQ(get(server.url("/"), {}, nullptr, options), std::unexpected("response read timed out after 150ms"));
  EXPECT_EQ(format_duration(kResponseReadTimeout), "60s");
  EXPECT_EQ(format_duration(kConnectTimeout), "15s");
}

TEST_F(HttpGetTest, ConnectFailureNamesHostAndPort) {
  std::uint16_t closed_port;
  {
    // Binding to port 0 finds a free port, and leaving this scope closes the listener, so
    // connecting to that port is refused.
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  const auto got = get(fmt::format("http://127.0.0.1:{}/", closed_port));
  ASSERT_FALSE(got);
  // Just the start is compared, since the system may add its own detail to the error text.
  EXPECT_TRUE(got.error().starts_with(fmt::format("connect to 127.0.0.1:{}: Connection refused", closed_port)))
      << got.error();
  // The IPv6 host must appear in brackets. The reason after it is left open because a machine
  // without IPv6 gives another one.
  const auto v6 = get(fmt::format("http://[::1]:{}/", closed_port));
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with(fmt::format("connect to [::1]:{}: ", closed_port))) << v6.error();
}

// A download proxy that records what it is asked to dial and connects to
// the canned server whatever the destination.
class RecordingAdapter final : public common::OutboundAdapter {
 public:
  // Keeps a reference to the caller's vector, which must outlive the adapter.
  RecordingAdapter(std::uint16_t port, std::vector<common::Metadata>& seen, bool fail)
      : port_(port), seen_(seen), fail_(fail) {}
  std::string_view name() const override { return "recorder"; }
  common::AdapterType adapter_type() const override { return common::AdapterType::Http; }
  std::string addr() const override { return "127.0.0.1:1"; }
  bool support_udp(const common::DialContext&) const override { return false; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata& metadata, common::DialContext& ctx) override {
    // Recorded before the failure check, so a refused dial still shows what was asked for.
    seen_.push_back(metadata);
    // The caller has to set a dial deadline in the context before it dials through a proxy.
    EXPECT_TRUE(ctx.current_dial_deadline().has_value());
    if (fail_) co_return std::unexpected(common::ProxyError::proxy("no route"));
    // Ignores the requested destination, which lets made-up host names be tested without DNS.
    auto socket = co_await common::connect_tcp_host(ctx, "127.0.0.1", port_);
    if (!socket) co_return std::unexpected(common::ProxyError::io(socket.error()));
    co_return std::make_unique<common::TcpStream>(std::move(*socket));
  }
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    // Downloads use dial_tcp, so the other ways to connect just report an error.
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream, const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::udp_not_supported());
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

 private:
  std::uint16_t port_;
  std::vector<common::Metadata>& seen_;
  bool fail_;
  common::HealthState health_;
};

TEST_F(HttpGetTest, DownloadProxyGetsTheDestination) {
  CannedServer server(io_, [](const std::string&) { return ok("via proxy"); });
  std::vector<common::Metadata> seen;
  struct Case {
    std::string url;
    std::string host;
    std::optional<common::IpAddr> ip;
    std::uint16_t port;
  };
  // Without a port in the URL, http gives 80 and https 443. An IPv6 literal fills the address
  // field and leaves the host empty.
  const std::vector<Case> cases = {
      {"http://files.example:8080/x", "files.example", std::nullopt, 8080},
      {"https://files.example/x", "files.example", std::nullopt, 443},
      {"http://[2001:db8::1]/x", "", common::parse_ip_addr("2001:db8::1").value(), 80},
      {"http://192.0.2.7:81/x", "192.0.2.7", std::nullopt, 81},  // a bare IPv4 literal travels as a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The vector is shared by the rows, and the size check below expects the entry of this row
    // alone.
    seen.clear();
    // The canned server speaks no TLS: an https download stops at the dial,
    // which has already recorded what it was asked for.
    const bool tls = c.url.starts_with("https:");
    // The last argument makes the dial fail for https rows.
    auto proxy = std::make_shared<common::PlainProxy>(std::make_unique<RecordingAdapter>(server.port(), seen, tls));
    const auto got = get(c.url, {}, proxy);
    if (!tls) {
      EXPECT_EQ(got, "via proxy");
    }
    ASSERT_EQ(seen.size(), 1u);
    // Starting from the default metadata means that a field not set here must have kept its
    // default in the recorded dial.
    common::Metadata want = common::default_metadata();
    want.network = common::Network::Tcp;
    want.host = c.host;
    want.destinationIP = c.ip;
    want.destinationPort = c.port;
    want.probe_origin = true;
    EXPECT_EQ(seen[0], want);
  }
  // The Host header still names the URL's host.
  EXPECT_NE(server.requests()[0].find("Host: files.example:8080\r\n"), std::string::npos);

  // The port is unused because this adapter fails before it connects. The error names the proxy by
  // its adapter name.
  auto failing = std::make_shared<common::PlainProxy>(std::make_unique<RecordingAdapter>(0, seen, true));
  EXPECT_EQ(get("http://h/", {}, failing), std::unexpected("dial via proxy 'recorder': Proxy error: no route"));
}

TEST_F(HttpGetTest, DirectAsTheDownloadProxy) {
  CannedServer server(io_, [](const std::string&) {
    // Two chunks of 4 and 6 bytes must be joined into one body of 10 characters, with the chunk
    // sizes removed.
    return CannedServer::Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nvia \r\n6\r\nDIRECT\r\n0\r\n\r\n"};
  });
  const auto direct = proxy::make_builtin_outbounds(proxy::DirectOptions{}).front();
  // Guards the use of front(): the test relies on DIRECT being the first built-in outbound.
  ASSERT_EQ(direct->name(), "DIRECT");
  EXPECT_EQ(get(server.url("/"), {}, direct), "via DIRECT");
}

// A stream that yields `total` bytes in reads of whatever size is asked,
// without writing them (the buffer's pages stay untouched), then ends.
class CountingSource final : public common::ProxyStream {
 public:
  explicit CountingSource(std::uint64_t total) : left_(total) {}
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf) override {
    // The minimum is taken in 64 bits before narrowing. Once nothing is left it is 0, which the
    // reader takes as the end of the stream.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    left_ -= n;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf) override { co_return buf.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::uint64_t left_;
};

TEST_F(HttpGetTest, ReadBodyCappedChecksTheRawLimitBeforeAppending) {
  // The raw limit is the body cap plus 65536: 268435456 + 65536 = 268500992. The extra room is
  // there for bytes that are not body.
  const std::uint64_t limit = raw_response_limit(kBodyCap);
  ASSERT_EQ(limit, 268'500'992u);
  {
    // A response of exactly the limit is accepted, and the buffer may overshoot it by no more than
    // one read step.
    CountingSource at_limit(limit);
    ByteBuffer buffer;
    EXPECT_TRUE(run(read_body_capped(at_limit, buffer, limit, kBodyCap)));
    EXPECT_EQ(buffer.size(), limit);
    EXPECT_LE(buffer.capacity(), limit + kReadStep);
  }
  {
    // One byte more is refused. The message names the body cap, not the larger raw limit.
    CountingSource over(limit + 1);
    ByteBuffer buffer;
    EXPECT_EQ(run(read_body_capped(over, buffer, limit, kBodyCap)),
              std::unexpected("response exceeds max body size (268435456 bytes)"));
  }
  // Adding 65536 to a cap this close to the maximum would wrap around, so the result stops at the
  // largest value.
  EXPECT_EQ(raw_response_limit(UINT64_MAX - 1), UINT64_MAX);
}

TEST_F(HttpGetTest, ReadBodyCappedGrowsFromItsFirstCapacityAndKeepsEveryByte) {
  auto [server, client] = test::make_pipe([] {
    test::PipeOptions o;
    // Reads return at most 1000 bytes, so the 200,000 bytes arrive in at least 200 pieces and a
    // wrong offset would show in the comparison.
    o.max_read_chunk = 1000;
    return o;
  }());
  const auto payload = test::pattern_bytes(200'000);
  // The server end moves into the coroutine, while the payload is captured by reference and must
  // stay alive until the run ends. Resetting the stream afterwards is what lets the reader see the
  // end.
  asio::co_spawn(io_, [&, s = std::move(server)]() mutable -> asio::awaitable<void> {
    co_await test::write_all(*s, payload);
    s.reset();
  }, asio::detached);
  ByteBuffer buffer;
  // Both limits are well above the payload size, so this run tests growth and not the cap.
  ASSERT_TRUE(run(read_body_capped(*client, buffer, 1'000'000, 500'000)));
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size()), payload);
  // Pins the growth steps as well as the content: a buffer that grew to another size would fail
  // here.
  EXPECT_EQ(buffer.capacity(), 4 * kInitialResponseCapacity);

  // The connection is reset after 10 bytes, so the read fails in the middle of the body.
  auto [s2, c2] = test::make_pipe(test::PipeOptions{.fault = test::PipeFault::reset_after(10)});
  asio::co_spawn(io_, [&, s = std::move(s2)]() mutable -> asio::awaitable<void> {
    co_await test::write_all(*s, payload);
  }, asio::detached);
  ByteBuffer partial;
  const auto failed = run(read_body_capped(*c2, partial, 1'000'000, 500'000));
  ASSERT_FALSE(failed);
  // The stream error comes through with its own text, not as a short but successful body.
  EXPECT_EQ(failed.error(), common::IoError(common::IoErrorKind::ConnectionReset).message());
}

}  // namespace
}  // namespace vesk::config
