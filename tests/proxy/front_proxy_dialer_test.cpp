#include "proxy/dialer/front_proxy_dialer.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/outbound/dialer_registry.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"
#include "support/async_test.hpp"
#include "outbound_fakes.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;

using common::IoErrorKind;
using common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

SocketAddr sa(const char* text) { return *common::parse_socket_addr(text); }

class FrontProxyDialerTest : public vesk::test::AsyncTest {
 protected:
  void publish(std::initializer_list<std::pair<std::string, common::OutboundProxyPtr>> entries) {
    auto registry = std::make_shared<common::OutboundRegistry>();
    for (const auto& [name, p] : entries) (*registry)[name] = p;
    ASSERT_TRUE(cell_->publish(registry));
  }
  FrontProxyTcpDialer dialer(std::string front) { return FrontProxyTcpDialer(DialerProxyRef{std::move(front), cell_}); }

  // DatagramOverFront: a UDP-capable front "front" over a scripted packet
  // connection, and a datagram socket to 5.6.7.8:4000 opened through it.
  struct DatagramOverFront {
    std::shared_ptr<test::StubProxy> front = test::stub("front", "f:1");
    std::shared_ptr<test::ScriptedPacketConn> conn = std::make_shared<test::ScriptedPacketConn>();
    common::DatagramSocketPtr socket;
  };
  DatagramOverFront open_datagram_over_front() {
    DatagramOverFront out;
    out.front->udp = true;
    out.front->udp_conn = out.conn;
    publish({{"front", out.front}});
    auto socket = run(dialer("front").connect_datagram(ctx_, sa("5.6.7.8:4000")));
    EXPECT_TRUE(socket) << socket.error().message();
    if (socket) out.socket = std::move(*socket);
    return out;
  }

  // NestingFront: a front "front", published, each of whose dials nests one
  // more front-proxy dial through `self` while fewer than `depth` dials have
  // run; the innermost calls `innermost` with its context, then answers with
  // a stream.
  struct NestingFront {
    std::shared_ptr<test::StubProxy> front = test::stub("front", "f:1");
    std::shared_ptr<FrontProxyTcpDialer> self;
    int dials = 0;
    int depth = 0;
    std::function<void(common::DialContext&)> innermost;
  };
  std::unique_ptr<NestingFront> nesting_front() {
    auto nest = std::make_unique<NestingFront>();
    nest->self = std::make_shared<FrontProxyTcpDialer>(DialerProxyRef{"front", cell_});
    nest->front->on_dial = [n = nest.get()](const common::Metadata&, common::DialContext& ctx)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      ++n->dials;
      if (n->dials < n->depth) {
        std::string host = "again.test";
        auto inner = co_await n->self->dial_host(ctx, std::move(host), 1, false);
        if (!inner) co_return std::unexpected(common::ProxyError::io(inner.error()));
        co_return common::into_tunnel_stream(std::move(*inner));
      }
      if (n->innermost) n->innermost(ctx);
      co_return std::make_unique<test::TraceStream>();
    };
    publish({{"front", nest->front}});
    return nest;
  }

  std::shared_ptr<common::DialerRegistryCell> cell_ = std::make_shared<common::DialerRegistryCell>();
  common::DialContext ctx_;
};

TEST_F(FrontProxyDialerTest, LookupFailures) {
  auto missing = dialer("nowhere");
  auto r1 = run(missing.dial_host(ctx_, "a.test", 1, false));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(r1.error().message(), "dialer-proxy 'nowhere' is not in the proxy registry");
  EXPECT_FALSE(missing.carries_udp({}));

  publish({{"front", test::stub("front", "f:1")}});
  auto stale = dialer("front");
  EXPECT_TRUE(stale.is_front_proxy_dialer());
  cell_.reset();  // the configuration generation is gone
  auto r2 = run(stale.dial_udp_to(ctx_, sa("1.2.3.4:53"), false));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "dialer-proxy 'front': registry generation dropped (config reloaded mid-dial)");
  EXPECT_FALSE(stale.carries_udp({}));
}

