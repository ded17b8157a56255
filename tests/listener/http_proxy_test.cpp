/*
 * Exercises the whole HTTP proxy handler, from the first client byte to the upstream connection
 * and back. The client side is an in-memory pipe, while the upstream is a real loopback socket
 * served by a coroutine on the same io context. A test sets the authenticator, sniffer, options
 * and canned reply first, then opens a connection, since the handler receives its settings at that
 * moment. Results are judged by the bytes returned to the client, the bytes the upstream recorded,
 * the number of accepted connections and the log.
 */
#include "listener/http/http_proxy.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes/base64.hpp"
#include "common/ip_addr_asio.hpp"
#include "config/inbound_auth_settings.hpp"
#include "listener/client_hello.hpp"
#include "listener/http/forward.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_pipe.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::listener::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// IntakeTest: client connections over in-memory pipes that run
// handle_http_proxy on a tunnel without rules (everything DIRECT; 198.18/16 stands for fake IPs),
// and an upstream server on loopback that records what it receives and
// answers `reply_` once it has received something.
class IntakeTest : public test::AsyncTest {
 protected:
  // The port is saved now because it is still needed after a test has closed the acceptor. The
  // upstream coroutine is merely queued here and starts once a test runs io_.
  void SetUp() override {
    auto slot = std::make_shared<tunnel::ResolverSlot>();
    slot->store(std::make_shared<tunnel::test::FakeResolver>());
    tunnel::TunnelOptions options;
    options.resolver = slot;
    tunnel_ = tunnel::Tunnel::create(std::move(options));
    upstream_port_ = upstream_.local_endpoint().port();
    asio::co_spawn(io_, serve_upstream(), asio::detached);
  }
  // Closing the acceptor fails the pending accept, which ends serve_upstream, and closing the
  // records ends open relays. The context then runs for up to 2 seconds so that these coroutines
  // can finish while the members they use still exist; io_ belongs to the base class and outlives
  // them.
  void TearDown() override {
    upstream_.close();
    tunnel_->statistics()->close_all_connections();
    io_.restart();
    io_.run_for(2s);
  }

