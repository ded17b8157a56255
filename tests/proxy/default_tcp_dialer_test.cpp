/*
 * Runs the default dialer against real loopback sockets, over TCP and UDP, and checks both what
 * the peer sees and which options the kernel holds. Names are answered by a fake hook installed as
 * the global host resolver: a test fills its answers before dialling a name, and its call counter
 * tells whether a lookup took place. The listeners supply accepting and refusing addresses, and
 * their pending accepts show which candidates were contacted. In the UDP tests plain server
 * sockets receive what the dialer sends and reply to the source address they saw.
 */
#include "proxy/dialer/default_tcp_dialer.hpp"

#include <array>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/stream/tcp_stream.hpp"
#include "proxy/dialer/udp_datagram_socket.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolvers.hpp"
#include "support/loopback_listeners.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using common::IoErrorKind;
using common::SocketAddr;
using vesk::test::ip;
using vesk::test::ListenerKind;
using vesk::test::LoopbackListeners;

// The result of getsockopt is not checked; a failed call leaves the preset -1, which matches none
// of the fixed values the tests expect.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

class DefaultTcpDialerTest : public vesk::test::AsyncTest {
 protected:
  // The resolver is global state, so a hook left installed would go on answering lookups in the
  // next test.
  void TearDown() override { common::clear_host_resolver(); }

  std::shared_ptr<vesk::test::FakeHook> install_hook() {
    auto hook = std::make_shared<vesk::test::FakeHook>();
    common::set_host_resolver(hook);
    return hook;
  }

  DefaultTcpDialer dialer_;
  common::DialContext ctx_;
};

// A cast to a reference throws when the stream is of another type, so a wrong stream fails the
// test at this point.
common::TcpStream& as_tcp(const common::BoxedStream& s) { return dynamic_cast<common::TcpStream&>(*s); }

