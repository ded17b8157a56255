// DIRECT and the default dialer against real peers: nginx for TCP over IPv4,
// IPv6 and the system resolver, socat echoing UDP for connected and
// unconnected packet connections, and both across a veth link under an
// interface binding. The loopback peers run in a namespace of their own so
// that fixed ports are free.
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "common/outbound_iface.hpp"
#include "common/stream/tcp_stream.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/dialer/udp_datagram_socket.hpp"
#include "proxy/dialer/udp_packet_conn.hpp"
#include "support/async_test.hpp"
#include "support/fake_resolvers.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::AdapterType;
using common::Metadata;
using common::SocketAddr;
using test::ip;

// An upper bound for a peer that does not come up; the waits return as soon as the peer answers.
constexpr auto kPeerGuard = std::chrono::seconds(30);
// Pause between readiness probes (neither peer signals readiness).
constexpr auto kProbeInterval = std::chrono::milliseconds(10);
constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kEchoPort = 7000;

// Reads back the device a socket is bound to. An unbound socket gives an empty string, and a
// failed call gives "?", so an error cannot pass for "not bound". strnlen drops the terminating
// NUL that the kernel counts in len.
std::string pinned_device(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

// Leaves the network at its default; callers that want UDP set it afterwards.
Metadata tcp_to(const char* addr, std::uint16_t port) {
  Metadata m;
  m.destinationIP = ip(addr);
  m.destinationPort = port;
  return m;
}

// Sets a host and no address, so the adapter has to resolve the name itself.
Metadata named(const char* host, std::uint16_t port, common::Network network) {
  Metadata m;
  m.network = network;
  m.host = common::ShortText(std::string(host));
  m.destinationPort = port;
  return m;
}

// One HTTP/1.0 exchange over our own stream; the whole answer.
asio::awaitable<std::string> http_get(common::ProxyStream& s) {
  // HTTP/1.0 without keep-alive makes nginx close the connection after its answer. That close ends
  // the read loop below, so no length has to be parsed.
  const std::string request = "GET / HTTP/1.0\r\nHost: vesk\r\n\r\n";
  // A write may take just part of the buffer, so each round continues from what has been sent so
  // far.
  std::size_t sent = 0;
  while (sent < request.size()) sent += co_await s.write(asio::buffer(request.data() + sent, request.size() - sent));
  std::string answer;
  std::array<char, 4096> buf;
  while (std::size_t n = co_await s.read(asio::buffer(buf))) answer.append(buf.data(), n);
  co_return answer;
}

// Tries to connect until the peer accepts, or fails with the peer's output once the guard time has
// passed.
void wait_for_tcp(const std::string& addr, std::uint16_t port, const test::ChildProcess& peer) {
  asio::io_context io;
  const auto deadline = std::chrono::steady_clock::now() + kPeerGuard;
  for (;;) {
    // A new socket for each attempt, since one whose connect failed should not be used to connect
    // again.
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(addr), port}, ec);
    if (!ec) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "peer did not start: " << peer.output();
    std::this_thread::sleep_for(kProbeInterval);
  }
}

// Echo probes from a blocking socket until socat answers.
void wait_for_echo(const std::string& addr, const test::ChildProcess& peer) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  // The 100 ms receive time-out also paces the loop, which therefore needs no sleep of its own.
  timeval tv{0, 100'000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + kPeerGuard;
  for (;;) {
    // Sent again in every round, because a datagram that arrives before socat has bound its port
    // is lost. The socket is local to this function, so a late echo cannot turn up on a connection
    // under test.
    s.send_to(asio::buffer("probe", 5), {asio::ip::make_address(addr), kEchoPort});
    std::array<char, 16> buf;
    // Not Asio's receive: it would wait on after the receive time-out.
    if (::recv(s.native_handle(), buf.data(), buf.size(), 0) > 0) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "socat did not answer: " << peer.output();
  }
}

// One datagram out and its echo back; the echo's source.
SocketAddr echo(asio::io_context& io, common::ProxyPacketConn& conn, const std::string& text, SocketAddr target) {
  // The text must fit the 64-byte buffer below to come back whole.
  auto sent = test::run_awaitable(io, conn.send_to(asio::buffer(text), target));
  EXPECT_TRUE(sent.has_value());
  std::array<char, 64> buf{};
  auto got = test::run_awaitable(io, conn.recv_from(asio::buffer(buf)));
  EXPECT_TRUE(got.has_value());
  // A default address matches none of the expected peers, so the caller's comparison fails too
  // instead of reading an empty result.
  if (!got) return {};
  EXPECT_EQ(std::string(buf.data(), got->len), text);
  return got->source;
}

// Holds just what all three tests share. The namespaces are set up in each test, because the veth
// test needs two named ones instead of a private loopback.
class DirectInterop : public ::testing::Test {
 protected:
  test::TempDir tmp{"vesk-direct"};
  // A reference into tmp, so it has to be declared after it.
  const fs::path& dir = tmp.path();
  common::DialContext ctx;
};

