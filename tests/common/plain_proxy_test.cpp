/*
 * Wraps a fake adapter in a PlainProxy and checks that questions, dials and resets reach the
 * adapter, while group queries answer none. A dial creates a pipe: one end goes back through the
 * proxy as a tunnel stream and the other stays with the adapter, so bytes written to the stream
 * can be read there. Further tests cover the DialContext guards, which must undo their changes in
 * every kind of exit tried here, and run the shared stream contract on the forwarding tunnel
 * stream.
 */
#include "common/outbound/plain_proxy.hpp"

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {
namespace asio = boost::asio;

// A plain outbound whose dials hand out one end of a test pipe.
class FakeAdapter final : public OutboundAdapter {
 public:
  std::string_view name() const override { return "node-a"; }
  AdapterType adapter_type() const override { return AdapterType::Socks5; }
  std::string addr() const override { return "[2001:db8::1]:1080"; }
  bool support_udp(const common::DialContext&) const override { return true; }
  asio::awaitable<std::expected<BoxedTunnelStream, ProxyError>> dial_tcp(
      const Metadata& m, DialContext& ctx) override {
    seen_port = m.destinationPort;
    // Copied during the dial, since the hop count falls again once the caller's guard ends.
    seen_hops = ctx.front_proxy_hops();
    auto p = test::make_pipe(co_await asio::this_coro::executor);
    // Keeping the far end here holds the pipe open after the dial returns; a second dial would
    // replace it.
    peer = std::move(p.b);
    co_return std::make_unique<ForwardingTunnelStream>(std::move(p.a));
  }
  asio::awaitable<std::expected<ProxyPacketConnPtr, ProxyError>> dial_udp(const Metadata&,
                                                                          DialContext&) override {
    // Fails even though support_udp() answers true, so a test can see the dial's own error come
    // through.
    co_return std::unexpected(ProxyError::udp_not_supported());
  }
  asio::awaitable<std::expected<BoxedStream, ProxyError>> connect_over(BoxedStream s,
                                                                       const Metadata&,
                                                                       DialContext&) override {
    // Hands the given stream back as it is, with no handshake on top.
    co_return std::move(s);
  }
  OutboundProxyPtr unwrap(const Metadata&, bool) override { return nullptr; }
  void reset() override { ++resets; }
  HealthState& health() override { return health_; }

  std::uint16_t seen_port = 0;
  std::uint32_t seen_hops = 0;
  int resets = 0;
  BoxedStream peer;

 private:
  HealthState health_;
};

class PlainProxyTest : public test::AsyncTest {
 protected:
  PlainProxyTest() {
    auto a = std::make_unique<FakeAdapter>();
    // The raw pointer is taken before ownership moves into the proxy. It is borrowed, so it may be
    // used only while proxy_ is alive.
    adapter_ = a.get();
    proxy_ = std::make_shared<PlainProxy>(std::move(a));
  }
  FakeAdapter* adapter_;
  std::shared_ptr<PlainProxy> proxy_;
};

TEST_F(PlainProxyTest, AnswersOfAnOutboundWithoutMembers) {
  // Calls go through the base interface, as a caller holding a general outbound would make them.
  OutboundProxy& p = *proxy_;
  EXPECT_EQ(p.name(), "node-a");
  EXPECT_EQ(p.adapter_type(), AdapterType::Socks5);
  EXPECT_EQ(p.addr(), "[2001:db8::1]:1080");
  EXPECT_TRUE(p.support_udp({}));
  // Never probed: alive, no delay, empty history.
  EXPECT_TRUE(p.alive());
  EXPECT_EQ(p.last_delay(), 0);
  EXPECT_TRUE(p.delay_history().empty());
  // No group view: members, pick and test settings are none, not empty.
  EXPECT_EQ(p.as_group(), nullptr);
  EXPECT_EQ(p.unwrap(default_metadata(), /*touch=*/false), nullptr);
  p.reset();
  EXPECT_EQ(adapter_->resets, 1);
}

TEST_F(PlainProxyTest, UrlVariantsIgnoreTheUrl) {
  OutboundProxy& p = *proxy_;
  const char* urls[] = {"", "https://example.test/generate_204", "not a url"};
  // A delay of 0 records a failed probe: the proxy is no longer alive after it, and 45 brings it
  // back.
  for (const std::uint16_t d : {120, 0, 45}) {
    p.health().record_delay(d);
    for (const char* url : urls) {
      SCOPED_TRACE(url);
      EXPECT_EQ(p.alive_for_url(url), p.alive());
      EXPECT_EQ(p.last_delay_for_url(url), p.last_delay());
    }
    EXPECT_EQ(p.last_delay(), d);
    EXPECT_EQ(p.alive(), d != 0);
  }
  // The failed probe stays in the history, which runs from oldest to newest: 120, 0, 45.
  const auto history = p.delay_history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.front().delay, 120);
  EXPECT_EQ(history.back().delay, 45);
}