TEST_F(FrontProxyDialerTest, FrontMetadataAndErrorContexts) {
  auto front = test::stub("front", "f:1");
  publish({{"front", front}});
  auto d = dialer("front");
  ASSERT_TRUE(run(d.dial_host(ctx_, "up.test", 443, true)));
  ASSERT_TRUE(run(d.dial_host(ctx_, "[::1]", 80, false)));
  ASSERT_TRUE(run(d.dial_addr(ctx_, sa("1.2.3.4:8"), false)));
  ASSERT_EQ(front->seen.size(), 3u);
  EXPECT_EQ(front->seen[0].host.view(), "up.test");
  EXPECT_FALSE(front->seen[0].destinationIP);
  EXPECT_TRUE(front->seen[0].pass_through);
  EXPECT_EQ(front->seen[1].destinationIP, *common::parse_ip_addr("::1"));
  EXPECT_TRUE(front->seen[1].host.empty());
  EXPECT_EQ(front->seen[2].destinationIP, *common::parse_ip_addr("1.2.3.4"));
  for (const auto& m : front->seen) EXPECT_EQ(m.type, common::InboundType::Inner);
  EXPECT_EQ(ctx_.front_proxy_hops(), 0u);  // restored after each dial

  front->fail = common::ProxyError::proxy("boom");
  auto tcp = run(d.dial_host(ctx_, "up.test", 443, false));
  EXPECT_EQ(tcp.error().message(), "dialer-proxy: Proxy error: boom");
  auto udp = run(d.dial_udp_to(ctx_, HostPort{"up.test", 53}, false));
  EXPECT_EQ(udp.error().message(), "dialer-proxy udp: Proxy error: boom");
  front->fail = common::ProxyError::udp_not_supported();
  auto unsupported = run(d.dial_udp_to(ctx_, HostPort{"up.test", 53}, false));
  EXPECT_EQ(unsupported.error().kind(), IoErrorKind::Unsupported);
  EXPECT_EQ(unsupported.error().message(), "dialer-proxy udp: UDP not supported by this relay chain");
}

TEST_F(FrontProxyDialerTest, SixteenNestedDialsPassTheSeventeenthFails) {
  auto nest = nesting_front();
  auto& dials = nest->dials;
  auto& depth = nest->depth;
  auto& self = nest->self;
  for (int want : {16, 17}) {
    SCOPED_TRACE(want);
    dials = 0;
    depth = want;
    auto r = run(self->dial_host(ctx_, "a.test", 1, false));
    if (want == 16) {
      EXPECT_TRUE(r);
      EXPECT_EQ(dials, 16);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(dials, 16);
      EXPECT_NE(r.error().message().find(
                    "dialer-proxy 'front': chain exceeds 16 hops; a provider member or group is routing the dial "
                    "back into itself"),
                std::string::npos)
          << r.error().message();
    }
    EXPECT_EQ(ctx_.front_proxy_hops(), 0u);
  }
}

TEST_F(FrontProxyDialerTest, SelfRoutingFrontEndsAtTheHopLimit) {
  // An HTTP proxy whose front is the proxy itself: every dial of the front
  // goes through its own dialer again.
  auto self_dialer = std::make_shared<FrontProxyTcpDialer>(DialerProxyRef{"loop", cell_});
  auto loop = std::make_shared<common::PlainProxy>(
      std::make_unique<HttpAdapter>(HttpAdapterOptions{.name = "loop", .server = "p.test", .port = 1, .dialer = self_dialer}));
  // A SOCKS5 proxy with UDP whose front is itself: its UDP question asks
  // itself again, one hop deeper each time.
  auto udp_dialer = std::make_shared<FrontProxyTcpDialer>(DialerProxyRef{"udp-loop", cell_});
  auto udp_loop = std::make_shared<common::PlainProxy>(std::make_unique<Socks5Adapter>(
      Socks5AdapterOptions{.name = "udp-loop", .server = "p.test", .port = 1, .dialer = udp_dialer, .udp = true}));
  publish({{"loop", loop}, {"udp-loop", udp_loop}});
  auto r = run(loop->dial_tcp(common::Metadata{}, ctx_));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("chain exceeds 16 hops"), std::string::npos) << r.error().to_string();
  // The synchronous UDP questions through the loops end too.
  EXPECT_FALSE(self_dialer->carries_udp({}));
  EXPECT_FALSE(udp_loop->support_udp({}));
}

