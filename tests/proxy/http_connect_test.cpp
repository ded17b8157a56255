/*
 * Checks HTTP CONNECT from the bottom up: the exact request text, the reader that takes the
 * response head one byte at a time, and then the adapter that puts both to work over in-memory
 * pipes. In the adapter tests the client's dial and a scripted server run as coroutines on one io
 * context; the server waits for the dialer to produce its end, reads the request and answers. They
 * meet in the fixture's dialer, which holds the server ends and a record of the dials. A test that
 * wants another dialer must install it before it builds the adapter, because the adapter is given
 * the pointer at that moment.
 */
#include "proxy/http/http_connect.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/stream/tcp_stream.hpp"
#include "proxy/http/http_adapter.hpp"
#include "support/async_test.hpp"
#include "outbound_fakes.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

using common::ProxyErrorKind;
using test::bytes_of;
using test::text_of;

TEST(HttpConnectRequest, ExactBytes) {
  const ProxyCredentials creds{"user", "pass"};
  const std::vector<HttpHeader> headers = {{"X-One", "1"}, {"x-two", "a b\tc"}};
  struct Case {
    const char* name;
    std::string target;
    // Null means no credentials, and the request then has no Proxy-Authorization line.
    const ProxyCredentials* creds;
    std::span<const HttpHeader> headers;
    std::string want;
  };
  // Extra headers come after the credentials in the order given, with the case of their names
  // kept. A space or tab inside a value is allowed and passed through as it is. The credentials
  // are the base64 form of "user:pass".
  const Case cases[] = {
      {"plain", "example.com:443", nullptr, {}, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"credentials and headers in order", "1.2.3.4:80", &creds, headers,
       "CONNECT 1.2.3.4:80 HTTP/1.1\r\nHost: 1.2.3.4:80\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nX-One: 1\r\nx-two: a b\tc\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = build_connect_request(c.target, c.creds, c.headers);
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(*req, c.want);
  }
}

// A CR or LF let through in the target, a header name or a value would end the line early and let
// the rest pass as a header of its own, so such input is refused and no request is built. The
// error may quote a header's name, escaped, but not its value, which can be a secret.
TEST(HttpConnectRequest, RefusedInputsAreConfigErrorsWithoutSecrets) {
  const ProxyCredentials creds{"user", "s3cret"};
  struct Case {
    const char* name;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string want;
  };
  // The NUL row gives the length 7 explicitly; built from the bare literal, the string would stop
  // before the NUL and the case would test a valid value.
  const Case cases[] = {
      {"space in target", "a b:80", {}, "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"DEL in target", "a\x7f:80", {}, "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"CR in target", "a\r:80", {}, "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"empty header name", "h:1", {{"", "v"}}, "Config error: http proxy: invalid extra header name "},
      {"colon in name", "h:1", {{"X:Y", "v"}}, "Config error: http proxy: invalid extra header name X:Y"},
      {"newline in name is escaped", "h:1", {{"X\nY", "v"}}, "Config error: http proxy: invalid extra header name X\\nY"},
      {"CR in value", "h:1", {{"X-Key", "s3cret\r"}}, "Config error: http proxy: invalid value for extra header X-Key"},
      {"LF in value", "h:1", {{"X-Key", "s3cret\nInjected: 1"}}, "Config error: http proxy: invalid value for extra header X-Key"},
      {"NUL in value", "h:1", {{"X-Key", std::string("s3cret\0", 7)}}, "Config error: http proxy: invalid value for extra header X-Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = build_connect_request(c.target, &creds, c.headers);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().kind(), ProxyErrorKind::Config);
    EXPECT_EQ(req.error().to_string(), c.want);
    // The same secret is used as the password and inside the bad values, so this one search covers
    // a leak from either.
    EXPECT_EQ(req.error().to_string().find("s3cret"), std::string::npos);
  }
}

// Feeds `bytes` one at a time; returns the error text, "done@N" with the
// bytes consumed, or "more".
std::string run_reader(std::string_view bytes) {
  ConnectResponseReader r;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto step = r.feed(static_cast<std::uint8_t>(bytes[i]));
    if (!step) return step.error().to_string();
    // The index starts at 0, so the count is i + 1. For "HTTP/1.0 200\r\n\r\ntunnel" it is 14 + 2
    // = 16: the reader stops at the empty line and the tunnel's own bytes are left unread.
    if (*step == ConnectResponseReader::Progress::Done) return "done@" + std::to_string(i + 1);
  }
  return "more";
}

TEST(ConnectResponseReader, StatusLinesAndHeads) {
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "H: v\r\n";
  hundred_one = hundred + "H: v\r\n";
  // "X: " and CR LF take 5 bytes, so the whole line is 8193 bytes long, the longest the reader
  // accepts.
  const std::string long_ok = "X: " + std::string(8193 - 5, 'a') + "\r\n";  // 8193 bytes with CR LF
  // With no line end in sight, the reader must give up by itself and not go on collecting bytes.
  const std::string long_bad = "X: " + std::string(8193, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The status is judged when its line ends: the 407 and 403 rows fail without the rest of the
  // head. 199 and 300 sit just outside the accepted 2xx range. The sums begin with 17, the length
  // of "HTTP/1.1 200 OK\r\n"; a hundred 6-byte headers and the empty line bring the total to 17 +
  // 600 + 2 = 619.
  const Case cases[] = {
      {"HTTP/1.0 200 and an empty line", "HTTP/1.0 200\r\n\r\ntunnel", "done@16"},
      {"headers skipped", "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", "done@55"},
      {"plus sign in status", "HTTP/1.1 +204 OK\r\n\r\n", "done@20"},
      {"lone LF does not end a line", "HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n", "done@27"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n", "proxy authentication failed"},
      {"403", "HTTP/1.1 403 Forbidden\r\n", "HTTP CONNECT failed with status 403"},
      {"199", "HTTP/1.1 199 x\r\n", "HTTP CONNECT failed with status 199"},
      {"300", "HTTP/1.1 300 x\r\n", "HTTP CONNECT failed with status 300"},
      {"no HTTP/ prefix", "SSH-2.0-x\r\n", "Proxy error: http proxy: unexpected response line: SSH-2.0-x"},
      {"control bytes escaped", "\x1b[31mHI\r\n", "Proxy error: http proxy: unexpected response line: \\x1b[31mHI"},
      {"non-numeric status", "HTTP/1.1 abc\r\n", "Proxy error: http proxy: invalid status code: abc"},
      {"status over u16", "HTTP/1.1 65536\r\n", "Proxy error: http proxy: invalid status code: 65536"},
      {"no status", "HTTP/1.1\r\n", "Proxy error: http proxy: invalid status code: "},
      {"non-UTF-8", "HTTP/1.1 200 \xff\r\n", "Proxy error: http proxy: non-UTF-8 status line"},
      {"100 headers", "HTTP/1.1 200 OK\r\n" + hundred + "\r\n", "done@" + std::to_string(17 + hundred.size() + 2)},
      {"101 headers", "HTTP/1.1 200 OK\r\n" + hundred_one + "\r\n", "Proxy error: http proxy: response has more than 100 headers"},
      {"8193-byte line with CR LF", "HTTP/1.1 200 OK\r\n" + long_ok + "\r\n", "done@" + std::to_string(17 + 8193 + 2)},
      {"8193 bytes without CR LF", "HTTP/1.1 200 OK\r\n" + long_bad, "Proxy error: http proxy: response header line too long (> 8 KiB)"},
      {"long status line", "HTTP/1.1 200 " + std::string(8200, 'a'), "Proxy error: http proxy: response header line too long (> 8 KiB)"},
      {"cut short", "HTTP/1.1 200 OK\r\nA: b", "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_reader(c.input), c.want);
  }
}

// Gives each test a fresh pipe dialer and the helpers to play the proxy server against the
// adapter.
class HttpAdapterTest : public vesk::test::AsyncTest {
 protected:
  std::shared_ptr<test::PipeDialer> dialer_ = std::make_shared<test::PipeDialer>();
  common::DialContext ctx_;

  // Fills in only what the test left blank, with port 0 counting as blank. The dialer is
  // overwritten in every case, so no test here opens a real connection.
  HttpAdapter adapter(HttpAdapterOptions o = {}) {
    if (o.name.empty()) o.name = "web";
    if (o.server.empty()) o.server = "proxy.test";
    if (o.port == 0) o.port = 3128;
    o.dialer = dialer_;
    return HttpAdapter(std::move(o));
  }

  // The scripted server: waits for the dial, reads `expect_bytes` of the
  // request into `request` and answers `reply`.
  asio::awaitable<void> serve_once(std::size_t expect_bytes, std::string reply, std::string* request,
                                   bool keep_open = true) {
    while (dialer_->servers.empty()) co_await asio::post(io_.get_executor(), asio::use_awaitable);
    // The list is emptied along with taking the end, so the next exchange on this dialer waits for
    // its own connection and does not pick up an old one. Until the end appears, the loop above
    // posts itself back to the io context to let the dial make progress.
    auto s = std::move(dialer_->servers.back());
    dialer_->servers.clear();
    *request = text_of(co_await vesk::test::read_exact(*s, expect_bytes));
    co_await vesk::test::write_all(*s, bytes_of(reply));
    // An end that is not kept is destroyed when the coroutine finishes, and the client then sees
    // the stream end right after the reply.
    if (keep_open) kept_.push_back(std::move(s));
  }

  // Runs the dial while the scripted server answers; returns the dial's
  // result and the request seen.
  std::pair<std::expected<common::BoxedTunnelStream, common::ProxyError>, std::string> dial(
      HttpAdapter& a, const common::Metadata& m, std::string reply, std::size_t expect_bytes) {
    std::string request;
    // The server has to be started first, since run() below returns only when the dial is over and
    // the dial needs the reply. `expect_bytes` must be the length of the request: the server
    // answers once it has read that many bytes, so too large a number would leave both sides
    // waiting.
    auto server = common::spawn(io_.get_executor(), serve_once(expect_bytes, std::move(reply), &request));
    auto result = run(a.dial_tcp(m, ctx_));
    // The server writes into the local `request`, so it must be done before the text is returned.
    run(server.join());
    return {std::move(result), request};
  }

  // Server ends kept open until the test ends.
  std::vector<std::unique_ptr<vesk::test::PipeStream>> kept_;
};

// Fills in the host text and leaves the address unset, even when the host is an IP literal.
common::Metadata http_connect_to_host(std::string host, std::uint16_t port) {
  common::Metadata m;
  m.host = common::ShortText(host);
  m.destinationPort = port;
  return m;
}

TEST_F(HttpAdapterTest, TunnelBytesAfterTheHeadStayInTheStream) {
  // The server's reply arrives one byte per read; what follows the head is
  // the tunnel's first bytes.
  dialer_ = std::make_shared<test::PipeDialer>(vesk::test::PipeOptions{},
                                               vesk::test::PipeOptions{.max_read_chunk = 1});
  auto a = adapter({.credentials = ProxyCredentials{"u", "p"}, .headers = {{"X-A", "b"}}});
  const std::string want = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                           "Proxy-Authorization: Basic dTpw\r\nX-A: b\r\n\r\n";
  // Head and tunnel bytes are sent in one write, as a proxy may do when the target speaks first.
  auto [result, request] = dial(a, http_connect_to_host("example.com", 443), "HTTP/1.0 200\r\n\r\nhello", want.size());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(request, want);
  // If the adapter read past the empty line, these bytes would sit in its own buffer and be lost
  // to the caller.
  EXPECT_EQ(text_of(run(vesk::test::read_exact(**result, 5))), "hello");
  // The stream is the dialer's own, not a wrapper around it.
  EXPECT_NE(dynamic_cast<common::ForwardingTunnelStream*>(result->get()), nullptr);
  // Looks one level down: the stream inside the forwarding one must be the pipe itself, so no
  // buffering layer was slipped in between.
  EXPECT_NE(dynamic_cast<vesk::test::PipeStream*>(
                &dynamic_cast<common::ForwardingTunnelStream&>(**result).inner()),
            nullptr);
  ASSERT_EQ(dialer_->dials.size(), 1u);
  EXPECT_EQ(dialer_->dials[0].host, "proxy.test");
  EXPECT_EQ(dialer_->dials[0].port, 3128);
  // An ordinary inbound does not ask the dialer for pass-through; the cases that do follow in the
  // next test.
  EXPECT_FALSE(dialer_->dials[0].pass_through);
}

TEST_F(HttpAdapterTest, TargetsAndPassThrough) {
  struct Case {
    const char* name;
    common::Metadata m;
    std::string target;
    bool pass_through;
  };
  // One IPv6 target is given as an address and the next as host text. Both need brackets, or the
  // colon before the port could not be told from those in the address.
  common::Metadata v6;
  v6.destinationIP = *common::parse_ip_addr("2001:db8::1");
  v6.destinationPort = 443;
  common::Metadata v6_host = http_connect_to_host("::1", 80);
  common::Metadata tunnel = http_connect_to_host("a.test", 1);
  // This is the inbound type that the health probe sets on its dials, so those reach the dialer
  // with the pass-through flag.
  tunnel.type = common::InboundType::Tunnel;
  common::Metadata marked = http_connect_to_host("a.test", 1);
  marked.pass_through = true;
  const Case cases[] = {
      {"IPv6 address in brackets", v6, "[2001:db8::1]:443", false},
      {"IPv6 literal host in brackets", v6_host, "[::1]:80", false},
      {"Tunnel inbound passes through", tunnel, "a.test:1", true},
      {"front-proxy mark passes through", marked, "a.test:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = adapter();
    const std::string want = "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n";
    auto [result, request] = dial(a, c.m, "HTTP/1.1 200 OK\r\n\r\n", want.size());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(request, want);
    // All cases share one dialer and its record grows, so the newest entry belongs to this case.
    EXPECT_EQ(dialer_->dials.back().pass_through, c.pass_through);
  }
}

TEST_F(HttpAdapterTest, Failures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy authentication failed"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP CONNECT failed with status 403"},
      {"end inside the head", "HTTP/1.1 200 OK\r\nA:", "IO error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = adapter();
    const std::size_t head = std::string("CONNECT x.test:1 HTTP/1.1\r\nHost: x.test:1\r\n\r\n").size();
    std::string request;
    // The shared dial helper is not used here because it keeps the server end open. In the last
    // row the head is cut off, and without the close the client would wait for more instead of
    // reporting the end of file.
    auto server = common::spawn(io_.get_executor(), serve_once(head, c.reply, &request, /*keep_open=*/false));
    auto result = run(a.dial_tcp(http_connect_to_host("x.test", 1), ctx_));
    run(server.join());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.want);
  }
}

TEST_F(HttpAdapterTest, NothingIsSentForABadTargetAndUdpIsRefusedOffline) {
  auto a = adapter();
  auto result = run(a.dial_tcp(http_connect_to_host("bad host", 80), ctx_));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ProxyErrorKind::Config);
  // The connection to the proxy is made before the target is checked, so one server end exists
  // although the dial failed with a config error.
  ASSERT_EQ(dialer_->servers.size(), 1u);
  dialer_->servers.clear();  // the client end is gone: nothing was written
  auto udp = run(a.dial_udp(http_connect_to_host("x.test", 53), ctx_));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().to_string(), "Not supported: http proxy: UDP not supported (HTTP CONNECT is TCP-only)");
  // Still the one dial from the TCP attempt: UDP is refused without contacting the proxy.
  EXPECT_EQ(dialer_->dials.size(), 1u);
  EXPECT_FALSE(a.support_udp({}));
}

TEST_F(HttpAdapterTest, AddressTextAndDialerErrors) {
  // An IPv6 server is bracketed in the address text for the same reason as a target; a host name
  // is left as it is.
  EXPECT_EQ(adapter({.server = "::1", .port = 443}).addr(), "[::1]:443");
  EXPECT_EQ(adapter({.server = "proxy.test", .port = 8080}).addr(), "proxy.test:8080");
  dialer_->fail = common::IoError(common::IoErrorKind::ConnectionRefused, "refused");
  auto a = adapter();
  auto result = run(a.dial_tcp(http_connect_to_host("x.test", 1), ctx_));
  ASSERT_FALSE(result);
  // A failure to reach the proxy keeps its I/O kind and the underlying cause, so a caller can tell
  // a refused connection from a refusal by the proxy.
  EXPECT_EQ(result.error().kind(), ProxyErrorKind::Io);
  EXPECT_EQ(result.error().io_error().kind(), common::IoErrorKind::ConnectionRefused);
}

// The layers (TLS in a configuration) wrap the connection in order, the
// first on the connection, before the request; a relay hop runs them too.
TEST_F(HttpAdapterTest, LayersRunInOrderBeforeTheRequestAndOverRelayStreams) {
  auto a = adapter({.layers = {std::make_shared<test::MarkLayer>("<one>"), std::make_shared<test::MarkLayer>("<two>")}});
  // Each layer writes its mark when it is applied, so the order of the marks in the byte stream is
  // the order of the layers, and both stand before the request.
  const std::string want = "<one><two>CONNECT x.test:1 HTTP/1.1\r\nHost: x.test:1\r\n\r\n";
  auto [result, request] = dial(a, http_connect_to_host("x.test", 1), "HTTP/1.1 200 OK\r\n\r\n", want.size());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(request, want);

  // connect_over: the same exchange over a stream the caller holds.
  auto pair = vesk::test::make_pipe();
  std::string seen;
  // The pointers are passed as parameters, which are copied into the coroutine's frame. The pipe
  // end and `seen` stay owned by the test and must live until the server is joined.
  auto serve_pipe = [](vesk::test::PipeStream* end, std::size_t n, std::string* out) -> asio::awaitable<void> {
    *out = text_of(co_await vesk::test::read_exact(*end, n));
    co_await vesk::test::write_all(*end, bytes_of("HTTP/1.1 200 OK\r\n\r\n"));
  };
  auto server = common::spawn(io_.get_executor(), serve_pipe(pair.b.get(), want.size(), &seen));
  // The adapter takes over the client end and does not use the dialer; the bytes on the wire must
  // match those of a direct dial.
  auto over = run(a.connect_over(std::move(pair.a), http_connect_to_host("x.test", 1), ctx_));
  run(server.join());
  ASSERT_TRUE(over) << over.error().to_string();
  EXPECT_EQ(seen, want);

  auto failing = adapter({.layers = {std::make_shared<test::MarkLayer>("", common::TransportError::tls("bad cert"))}});
  auto tls_failed = run(failing.dial_tcp(http_connect_to_host("x.test", 1), ctx_));
  ASSERT_FALSE(tls_failed);
  // An error from a layer is reported as a proxy error, not as I/O. The dial ends there, so this
  // case needs no scripted server.
  EXPECT_EQ(tls_failed.error().kind(), ProxyErrorKind::Proxy);
}

}  // namespace
}  // namespace vesk::proxy