TEST_F(PlainProxyTest, DialsGoToTheAdapter) {
  auto m = default_metadata();
  m.destinationPort = 443;
  DialContext ctx;
  // The guard must be kept in a variable: dropped at once, it would set the count back to 0 before
  // the dial.
  auto hop = ctx.enter_front_proxy_hop();
  auto stream = run(proxy_->dial_tcp(m, ctx));
  ASSERT_TRUE(stream);
  EXPECT_EQ(adapter_->seen_port, 443);
  EXPECT_EQ(adapter_->seen_hops, 1u);
  EXPECT_TRUE((*stream)->held_bytes().empty());
  // The dialled stream is a BoxedStream as it is.
  BoxedStream boxed = std::move(*stream);
  // These bytes go in at the dialled end and come out at the end the adapter kept, which proves
  // the two are connected.
  run(test::write_all(*boxed, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(run(test::read_exact(*adapter_->peer, 3)), (std::vector<std::uint8_t>{1, 2, 3}));

  const auto udp = run(proxy_->dial_udp(m, ctx));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().kind(), ProxyErrorKind::UdpNotSupported);
}

TEST(DialContextTest, GuardsRestoreOnScopeExit) {
  DialContext ctx;
  const auto t1 = DialContext::Clock::now() + std::chrono::seconds(5);
  // Three seconds from now against five for t1, so the inner scope tightens the deadline.
  const auto t2 = t1 - std::chrono::seconds(2);
  EXPECT_EQ(ctx.current_dial_deadline(), std::nullopt);
  {
    auto d = ctx.enter_dial_scope(t1);
    auto h = ctx.enter_front_proxy_hop();
    EXPECT_EQ(ctx.current_dial_deadline(), t1);
    EXPECT_EQ(ctx.front_proxy_hops(), 1u);
    {
      // These three guards end before the outer ones, so the outer values must come back rather
      // than the empty defaults.
      auto d2 = ctx.enter_dial_scope(t2);
      auto h2 = ctx.enter_front_proxy_hop();
      auto r = ctx.enter_host_resolver();
      EXPECT_EQ(ctx.current_dial_deadline(), t2);
      EXPECT_EQ(ctx.front_proxy_hops(), 2u);
      EXPECT_TRUE(ctx.in_host_resolver());
    }
    EXPECT_EQ(ctx.current_dial_deadline(), t1);
    EXPECT_EQ(ctx.front_proxy_hops(), 1u);
    EXPECT_FALSE(ctx.in_host_resolver());
  }
  EXPECT_EQ(ctx.current_dial_deadline(), std::nullopt);
  EXPECT_EQ(ctx.front_proxy_hops(), 0u);
}

class DialContextAsyncTest : public test::AsyncTest {};

TEST_F(DialContextAsyncTest, GuardsRestoreWhenADialThrowsAndForksAreIndependent) {
  DialContext ctx;
  // The lambda captures nothing and takes the context as a parameter, because captures live in the
  // lambda object and not in the coroutine's frame.
  auto failing = [](DialContext& c) -> asio::awaitable<void> {
    auto h = c.enter_front_proxy_hop();
    auto r = c.enter_host_resolver();
    // Suspends once, so the throw happens after a resume and the guards are undone from the
    // coroutine's frame, not during a plain call.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw IoError(IoErrorKind::TimedOut);
  };
  EXPECT_THROW(run(failing(ctx)), IoError);
  EXPECT_EQ(ctx.front_proxy_hops(), 0u);
  EXPECT_FALSE(ctx.in_host_resolver());

  auto h = ctx.enter_front_proxy_hop();
  // The fork starts with the parent's count of 1 and then goes its own way: the child's hop makes
  // it 2 and leaves the parent at 1.
  DialContext child = ctx.fork();
  auto h2 = child.enter_front_proxy_hop();
  EXPECT_EQ(child.front_proxy_hops(), 2u);
  EXPECT_EQ(ctx.front_proxy_hops(), 1u);
}

// A TunnelStream made of a plain stream keeps the stream contract.
struct ForwardingFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    // The wrapped end is the stream under test, and the plain end plays the peer.
    auto p = test::make_pipe(ex);
    co_return test::StreamUnderTest{std::make_unique<ForwardingTunnelStream>(std::move(p.a)),
                                    std::move(p.b),
                                    {}};
  }
};

}  // namespace
}  // namespace vesk::common

namespace vesk::test {
// The instantiation is placed in the namespace of the StreamContract suite, so the factory is
// named through common.
INSTANTIATE_TYPED_TEST_SUITE_P(ForwardingTunnel, StreamContract,
                               ::testing::Types<common::ForwardingFactory>);
}  // namespace vesk::test