  // Serves one connection at a time and goes back to accepting once the current one ends or fails.
  // Received bytes accumulate across connections, so an exact match on received_ also proves that
  // earlier requests delivered nothing.
  asio::awaitable<void> serve_upstream() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      co_await upstream_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++upstream_accepts_;
      char buf[4096];
      for (;;) {
        const std::size_t n =
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        received_.append(buf, n);
        // A reply is used once: it is sent after the first bytes arrive, then cleared, and later
        // connections get none until a test sets reply_ again. Clearing must follow the write,
        // whose buffer points into the string. Shutting down the sending side tells the proxy that
        // the response is over, while reading goes on until the other side closes.
        if (!reply_.empty()) {
          co_await asio::async_write(s, asio::buffer(reply_), asio::redirect_error(asio::use_awaitable, ec));
          reply_.clear();
          s.shutdown(tcp::socket::shutdown_send, ec);
        }
      }
    }
  }

  // connect runs handle_http_proxy on one end of a pipe, as a connection
  // from `peer_`; the test is the client at the other end.
  std::unique_ptr<test::PipeStream> connect() {
    auto pair = test::make_pipe();
    // auth_, sniffer_ and options_ are read here, so changing them affects later connections and
    // not one already running.
    InboundContext ctx{.stream = std::move(pair.b),
                       .peer = peer_,
                       .name = "http-in",
                       .tunnel = tunnel_,
                       .sniffer = sniffer_,
                       .authenticator = auth_,
                       .inbound_port = 7890};
    asio::co_spawn(io_, handle_http_proxy(std::move(ctx), options_), asio::detached);
    return std::move(pair.a);
  }

  // exchange sends `request` (then closes its side when `half_close`) and
  // returns everything the proxy answers until it closes.
  std::string exchange(std::string request, bool half_close = false) {
    // The whole request goes out in one write, so bytes placed after the blank line may reach the
    // handler together with the head. Without half_close the client's side stays open and the call
    // returns when the proxy closes its own.
    auto client = connect();
    run(test::write_all(*client, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
    if (half_close) run(client->shutdown());
    const std::vector<std::uint8_t> got = run(test::read_to_end(*client));
    return {got.begin(), got.end()};
  }

  void require_users() {
    auto built = config::build_inbound_auth(std::vector<std::string>{"alice:s3cret"}, std::nullopt);
    ASSERT_TRUE(built.has_value());
    auto settings = std::make_shared<config::InboundAuthSettings>(*built);
    // Without the loopback defaults, so that the test's own client must log in.
    settings->skip_prefixes = std::make_shared<const std::vector<common::IpNet>>(
        std::vector<common::IpNet>{*common::parse_ip_net("10.0.0.0/8")});
    auth_ = std::move(settings);
  }

  std::string origin(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", upstream_port_, path);
  }

  // Port 0 asks the system for a free port, which keeps parallel test runs from colliding.
  tcp::acceptor upstream_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t upstream_port_ = 0;
  const common::SocketAddr peer_{*common::parse_ip_host("127.0.0.1"), 40002};
  tunnel::TunnelPtr tunnel_;
  AuthenticatorPtr auth_;
  SnifferMatcherPtr sniffer_;
  HttpProxyOptions options_;
  int upstream_accepts_ = 0;
  std::string received_;
  std::string reply_;
};

// The other tests compare answers with these constants themselves, so a mistyped constant would go
// unnoticed there. Pinning the sizes and one full text here catches a lost or extra line ending.
TEST_F(IntakeTest, FixedReplies) {
  EXPECT_EQ(kTunnelEstablishedReply.size(), 39u);
  EXPECT_EQ(kBadRequestReply.size(), 66u);
  EXPECT_EQ(kBadGatewayReply.size(), 66u);
  EXPECT_EQ(kAuthenticationRequiredReply,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"vesk\"\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(IntakeTest, HeadErrorsGetTheBadRequestReplyAndNothingIsDialled) {
  test::LogCapture log("vesk_listener=debug");
  struct Case {
    std::string request;
    std::string_view error;
  };
  // Each row violates one rule of the request head: version, scheme, upgrade without a protocol,
  // contradictory lengths, size, line endings and a space before the colon.
  const Case cases[] = {
      {"GET " + origin() + " HTTP/2.0\r\n\r\n", "invalid HTTP request line"},
      {"GET https://127.0.0.1:1/ HTTP/1.1\r\n\r\n", "unsupported absolute-form scheme"},
      {"GET " + origin() + " HTTP/1.1\r\nConnection: upgrade\r\n\r\n",
       "Connection: upgrade requires an Upgrade protocol"},
      {"POST " + origin() + " HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "conflicting Content-Length values"},
      {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", "request headers too large"},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", "bare CR or LF in request headers"},
      // CONNECT is checked as strictly as any other request.
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nX : y\r\n\r\n", "invalid HTTP header name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(exchange(c.request), kBadRequestReply);
    EXPECT_TRUE(log.contains(fmt::format("HTTP proxy error from 127.0.0.1:")));
    EXPECT_TRUE(log.contains(c.error));
  }
  // The count covers all the rows together, so a single dial by one of them would show.
  EXPECT_EQ(upstream_accepts_, 0);
}

TEST_F(IntakeTest, UnfinishedHeadsEndWithoutAReply) {
  test::LogCapture log("vesk_listener=debug");
  // Half closing ends the input after the first line, before the blank line that would complete
  // the head.
  EXPECT_EQ(exchange("GET " + origin() + " HTTP/1.1\r\n", /*half_close=*/true), "");
  EXPECT_TRUE(log.contains("connection closed before headers complete"));

  // The deadline covers the whole head, however slowly it trickles in.
  options_.handshake_timeout = 50ms;
  // The same partial head, but with the client's side left open: there is no end of stream, so the
  // 50 ms deadline is what ends the connection.
  EXPECT_EQ(exchange("GET " + origin() + " HTTP/1.1\r\n"), "");
  EXPECT_TRUE(log.contains("HTTP proxy handshake timed out"));
  EXPECT_EQ(upstream_accepts_, 0);
}

// Three refused requests come first: no credentials, a wrong password, and CONNECT without
// credentials. A valid login follows, and the upstream's record then shows that just this one got
// through.
TEST_F(IntakeTest, AuthenticationAndItsLogNeverShowThePassword) {
  require_users();
  test::LogCapture log("vesk_listener=debug");
  EXPECT_EQ(exchange("GET " + origin("/x") + " HTTP/1.1\r\n\r\n"), kAuthenticationRequiredReply);
  EXPECT_TRUE(log.contains("proxy authentication required"));
  // The user name contains a real line feed, which would start a new log line if it were written
  // unescaped.
  const std::string forged = common::base64_encode(std::string_view("al\nice:wrong-pass"));
  EXPECT_EQ(exchange("GET " + origin("/x") + " HTTP/1.1\r\nProxy-Authorization: Basic " + forged + "\r\n\r\n"),
            kAuthenticationRequiredReply);
  // The user name is escaped; the password appears nowhere.
  EXPECT_TRUE(log.contains("HTTP auth failed for user al\\nice"));
  EXPECT_FALSE(log.contains("wrong-pass"));
  // CONNECT needs credentials too.
  EXPECT_EQ(exchange(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", upstream_port_)),
            kAuthenticationRequiredReply);
  EXPECT_EQ(upstream_accepts_, 0);

  reply_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string good = common::base64_encode(std::string_view("alice:s3cret"));
  // The scheme is spelled BASIC to show that its case does not matter.
  EXPECT_EQ(exchange("GET " + origin("/x") + " HTTP/1.1\r\nProxy-Authorization: BASIC " + good + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  // The credentials are for the proxy alone, so Proxy-Authorization is absent from what the
  // upstream received.
  EXPECT_EQ(received_, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(log.contains("s3cret"));
}

// Covers a host name in an absolute URL and an IPv6 literal in CONNECT. The log lines reveal the
// destination handed to routing, which the answer to the client would not show.
TEST_F(IntakeTest, RoutesTheRequestedDestination) {
  test::LogCapture log("vesk_listener=debug,vesk_tunnel=info");
  reply_ = "HTTP/1.1 204 No Content\r\n\r\n";
  // The host is lower-cased for routing; the Host header goes on unchanged.
  EXPECT_EQ(exchange(fmt::format("GET http://LocalHost:{}/a?b HTTP/1.1\r\nHost: LocalHost\r\n\r\n", upstream_port_)),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(received_, "GET /a?b HTTP/1.1\r\nHost: LocalHost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(log.contains(fmt::format("HTTP GET to localhost:{}", upstream_port_)));
  EXPECT_TRUE(log.contains(fmt::format("--> localhost:{} match Final() using DIRECT", upstream_port_)));

  // A bracketed IPv6 CONNECT target is routed by its address.
  exchange("CONNECT [::1]:9 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(log.contains("HTTP CONNECT to [::1]:9"));
  EXPECT_TRUE(log.contains("--> [::1]:9 match Final() using DIRECT"));
}

// The method is in lower case and the port has a plus sign, and both are accepted. The upstream
// answers after receiving something and the client sends nothing more, so "server-hello" can come
// back just because the bytes behind the head were passed on.
TEST_F(IntakeTest, ConnectForwardsEarlyBytesFirst) {
  reply_ = "server-hello";
  const std::string answer =
      exchange(fmt::format("connect 127.0.0.1:+{} HTTP/1.1\r\nHost: x\r\n\r\nclient-hello", upstream_port_));
  EXPECT_EQ(answer, std::string(kTunnelEstablishedReply) + "server-hello");
  EXPECT_EQ(received_, "client-hello");
}

TEST_F(IntakeTest, ConnectSniffsAClientHelloSentWithTheHead) {
  common::SnifferConfig settings = common::default_sniffer_config();
  settings.enable = true;
  settings.parse_pure_ip = false;
  settings.override_destination = true;
  // Listing the upstream's port makes the sniffer treat this connection as TLS, although the port
  // number is arbitrary.
  settings.tls_ports = {upstream_port_};
  sniffer_ = std::make_shared<const SnifferMatcher>(build_sniffer_matcher(std::move(settings)));
  test::LogCapture log("vesk_listener=debug,vesk_tunnel=info");
  const auto hello = test::hand_client_hello("Sniffed.Example");
  std::string request = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", upstream_port_);
  request.append(hello.begin(), hello.end());
  // Just the start of the answer is compared, because the upstream has no reply set and this test
  // is about where the connection is routed. Half closing supplies an end of input from the
  // client.
  EXPECT_EQ(exchange(request, /*half_close=*/true).substr(0, kTunnelEstablishedReply.size()),
            kTunnelEstablishedReply);
  EXPECT_TRUE(log.contains(fmt::format(" --> 127.0.0.1:{} (tcp) → sniffed.example", upstream_port_)));
  // This line shows the override at work: the tunnel routes by the sniffed name, in lower case,
  // and keeps the port of the CONNECT target.
  EXPECT_TRUE(log.contains(fmt::format("--> sniffed.example:{}", upstream_port_)));
}

// Two failures at different stages give the same reply: an address in the fake range with no name
// mapped to it, and a dial to a port where nothing listens any more.
TEST_F(IntakeTest, RoutingFailuresGetTheBadGatewayReply) {
  test::LogCapture log("vesk_listener=debug");
  EXPECT_EQ(exchange("GET http://198.18.0.9/ HTTP/1.1\r\n\r\n"), kBadGatewayReply);
  EXPECT_TRUE(log.contains("unmapped fake-ip destination"));

  // With the acceptor closed the loopback connection is refused; origin() still works because it
  // uses the saved port.
  upstream_.close();
  EXPECT_EQ(exchange("GET " + origin() + " HTTP/1.1\r\n\r\n"), kBadGatewayReply);
  EXPECT_TRUE(log.contains(fmt::format("127.0.0.1:{} HTTP dial error", upstream_port_)));
}

TEST_F(IntakeTest, ClosingTheRecordAbandonsTheForward) {
  // The upstream never answers; closing the connection record (as the
  // control API does) drops both streams without a reply.
  auto client = connect();
  const std::string request = "GET " + origin() + " HTTP/1.1\r\n\r\n";
  run(test::write_all(*client, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  io_.restart();
  // Steps until the upstream has seen the request, which means that the dial is done and the relay
  // is waiting for a response. A return of 0 from run_one ends the loop if the work runs out.
  while (received_.empty() && io_.run_one() > 0) {
  }
  ASSERT_EQ(tunnel_->statistics()->connection_count(), 1u);
  EXPECT_EQ(tunnel_->statistics()->close_all_connections(), 1u);
  const std::vector<std::uint8_t> got = run(test::read_to_end(*client));
  const std::string answer(got.begin(), got.end());
  EXPECT_EQ(answer, "");
  // Checked after the client has read to the end, by which time the forward must have given up its
  // record.
  EXPECT_EQ(tunnel_->statistics()->connection_count(), 0u);
}

}  // namespace
}  // namespace vesk::listener::http
