/*
 * Exercises the built-in outbounds: the fixed properties they share, the refusing kinds, the
 * delayed refusal and direct connections over TCP and UDP. Coroutines are run to completion from
 * ordinary test code, while a fake resolver, a recording dialer, a hand-released sleep and
 * loopback listeners stand in for the outside world. The direct tests follow a destination from
 * metadata through an optional lookup to attempts on one address after another, and check which
 * address, peer or error comes out. Connection limits use real time, but the one-minute refusal
 * does not.
 */
#include <array>
#include <chrono>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/stream/tcp_stream.hpp"
#include "proxy/builtin/builtins.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "proxy/builtin/reject_adapter.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"
#include "outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolvers.hpp"
#include "support/loopback_listeners.hpp"
#include "support/netns.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::AdapterType;
using common::IoErrorKind;
using common::Metadata;
using common::ProxyErrorKind;
using common::SocketAddr;
using vesk::test::ip;
using vesk::test::ListenerKind;
using vesk::test::LoopbackListeners;

// Stores the host as plain text, even when it is an address literal, and leaves destinationIP
// unset; that makes the adapter recognise the literal itself.
Metadata to_host(std::string host, std::uint16_t port) {
  Metadata m;
  m.host = common::ShortText(host);
  m.destinationPort = port;
  return m;
}

// Sets the IP on top of to_host, so a case can carry both an IP and a name and show which one is
// used.
Metadata to_ip(const char* addr, std::uint16_t port, std::string host = {}) {
  Metadata m = to_host(std::move(host), port);
  m.destinationIP = ip(addr);
  return m;
}

// A stream that reports its own destruction.
class WatchedStream final : public common::ProxyStream {
 public:
  // Keeps a reference to the caller's flag and writes to it on destruction, so the flag must be
  // declared before the stream's owner and outlive it.
  explicit WatchedStream(bool& gone) : gone_(gone) {}
  ~WatchedStream() override { gone_ = true; }
  // Returns zero bytes at once, which means end of stream.
  asio::awaitable<std::size_t> read(asio::mutable_buffer) override { co_return 0; }
  asio::awaitable<std::size_t> write(asio::const_buffer b) override { co_return b.size(); }
  asio::awaitable<void> flush() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  bool& gone_;
};

class BuiltinAdaptersTest : public vesk::test::AsyncTest {
 protected:
  // Passed to the dials and relay calls of these tests. As a fixture member it outlives the
  // coroutines that a test body starts.
  common::DialContext ctx_;
};

TEST_F(BuiltinAdaptersTest, FixedAnswersOfEveryBuiltin) {
  struct Case {
    const char* name;
    AdapterType type;
  };
  // The order matters: the list is compared with the built-ins index by index.
  const Case expected[] = {{"DIRECT", AdapterType::Direct},    {"REJECT", AdapterType::Reject},
                           {"REJECT-DROP", AdapterType::RejectDrop}, {"COMPATIBLE", AdapterType::Compatible},
                           {"PASS", AdapterType::Pass},        {"PASS-RULE", AdapterType::PassRule}};
  auto builtins = make_builtin_outbounds(DirectOptions{});
  // Fatal on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(builtins.size(), std::size(expected));
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    auto& p = *builtins[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(p.name(), expected[i].name);
    EXPECT_EQ(p.adapter_type(), expected[i].type);
    EXPECT_EQ(p.addr(), "");
    EXPECT_TRUE(p.support_udp({}));
    EXPECT_EQ(p.unwrap(Metadata{}, true), nullptr);
    EXPECT_TRUE(p.alive());
    EXPECT_EQ(p.health().history_limit(), 10u);
    EXPECT_EQ(p.as_group(), nullptr);
  }
  // The name does not follow the key a configuration entry registers it under.
  DirectAdapter home(AdapterType::Direct, DirectOptions{.mark = 7});
  EXPECT_EQ(home.name(), "DIRECT");
  EXPECT_EQ(home.mark(), 7u);
}