TEST_F(DefaultTcpDialerTest, LiteralHostsConnectWithoutAnyLookup) {
  auto hook = install_hook();
  LoopbackListeners v4({{"127.0.0.1", ListenerKind::Accepting}});
  LoopbackListeners v6({{"::1", ListenerKind::Accepting}});
  struct Case {
    std::string host;
    std::uint16_t port;
    const char* peer;
  };
  // The brackets of the URL form must be stripped before the address is parsed, otherwise "[::1]"
  // would go to the resolver and raise its call count.
  const Case cases[] = {{"127.0.0.1", v4.port(), "127.0.0.1"},
                        {"::1", v6.port(), "::1"},
                        {"[::1]", v6.port(), "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto s = run(dialer_.dial_host(ctx_, c.host, c.port, /*pass_through=*/false));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto& sock = as_tcp(*s).socket();
    EXPECT_EQ(sock.remote_endpoint().address().to_string(), c.peer);
    EXPECT_EQ(int_option(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  }
  EXPECT_EQ(hook->calls, 0);

  auto direct = run(dialer_.dial_addr(ctx_, SocketAddr{ip("127.0.0.1"), v4.port()}, false));
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(int_option(as_tcp(*direct).socket().native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  // One connection comes from the first row of the loop and one from dial_addr.
  EXPECT_EQ(v4.accept_pending("127.0.0.1"), 2);
}

// The candidates are tried strictly in the resolver's order: the first that
// accepts wins and later ones are never contacted.
TEST_F(DefaultTcpDialerTest, TriesAddressesInResolverOrder) {
  auto hook = install_hook();
  // The four addresses share one port, because the resolver's answers carry addresses alone and
  // the port comes from the dial.
  LoopbackListeners l({{"127.0.0.2", ListenerKind::Refusing},
                       {"127.0.0.3", ListenerKind::Refusing},
                       {"127.0.0.4", ListenerKind::Accepting},
                       {"127.0.0.5", ListenerKind::Accepting}});
  hook->answers["three.test"] = std::vector{ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4"), ip("127.0.0.5")};
  hook->answers["refused.test"] = std::vector{ip("127.0.0.2"), ip("127.0.0.3")};

  auto s = run(dialer_.dial_host(ctx_, "three.test", l.port(), false));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(as_tcp(*s).socket().remote_endpoint().address().to_string(), "127.0.0.4");
  EXPECT_EQ(l.accept_pending("127.0.0.4"), 1);
  EXPECT_EQ(l.accept_pending("127.0.0.5"), 0);

  auto refused = run(dialer_.dial_host(ctx_, "refused.test", l.port(), false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);
  // Two dials made two lookups, though six addresses were returned: the lookup belongs to the
  // dial, not to the candidate.
  EXPECT_EQ(hook->calls, 2);

  auto lookup_failed = run(dialer_.dial_host(ctx_, "unknown.test", l.port(), false));
  ASSERT_FALSE(lookup_failed.has_value());
  EXPECT_EQ(lookup_failed.error().message(), fmt::format("resolve: no address for unknown.test:{}", l.port()));
}

// Each candidate gets a socket of its own family on the unspecified address;
// the connection then sends only to the candidate that took it.
TEST_F(DefaultTcpDialerTest, UdpDialConnectsTheFirstCandidateAndIgnoresSendTargets) {
  auto hook = install_hook();
  asio::ip::udp::socket server4(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket server6(io_, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
  asio::ip::udp::socket other(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port4 = server4.local_endpoint().port();
  hook->answers["udp.test"] = std::vector{ip("127.0.0.1")};
  // A live bystander socket: a datagram that followed the send_to target would arrive there and
  // show up in the final check.
  const SocketAddr elsewhere{ip("127.0.0.1"), other.local_endpoint().port()};

  struct Case {
    const char* name;
    UdpTarget target;
    asio::ip::udp::socket* server;
    bool v6;
  };
  Case cases[] = {
      {"v4 address", SocketAddr{ip("127.0.0.1"), port4}, &server4, false},
      {"v6 address", SocketAddr{ip("::1"), server6.local_endpoint().port()}, &server6, true},
      {"name", HostPort{"udp.test", port4}, &server4, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = run(dialer_.dial_udp_to(ctx_, c.target, false));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto local = (*conn)->local_addr();
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->ip.is_v6(), c.v6);

    auto sent = run((*conn)->send_to(asio::buffer("hello", 5), elsewhere));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, 5u);
    std::array<char, 16> buf{};
    asio::ip::udp::endpoint from;
    // This read blocks until a datagram arrives, so getting past it already shows that the send
    // went to the dialled server and not to the address given to send_to.
    ASSERT_EQ(c.server->receive_from(asio::buffer(buf), from), 5u);
    EXPECT_EQ(from.port(), local->port);

    c.server->send_to(asio::buffer("back", 4), from);
    auto got = run((*conn)->recv_from(asio::buffer(buf)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->len, 4u);
    EXPECT_EQ(got->source, *static_cast<UdpPacketConn&>(**conn).peer());
  }
  EXPECT_EQ(other.available(), 0u);
  // The two literal targets need no lookup, so the name accounts for the single call. This is
  // checked before the dial to none.test below, which goes to the resolver as well.
  EXPECT_EQ(hook->calls, 1);

  // A name without addresses fails in the resolution step.
  auto none = run(dialer_.dial_udp_to(ctx_, HostPort{"none.test", 53}, false));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(none.error().message(), "resolve: no address for none.test:53");
}

TEST_F(DefaultTcpDialerTest, DatagramSocketExchangesAndTunes) {
  asio::ip::udp::socket server(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto sock = run(dialer_.connect_datagram(ctx_, SocketAddr{ip("127.0.0.1"), server.local_endpoint().port()}));
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  ASSERT_TRUE(run((*sock)->send(asio::buffer("ping", 4))).has_value());
  std::array<char, 16> buf{};
  asio::ip::udp::endpoint from;
  ASSERT_EQ(server.receive_from(asio::buffer(buf), from), 4u);
  server.send_to(asio::buffer("pong!", 5), from);
  auto got = run((*sock)->recv(asio::buffer(buf)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buf.data(), *got), "pong!");

  const int fd = static_cast<UdpDatagramSocket&>(**sock).socket().native_handle();
  // Reads straight from the kernel in a fixed order: receive buffer, send buffer, TOS. The checks
  // below index the array by that order.
  auto options = [fd] {
    return std::array{int_option(fd, SOL_SOCKET, SO_RCVBUF), int_option(fd, SOL_SOCKET, SO_SNDBUF),
                      int_option(fd, IPPROTO_IP, IP_TOS)};
  };
  const auto before = options();
  (*sock)->tune(0, 0);
  // Zero means "leave alone" for both arguments; it does not write a zero.
  EXPECT_EQ(options(), before);

  struct Case {
    std::uint32_t dscp;
    int tos;
  };
  // DSCP fills the upper six bits of the TOS byte, hence the shift by two, and larger values keep
  // their low six bits: 74 becomes 10 and gives 40. 64 also reduces to 0, but as the argument is
  // not zero it is still applied and takes the TOS from 40 back to 0.
  for (auto c : {Case{46, 46 << 2}, Case{64 + 10, 10 << 2}, Case{64, 0}}) {
    SCOPED_TRACE(c.dscp);
    (*sock)->tune(0, c.dscp);
    EXPECT_EQ(options()[2], c.tos);
  }
  (*sock)->tune(64 * 1024, 0);
  // The kernel doubles what it is given, for its own bookkeeping.
  EXPECT_EQ(options()[0], 2 * 64 * 1024);
  // One size argument sets both directions, so the send buffer reads 131072 as well.
  EXPECT_EQ(options()[1], 2 * 64 * 1024);
}

}  // namespace
}  // namespace vesk::proxy