TEST_F(FrontProxyDialerTest, CarriesUdpAsksTheFront) {
  auto front = test::stub("front", "f:1");
  publish({{"front", front}});
  auto d = dialer("front");
  front->udp = false;
  EXPECT_FALSE(d.carries_udp({}));
  front->udp = true;
  EXPECT_TRUE(d.carries_udp({}));
}

// Inside a dial the question counts the dial's hops: at the 16th nested dial
// a UDP dial through the front would pass the limit, so the answer is no.
TEST_F(FrontProxyDialerTest, CarriesUdpInsideADialCountsItsHops) {
  auto nest = nesting_front();
  nest->front->udp = true;
  std::optional<bool> carries;
  nest->innermost = [&](common::DialContext& ctx) { carries = nest->self->carries_udp(ctx); };
  auto& dials = nest->dials;
  auto& depth = nest->depth;
  auto& self = nest->self;
  for (const auto& [nested, want] : {std::pair{15, true}, std::pair{16, false}}) {
    SCOPED_TRACE(nested);
    dials = 0;
    depth = nested;
    carries.reset();
    ASSERT_TRUE(run(self->dial_host(ctx_, "a.test", 1, false)));
    EXPECT_EQ(carries, want);
  }
  // Outside any dial it is asked afresh.
  EXPECT_TRUE(self->carries_udp(ctx_));
}

TEST_F(FrontProxyDialerTest, DatagramSocketOverTheFront) {
  auto [front, conn, socket] = open_datagram_over_front();
  ASSERT_TRUE(socket);
  EXPECT_EQ(front->seen[0].destinationIP, *common::parse_ip_addr("5.6.7.8"));
  EXPECT_EQ(front->seen[0].network, common::Network::Udp);

  // Sends reach the front's connection addressed to the socket's peer.
  EXPECT_EQ(run(socket->send(asio::buffer("abc", 3))).value(), 3u);
  run(asio::post(io_.get_executor(), asio::use_awaitable));
  while (conn->sent.empty()) io_.run_one();
  EXPECT_EQ(conn->sent[0].target, sa("5.6.7.8:4000"));

  // 300 datagrams arrive before anyone reads: 256 are kept, in order; a
  // long one is cut to the reader's buffer.
  for (int i = 0; i < 300; ++i) conn->deliver(Bytes(i == 0 ? 10 : 1, static_cast<std::uint8_t>(i)), sa("5.6.7.8:4000"));
  while (!conn->inbox.empty()) io_.run_one();
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(run(socket->recv(asio::buffer(buf))).value(), 4u);
  for (int i = 1; i < 256; ++i) {
    auto n = run(socket->recv(asio::buffer(buf)));
    ASSERT_TRUE(n);
    ASSERT_EQ(buf[0], i);
  }

  // A receive error closes the front's connection; then the socket reports
  // the endpoint closed.
  conn->fail_receives();
  auto closed = run(socket->recv(asio::buffer(buf)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(closed.error().message(), "udp endpoint closed");
  EXPECT_GE(conn->closes, 1);
}

TEST_F(FrontProxyDialerTest, DroppingTheDatagramSocketStopsThePumps) {
  auto [front, conn, socket] = open_datagram_over_front();
  ASSERT_TRUE(socket);
  io_.poll();
  EXPECT_EQ(conn.use_count(), 4);  // the test, the stub, both pumps
  socket.reset();
  io_.poll();
  EXPECT_EQ(conn.use_count(), 2);
}

}  // namespace
}  // namespace vesk::proxy