TEST_F(BuiltinAdaptersTest, RejectKindsRefuseWithoutFailingTheCaller) {
  // REJECT-DROP is left out because its TCP dial waits before it completes; it has a test of its
  // own.
  for (AdapterType kind : {AdapterType::Reject, AdapterType::Pass, AdapterType::PassRule}) {
    RejectAdapter reject(kind);
    SCOPED_TRACE(reject.name());
    // The dial itself succeeds. The refusal shows only in the stream, which is at its end from the
    // first read and swallows what is written.
    auto stream = run(reject.dial_tcp(Metadata{}, ctx_));
    ASSERT_TRUE(stream.has_value());
    auto& s = **stream;
    std::array<char, 8> buf{};
    EXPECT_EQ(run(s.read(asio::buffer(buf))), 0u);
    // The explicit length leaves out the terminating zero of the literal, so 6 is the whole text.
    EXPECT_EQ(run(s.write(asio::buffer("abcdef", 6))), 6u);
    // The first buffer is empty and must be skipped. The write then takes the next one alone and
    // reports 3, not 0 and not the total of 5.
    const std::array bufs{asio::const_buffer(), asio::const_buffer("xyz", 3), asio::const_buffer("12", 2)};
    EXPECT_EQ(run(s.write_vectored(bufs)), 3u);
    EXPECT_FALSE(s.is_write_vectored());
    run(s.flush());
    run(s.shutdown());
    EXPECT_EQ(run(s.read(asio::buffer(buf))), 0u);
    EXPECT_TRUE(s.held_bytes().empty());

    auto conn = run(reject.dial_udp(Metadata{}, ctx_));
    ASSERT_TRUE(conn.has_value());
    // Sending reports the full size although the datagram goes nowhere; the refusal appears on
    // receiving and on asking for the local address.
    auto sent = run((*conn)->send_to(asio::buffer("datagram", 8), SocketAddr{ip("127.0.0.1"), 9}));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, 8u);
    auto got = run((*conn)->recv_from(asio::buffer(buf)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "Proxy error: rejected");
    ASSERT_FALSE((*conn)->local_addr().has_value());
    EXPECT_EQ((*conn)->local_addr().error().to_string(), "Proxy error: rejected");
    EXPECT_TRUE((*conn)->close().has_value());

    // connect_over takes ownership of the stream, so a refusal must also destroy it. The flag is
    // read once the call has finished.
    bool gone = false;
    auto over = run(reject.connect_over(std::make_unique<WatchedStream>(gone), Metadata{}, ctx_));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ProxyErrorKind::Proxy);
    EXPECT_EQ(over.error().to_string(), "Proxy error: rejected");
    EXPECT_TRUE(gone);
  }
}

// REJECT-DROP on a fake clock: each sleep waits until the test releases it.
class FakeSleep {
 public:
  // The returned function refers to this object, so the clock must outlive the adapter and its
  // pending dials. The function object must stay alive too while a sleep is pending, because a
  // coroutine lambda reaches its captures through it.
  RejectAdapter::Sleep sleep() {
    return [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      // Recorded before the wait, so a test can see the requested time while the dial is still
      // suspended.
      requested.push_back(d);
      // Lives in the coroutine frame, so the count drops when the sleep ends normally and also
      // when it is cancelled and unwound.
      Pending pending(live);
      co_await wake.notified();
    };
  }
  std::vector<std::chrono::steady_clock::duration> requested;
  common::Notify wake;
  int live = 0;  // sleeps in progress

 private:
  // Counts itself in on construction and out on destruction; it holds a reference, so the counter
  // has to outlive it.
  struct Pending {
    explicit Pending(int& n) : n_(n) { ++n_; }
    ~Pending() { --n_; }
    int& n_;
  };
};