TEST_F(DirectInterop, TcpToNginxOverBothFamiliesAndTheSystemResolver) {
  // Entered before nginx is started and before a socket is opened, since both belong to the
  // namespace of the thread that creates them.
  test::ThreadNetns ns;
  ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
  const std::string port = std::to_string(kHttpPort);
  test::write_nginx_conf(dir, "  server { listen 127.0.0.1:" + port + "; listen [::1]:" + port +
                                  "; location / { return 200 \"vesk-ok\"; } }");
  test::ChildProcess nginx(test::nginx_argv(dir));
  // The two listeners are awaited apart, so a failure to come up on one family is reported here
  // and not as a failed dial.
  wait_for_tcp("127.0.0.1", kHttpPort, nginx);
  wait_for_tcp("::1", kHttpPort, nginx);

  asio::io_context io;
  // No resolver is given in the options, which sends the "localhost" case to the system resolver.
  DirectAdapter direct(AdapterType::Direct, DirectOptions{});
  struct Case {
    const char* name;
    Metadata m;
  };
  const Case cases[] = {{"IPv4", tcp_to("127.0.0.1", kHttpPort)},
                        {"IPv6", tcp_to("::1", kHttpPort)},
                        {"localhost by the system resolver", named("localhost", kHttpPort, common::Network::Tcp)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::run_awaitable(io, direct.dial_tcp(c.m, ctx));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    const std::string answer = test::run_awaitable(io, http_get(**s));
    // nginx states its own version, 1.1, even in reply to an HTTP/1.0 request. The body comes last
    // and the connection is closed after it, so ends_with can check it.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with("vesk-ok")) << answer;
  }

  DefaultTcpDialer dialer;
  // dial_host takes the host as text, so this covers an address, a bracketed IPv6 literal and a
  // name.
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    auto s = test::run_awaitable(io, dialer.dial_host(ctx, host, kHttpPort, false));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(test::run_awaitable(io, http_get(**s)).ends_with("vesk-ok"));
  }
}

// Uses the source address of each echo to show where the datagram went, and the bogus target to
// show when the target given to send_to is ignored.
TEST_F(DirectInterop, UdpThroughSocatConnectedAndUnconnected) {
  test::ThreadNetns ns;
  ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
  // socat forks a child for every datagram, and cat in it returns the payload to the sender.
  test::ChildProcess socat({"socat", "UDP-RECVFROM:" + std::to_string(kEchoPort) + ",fork", "EXEC:cat"});
  wait_for_echo("127.0.0.1", socat);

  asio::io_context io;
  auto lookup = std::make_shared<test::FakeLookup>();
  // The name exists in this table alone, so a successful dial proves that the adapter used the
  // resolver from its options.
  lookup->answers["echo.test"] = std::vector{ip("127.0.0.1")};
  DirectAdapter direct(AdapterType::Direct, DirectOptions{.resolver = lookup});
  const SocketAddr peer{ip("127.0.0.1"), kEchoPort};
  // Nothing is started on this port. A connection that did use the target would get no echo, so an
  // answer proves that it was ignored.
  const SocketAddr nowhere{ip("127.0.0.1"), 9};

  // By name: connected, the target of send_to is not consulted.
  auto connected = test::run_awaitable(io, direct.dial_udp(named("echo.test", kEchoPort, common::Network::Udp), ctx));
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  EXPECT_EQ(echo(io, **connected, "to the name", nowhere), peer);

  // By address: unconnected, the datagram goes to its own target.
  Metadata by_ip = tcp_to("127.0.0.1", kEchoPort);
  // tcp_to left the network at its default, and dial_udp is to see a UDP request.
  by_ip.network = common::Network::Udp;
  auto open = test::run_awaitable(io, direct.dial_udp(by_ip, ctx));
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  EXPECT_EQ(echo(io, **open, "to the address", peer), peer);

  DefaultTcpDialer dialer;
  auto dialled = test::run_awaitable(io, dialer.dial_udp_to(ctx, peer, false));
  ASSERT_TRUE(dialled.has_value()) << dialled.error().message();
  // dial_udp_to fixes the peer when dialling, so here too the bogus target changes nothing.
  EXPECT_EQ(echo(io, **dialled, "through the dialer", nowhere), peer);
}

