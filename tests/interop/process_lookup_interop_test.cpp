// Process lookup against real peers: socat and curl connect to listeners of
// this test inside a network namespace of its own, and the lookup must name
// each peer's executable and user.
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/process_lookup.hpp"
#include "support/netns.hpp"

namespace vesk::common {
namespace {

// How long a peer may take to show up before the test gives up (a hang guard).
constexpr int kPeerGuardMs = 30000;
constexpr std::uint32_t kNobody = 65534;

struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A socket bound to `ip`:0 (listening for TCP).
Socket bound(const IpAddr& ip, int type) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.is_v4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, ip.bytes().data(), 4);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.bytes().data(), 16);
    len = sizeof *a;
  }
  Socket s(socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(s.fd, 8), 0);
  }
  return s;
}

SocketAddr to_socket_addr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return {IpAddr::v4(b), ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &a->sin6_addr, 16);
  return {IpAddr::v6(b), ntohs(a->sin6_port)};
}

std::uint16_t port_of(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return to_socket_addr(ss).port;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPeerGuardMs) == 1;
}

// Accepts one connection; returns it with the peer's endpoint.
std::pair<Socket, SocketAddr> accept_peer(const Socket& listener) {
  EXPECT_TRUE(readable(listener.fd)) << "no peer connected";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  Socket conn(accept4(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
  return {std::move(conn), to_socket_addr(ss)};
}

std::string exe(const char* path) { return std::filesystem::canonical(path).string(); }

class ProcessLookupInterop : public ::testing::Test {
 protected:
  test::NamedNetns ns{"vkproc"};
  test::EnterNetns inside{ns};
};

TEST_F(ProcessLookupInterop, NamesTcpPeersAndTheirUser) {
  const IpAddr v4 = *parse_ip_addr("127.0.0.1");
  const IpAddr v6 = *parse_ip_addr("::1");
  Socket l4 = bound(v4, SOCK_STREAM);
  Socket l6 = bound(v6, SOCK_STREAM);
  const std::string p4 = std::to_string(port_of(l4));
  const std::string p6 = std::to_string(port_of(l6));

  struct Case {
    const char* name;
    const Socket* listener;
    std::vector<std::string> argv;
    std::string path;
    std::uint32_t uid;
  };
  const Case cases[] = {
      {"socat over IPv4", &l4, {"socat", "-u", "TCP4:127.0.0.1:" + p4, "/dev/null"}, exe("/usr/bin/socat"), 0},
      {"socat over IPv6", &l6, {"socat", "-u", "TCP6:[::1]:" + p6, "/dev/null"}, exe("/usr/bin/socat"), 0},
      {"curl over IPv4", &l4, {"curl", "-s", "http://127.0.0.1:" + p4 + "/"}, exe("/usr/bin/curl"), 0},
      {"curl over IPv6", &l6, {"curl", "-s", "-g", "http://[::1]:" + p6 + "/"}, exe("/usr/bin/curl"), 0},
      {"socat as nobody",
       &l4,
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
        "TCP4:127.0.0.1:" + p4, "/dev/null"},
       exe("/usr/bin/socat"),
       kNobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildProcess peer(ns.exec_argv(c.argv));
    auto [conn, from] = accept_peer(*c.listener);
    auto info = lookup_process(Network::Tcp, from.ip, from.port);
    ASSERT_TRUE(info.has_value()) << "no owner for " << from.to_string();
    EXPECT_EQ(info->path, c.path);
    EXPECT_EQ(info->name, std::filesystem::path(c.path).filename().string());
    EXPECT_EQ(info->uid, c.uid);
    // Asked for by the connection's addresses, as a connection's metadata offers them.
    const SocketAddr listening{from.ip, port_of(*c.listener)};
    EXPECT_EQ(lookup_process(Network::Tcp, from.ip, from.port, std::span(&listening, 1)), info);
  }
}

TEST_F(ProcessLookupInterop, NamesUdpPeerBoundToTheWildcard) {
  const IpAddr v4 = *parse_ip_addr("127.0.0.1");
  Socket udp = bound(v4, SOCK_DGRAM);
  Socket feed = bound(v4, SOCK_STREAM);
  // socat relays what we write on the TCP side as datagrams from a UDP
  // socket bound to 0.0.0.0, and stays up while the TCP side is open.
  test::ChildProcess peer(ns.exec_argv(
      {"socat", "-u", "TCP4:127.0.0.1:" + std::to_string(port_of(feed)),
       "UDP4-SENDTO:127.0.0.1:" + std::to_string(port_of(udp)) + ",bind=0.0.0.0"}));
  auto [conn, tcp_from] = accept_peer(feed);
  ASSERT_EQ(write(conn.fd, "ping", 4), 4);
  ASSERT_TRUE(readable(udp.fd)) << "no datagram";
  char buf[16];
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len), 4);
  SocketAddr from = to_socket_addr(ss);

  auto info = lookup_process(Network::Udp, from.ip, from.port);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->path, exe("/usr/bin/socat"));
  EXPECT_EQ(info->uid, 0u);
  // The datagram's port in the TCP table, or a port nobody holds: nothing.
  EXPECT_EQ(lookup_process(Network::Tcp, from.ip, from.port), std::nullopt);
  Socket spare = bound(v4, SOCK_DGRAM);
  std::uint16_t unowned = port_of(spare);
  close(spare.fd);
  spare.fd = -1;
  EXPECT_EQ(lookup_process(Network::Udp, v4, unowned), std::nullopt);
}

}  // namespace
}  // namespace vesk::common