TEST_F(BuiltinAdaptersTest, RejectDropWaitsAMinuteAndCanBeAbandoned) {
  FakeSleep clock;
  // The clock is declared first and so is destroyed after the adapter that calls it.
  RejectAdapter drop(AdapterType::RejectDrop, clock.sleep());
  EXPECT_EQ(drop.name(), "REJECT-DROP");

  // Completes only once the minute has passed.
  auto task = common::spawn(io_.get_executor(), drop.dial_tcp(Metadata{}, ctx_));
  // An io_context that has run out of work stays stopped, and poll() would then return without
  // running anything. After restart(), poll() runs what is ready and does not block, which brings
  // the dial as far as its sleep.
  io_.restart();
  io_.poll();
  ASSERT_EQ(clock.requested, std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(60)});
  EXPECT_EQ(clock.live, 1);
  clock.wake.notify_one();
  // Two results are nested: the outer one says whether the task ran to its end, the inner one
  // whether the dial gave a stream.
  auto done = run(task.join());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(run((**done)->read(asio::mutable_buffer())), 0u);

  // Abandoned while waiting: the caller sees no stream, nothing is left waiting.
  auto abandoned = common::spawn(io_.get_executor(), drop.dial_tcp(Metadata{}, ctx_));
  // The run() above may have left the context stopped, so it is restarted before the second dial
  // is polled.
  io_.restart();
  io_.poll();
  EXPECT_EQ(clock.live, 1);
  abandoned.abort();
  // Joining drives the context until the aborted task has ended; the count of live sleeps is
  // checked after that, once its frame has unwound.
  auto joined = run(abandoned.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(clock.live, 0);

  // UDP and relay hops are refused at once, as for REJECT.
  EXPECT_TRUE(run(drop.dial_udp(Metadata{}, ctx_)).has_value());
  // One sleep for each of the two TCP dials; the UDP dial added none.
  EXPECT_EQ(clock.requested.size(), 2u);
}

TEST_F(BuiltinAdaptersTest, DirectResolvesLiteralsWithoutTheResolver) {
  auto lookup = std::make_shared<vesk::test::FakeLookup>();
  lookup->answers["named.test"] = std::vector{ip("127.0.0.1")};
  // The text "upstream slow" does not appear in the expected message, which names the host that
  // failed to resolve.
  lookup->answers["broken.test"] = std::unexpected(common::IoError(IoErrorKind::TimedOut, "upstream slow"));
  // The adapter shares the resolver with the test, so the call count and the answers can still be
  // reached from here.
  DirectAdapter direct(AdapterType::Direct, DirectOptions{.resolver = lookup});
  LoopbackListeners v4({{"127.0.0.1", ListenerKind::Accepting}});
  LoopbackListeners v6({{"::1", ListenerKind::Accepting}});

  struct Case {
    const char* name;
    Metadata m;
    int lookups;
    const char* peer;   // connected peer on success
    const char* error;  // display text on failure
  };
  // The lookups column separates the ways to a destination: an IP or a literal host must cost
  // none, a name exactly one. For empty.test no answer is registered, and it must end as "no
  // address", apart from a failed lookup.
  const Case cases[] = {
      {"destination IP wins over the host", to_ip("127.0.0.1", v4.port(), "named.test"), 0, "127.0.0.1", nullptr},
      {"IPv4 literal host", to_host("127.0.0.1", v4.port()), 0, "127.0.0.1", nullptr},
      {"bracketed IPv6 literal host", to_host("[::1]", v6.port()), 0, "::1", nullptr},
      {"named host", to_host("named.test", v4.port()), 1, "127.0.0.1", nullptr},
      {"no destination", to_host("", 80), 0, nullptr, "Proxy error: direct: metadata has no destination"},
      {"lookup error", to_host("broken.test", 80), 1, nullptr, "DNS error: direct: failed to resolve broken.test"},
      {"no address", to_host("empty.test", 80), 1, nullptr, "DNS error: direct: no address for empty.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolver is shared by all cases, so its count starts from zero for each.
    lookup->calls = 0;
    auto s = run(direct.dial_tcp(c.m, ctx_));
    EXPECT_EQ(lookup->calls, c.lookups);
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    // The stream is the TCP socket itself.
    auto* tcp = dynamic_cast<common::TcpStream*>(s->get());
    // A wrapper around the socket would fail this cast, and the peer could not be read below.
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->socket().remote_endpoint().address().to_string(), c.peer);
    EXPECT_TRUE((*s)->held_bytes().empty());
  }

  bool gone = false;
  auto given = std::make_unique<WatchedStream>(gone);
  // Kept only to compare identity after ownership has moved into the call.
  auto* raw = given.get();
  auto over = run(direct.connect_over(std::move(given), Metadata{}, ctx_));
  ASSERT_TRUE(over.has_value());
  // The very stream that was handed in comes back, still alive, with nothing wrapped around it.
  EXPECT_EQ(over->get(), raw);
  EXPECT_FALSE(gone);
}