// Client namespace C and server namespace S joined by one veth link:
// c1 10.1.1.1/24 <-> s1 10.1.1.2/24. S runs nginx and the socat echo.
TEST_F(DirectInterop, InterfaceBindingAcrossVeth) {
  test::NamedNetns client("vkdc");
  test::NamedNetns server("vkds");
  // Creates the far end directly in the server's namespace, so it need not be moved there later.
  ASSERT_EQ(client.ip({"link", "add", "c1", "type", "veth", "peer", "name", "s1", "netns", server.name()}), 0);
  ASSERT_EQ(client.ip({"addr", "add", "10.1.1.1/24", "dev", "c1"}), 0);
  ASSERT_EQ(server.ip({"addr", "add", "10.1.1.2/24", "dev", "s1"}), 0);
  for (const auto* ns : {&client, &server}) {
    ASSERT_EQ(ns->ip({"link", "set", "lo", "up"}), 0);
    ASSERT_EQ(ns->ip({"link", "set", ns == &client ? "c1" : "s1", "up"}), 0);
  }
  test::write_nginx_conf(dir, "  server { listen 10.1.1.2:" + std::to_string(kHttpPort) +
                                  "; location / { return 200 \"vesk-ok\"; } }");
  test::ChildProcess nginx(server.exec_argv(test::nginx_argv(dir)));
  test::ChildProcess socat(
      server.exec_argv({"socat", "UDP-RECVFROM:" + std::to_string(kEchoPort) + ",fork", "EXEC:cat"}));

  // From here on the thread, and each socket it opens, is in the client namespace. The peers were
  // put in the server's through exec_argv.
  test::EnterNetns inside(client);
  wait_for_tcp("10.1.1.2", kHttpPort, nginx);
  wait_for_echo("10.1.1.2", socat);
  asio::io_context io;
  // It never accepts: the kernel completes the handshake into the backlog, which is enough for a
  // dial to succeed.
  asio::ip::tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Set after the readiness waits and before the first dial, and held to the end of the test, so
  // all connections below are made under the binding.
  auto guard = common::set_outbound_iface("c1");
  ASSERT_TRUE(guard.has_value()) << guard.error().message();

  DirectAdapter direct(AdapterType::Direct, DirectOptions{});
  DefaultTcpDialer dialer;
  // Casting to a reference throws if the dialled stream is of another class, so a wrapped stream
  // cannot yield a wrong descriptor unnoticed.
  auto socket_of = [](const common::BoxedTunnelStream& s) {
    return dynamic_cast<common::TcpStream&>(*s).socket().native_handle();
  };

  auto remote = test::run_awaitable(io, direct.dial_tcp(tcp_to("10.1.1.2", kHttpPort), ctx));
  ASSERT_TRUE(remote.has_value()) << remote.error().to_string();
  EXPECT_EQ(pinned_device(socket_of(*remote)), "c1");
  EXPECT_TRUE(test::run_awaitable(io, http_get(**remote)).ends_with("vesk-ok"));

  // Loopback destinations stay off the interface.
  auto loop = test::run_awaitable(io, direct.dial_tcp(tcp_to("127.0.0.1", local.local_endpoint().port()), ctx));
  ASSERT_TRUE(loop.has_value()) << loop.error().to_string();
  // Empty means read successfully and not bound; a failed read would give "?". Bound to c1, this
  // socket could not reach a listener on lo.
  EXPECT_EQ(pinned_device(socket_of(*loop)), "");

  auto by_dialer = test::run_awaitable(io, dialer.dial_addr(ctx, SocketAddr{ip("10.1.1.2"), kHttpPort}, false));
  ASSERT_TRUE(by_dialer.has_value()) << by_dialer.error().message();
  // The dialer applies the binding by itself, without the adapter around it.
  EXPECT_EQ(pinned_device(dynamic_cast<common::TcpStream&>(**by_dialer).socket().native_handle()), "c1");
  EXPECT_TRUE(test::run_awaitable(io, http_get(**by_dialer)).ends_with("vesk-ok"));

  const SocketAddr echo_peer{ip("10.1.1.2"), kEchoPort};
  Metadata udp = tcp_to("10.1.1.2", kEchoPort);
  udp.network = common::Network::Udp;
  auto open = test::run_awaitable(io, direct.dial_udp(udp, ctx));
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  // The socket of an unconnected packet connection must carry the binding as well, since its
  // destination is not known until a datagram is sent.
  EXPECT_EQ(pinned_device(static_cast<UdpPacketConn&>(**open).socket().native_handle()), "c1");
  EXPECT_EQ(echo(io, **open, "over the link", echo_peer), echo_peer);

  auto datagram = test::run_awaitable(io, dialer.connect_datagram(ctx, echo_peer));
  ASSERT_TRUE(datagram.has_value()) << datagram.error().message();
  EXPECT_EQ(pinned_device(static_cast<UdpDatagramSocket&>(**datagram).socket().native_handle()), "c1");
  // A connected datagram socket takes no target: send goes to echo_peer, and the three bytes come
  // back from there through recv.
  ASSERT_TRUE(test::run_awaitable(io, (*datagram)->send(asio::buffer("kcp", 3))).has_value());
  std::array<char, 8> buf{};
  auto got = test::run_awaitable(io, (*datagram)->recv(asio::buffer(buf)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buf.data(), *got), "kcp");
}

}  // namespace
}  // namespace vesk::proxy