// DIRECT opens its connections through its dialer like every other outbound,
// one resolved address after another, never as a pass-through.
TEST_F(BuiltinAdaptersTest, DirectDialsEachAddressThroughItsDialer) {
  auto lookup = std::make_shared<vesk::test::FakeLookup>();
  lookup->answers["two.test"] = std::vector{ip("127.0.0.7"), ip("::1")};
  auto dialer = std::make_shared<proxy::test::PipeDialer>();
  DirectAdapter direct(AdapterType::Direct, DirectOptions{.resolver = lookup, .dialer = dialer});

  // The first address connects, so the second is not tried and one dial is recorded.
  auto s = run(direct.dial_tcp(to_host("two.test", 443), ctx_));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  ASSERT_EQ(dialer->dials.size(), 1u);
  EXPECT_EQ(dialer->dials[0].host, "127.0.0.7");
  EXPECT_EQ(dialer->dials[0].port, 443);
  EXPECT_FALSE(dialer->dials[0].pass_through);
  // Bytes written to the returned stream must come out at the server end of the dialer's pipe,
  // which proves that the stream is the one the dialer made.
  run(common::write_all(**s, asio::buffer("hi", 2)));
  EXPECT_EQ(proxy::test::text_of(run(vesk::test::read_exact(*dialer->servers[0], 2))), "hi");

  dialer->fail = common::IoError(IoErrorKind::ConnectionRefused, "refused");
  auto refused = run(direct.dial_tcp(to_host("two.test", 443), ctx_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().io_error().kind(), IoErrorKind::ConnectionRefused);
  // The count includes the earlier success: 1 dial before, then 2 failed ones. Index 2 is
  // therefore the second address of the failed round.
  EXPECT_EQ(dialer->dials.size(), 3u);
  EXPECT_EQ(dialer->dials[2].host, "::1");
}

// Each attempt is bounded by the connect time-out and a time-out moves on to
// the next address; the error kept follows prefer_proxy_error.
TEST_F(BuiltinAdaptersTest, DirectConnectTimeoutMovesToTheNextAddress) {
  // All addresses are used with one port, so a single destination port fits each address of a
  // lookup answer. The parked ones must leave a connect unanswered for longer than the limit.
  LoopbackListeners l({{"127.0.0.2", ListenerKind::Parked},
                       {"127.0.0.3", ListenerKind::Parked},
                       {"127.0.0.4", ListenerKind::Accepting},
                       {"127.0.0.5", ListenerKind::Refusing}});
  auto lookup = std::make_shared<vesk::test::FakeLookup>();
  lookup->answers["third.test"] = std::vector{ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")};
  lookup->answers["parked.test"] = std::vector{ip("127.0.0.2"), ip("127.0.0.3")};
  lookup->answers["refused-then-parked.test"] = std::vector{ip("127.0.0.5"), ip("127.0.0.2")};
  const auto limit = std::chrono::milliseconds(150);
  DirectAdapter direct(AdapterType::Direct, DirectOptions{.connect_timeout = limit, .resolver = lookup});

  const auto start = std::chrono::steady_clock::now();
  auto third = run(direct.dial_tcp(to_host("third.test", l.port()), ctx_));
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  // Two parked addresses come first and each uses up its 150 ms, so at least 300 ms pass before
  // the third connects. There is no upper bound, because a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * limit);
  EXPECT_EQ(l.accept_pending("127.0.0.4"), 1);

  auto parked = run(direct.dial_tcp(to_host("parked.test", l.port()), ctx_));
  ASSERT_FALSE(parked.has_value());
  ASSERT_EQ(parked.error().kind(), ProxyErrorKind::Io);
  EXPECT_EQ(parked.error().io_error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(parked.error().to_string(),
            fmt::format("IO error: direct: connect to 127.0.0.3:{} timed out after 150ms", l.port()));

  // A refusal seen first outlives the later time-out.
  auto refused = run(direct.dial_tcp(to_host("refused-then-parked.test", l.port()), ctx_));
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), ProxyErrorKind::Io);
  EXPECT_EQ(refused.error().io_error().kind(), IoErrorKind::ConnectionRefused);
}

TEST_F(BuiltinAdaptersTest, DirectUdpConnectsNamesAndLeavesAddressesOpen) {
  // Only lo is up here, so 10.0.0.0/8 has no route.
  vesk::test::ThreadNetns ns;
  ASSERT_EQ(vesk::test::run_command({"ip", "link", "set", "lo", "up"}), 0);
  // A context for this test alone. It is declared before the sockets, which must be destroyed
  // before the context they belong to.
  asio::io_context io;
  auto run_here = [&io](auto aw) { return vesk::test::run_awaitable(io, std::move(aw)); };
  // Port 0 lets the kernel choose a free port, which is read back for the addresses below.
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr addr_a{ip("127.0.0.1"), a.local_endpoint().port()};
  const SocketAddr addr_b{ip("127.0.0.1"), b.local_endpoint().port()};
  auto lookup = std::make_shared<vesk::test::FakeLookup>();
  lookup->answers["flow.test"] = std::vector{ip("10.1.1.1"), ip("127.0.0.1"), ip("127.0.0.9")};
  DirectAdapter direct(AdapterType::Direct, DirectOptions{.resolver = lookup});
  std::array<char, 16> buf{};
  asio::ip::udp::endpoint from;

  // A name: connected to the first address that takes the socket; every
  // datagram goes there whatever send_to names.
  Metadata flow = to_host("flow.test", addr_a.port);
  flow.network = common::Network::Udp;
  auto named = run_here(direct.dial_udp(flow, ctx_));
  ASSERT_TRUE(named.has_value()) << named.error().to_string();
  EXPECT_EQ(static_cast<UdpPacketConn&>(**named).peer(), addr_a);
  // Names b as the target, yet the datagram must arrive at a, the connected peer.
  ASSERT_TRUE(run_here((*named)->send_to(asio::buffer("one", 3), addr_b)).has_value());
  ASSERT_EQ(a.receive_from(asio::buffer(buf), from), 3u);
  // Checked after a has received the datagram, so an empty queue at b is not merely a matter of
  // timing.
  EXPECT_EQ(b.available(), 0u);

  // An address: unconnected, each datagram to its own target, replies from
  // anywhere reported with their sender.
  struct Case {
    const char* name;
    Metadata m;
  };
  const Case cases[] = {{"destination IP", to_ip("127.0.0.1", addr_a.port)},
                        {"literal host", to_host("127.0.0.1", addr_a.port)},
                        {"nothing known", to_host("", 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lookup->calls = 0;
    auto open = run_here(direct.dial_udp(c.m, ctx_));
    ASSERT_TRUE(open.has_value()) << open.error().to_string();
    // No peer means that the socket is unconnected; the wildcard local address below fits that.
    EXPECT_EQ(static_cast<UdpPacketConn&>(**open).peer(), std::nullopt);
    EXPECT_EQ(lookup->calls, 0);
    auto local = (*open)->local_addr();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->ip, ip("0.0.0.0"));
    // Both servers are reached through the same socket, which a connected one could not do.
    for (auto* server : {&a, &b}) {
      const SocketAddr target{ip("127.0.0.1"), server->local_endpoint().port()};
      ASSERT_TRUE(run_here((*open)->send_to(asio::buffer("two", 3), target)).has_value());
      ASSERT_EQ(server->receive_from(asio::buffer(buf), from), 3u);
      // The reply goes to the sender address that receive_from has just stored, so each round must
      // receive before it answers.
      server->send_to(asio::buffer("back", 4), from);
      auto got = run_here((*open)->recv_from(asio::buffer(buf)));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->source, target);
    }
  }

  // Nothing reachable: the error of the attempts.
  lookup->answers["unroutable.test"] = std::vector{ip("10.1.1.1")};
  Metadata lost = to_host("unroutable.test", 53);
  auto none = run_here(direct.dial_udp(lost, ctx_));
  ASSERT_FALSE(none.has_value());
  ASSERT_EQ(none.error().kind(), ProxyErrorKind::Io);
  // With a single address that has no route, the routing error itself must come through and not a
  // general lookup or proxy error.
  EXPECT_EQ(none.error().io_error().kind(), IoErrorKind::NetworkUnreachable);
}

}  // namespace
}  // namespace vesk::proxy
