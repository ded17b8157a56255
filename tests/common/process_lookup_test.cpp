#include "common/process_lookup.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::common {
namespace {

IpAddr process_lookup_ip(const char* text) { return *parse_ip_addr(text); }

TEST(EndpointMatches, EqualOrWildcardRow) {
  struct Case {
    const char* row;
    const char* source;
    bool match;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},   {"0.0.0.0", "192.168.1.7", true},
      {"127.0.0.1", "127.0.0.2", false},  {"::1", "::1", true},
      {"::", "2001:db8::5", true},        {"::", "::ffff:10.0.0.1", true},
      {"2001:db8::1", "2001:db8::2", false}, {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " vs " + c.source);
    EXPECT_EQ(endpoint_matches(process_lookup_ip(c.row), process_lookup_ip(c.source)), c.match);
  }
}

TEST(EnrichProcessInfo, ReplacesNamesAndKeepsAnExistingUid) {
  Metadata m = default_metadata();
  m.process = "old";
  m.processPath = "/old/path";
  m.host = "example.com";
  m.uid = 1000;
  ProcessInfo root{"curl", "/usr/bin/curl", 0u};
  test::LogCapture log("vesk_common::process_lookup=trace");
  Metadata kept = enrich_process_info(m, root);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("TRACE vesk_common::process_lookup: match_engine: enriched metadata with "
                           "process info process=curl path=/usr/bin/curl uid=0"))
      << log.lines()[0];
  EXPECT_EQ(kept.process, "curl");
  EXPECT_EQ(kept.processPath, "/usr/bin/curl");
  EXPECT_EQ(kept.uid, 1000u);
  EXPECT_EQ(kept.host, "example.com");
  EXPECT_EQ(m.process, "old");  // the input is not touched

  m.uid.reset();
  EXPECT_EQ(enrich_process_info(m, root).uid, 0u);
  EXPECT_EQ(enrich_process_info(m, ProcessInfo{"a", "/a", std::nullopt}).uid, std::nullopt);
}

// A socket of this process bound to `addr`:0 (listening for TCP), with its port.
struct Bound {
  int fd;
  std::uint16_t port = 0;
  Bound(int family, int type, const char* addr, bool v6only = false) {
    fd = socket(family, type | SOCK_CLOEXEC, 0);
    int on = v6only ? 1 : 0;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    SocketAddr local{process_lookup_ip(addr), 0};
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(local, ss);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) listen(fd, 4);
    port = local_port(fd);
  }
  ~Bound() { close(fd); }

  static socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& ss) {
    if (a.ip.is_v4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      std::memcpy(&s->sin_addr, a.ip.bytes().data(), 4);
      return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.bytes().data(), 16);
    return sizeof(sockaddr_in6);
  }
  static std::uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

ProcessInfo self_info() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  std::string path(buf, static_cast<std::size_t>(n));
  return ProcessInfo{path.substr(path.rfind('/') + 1), path, static_cast<std::uint32_t>(getuid())};
}

TEST(LookupProcess, FindsOwnSockets) {
  const ProcessInfo self = self_info();
  struct Case {
    const char* name;
    int family;
    int type;
    const char* bound;
    const char* source;  // the address a peer would see
  };
  const Case cases[] = {
      {"tcp4 loopback", AF_INET, SOCK_STREAM, "127.0.0.1", "127.0.0.1"},
      {"udp4 wildcard owns every IPv4 source", AF_INET, SOCK_DGRAM, "0.0.0.0", "127.0.0.9"},
      {"tcp6 loopback", AF_INET6, SOCK_STREAM, "::1", "::1"},
      {"udp6 wildcard", AF_INET6, SOCK_DGRAM, "::", "::1"},
      // A dual-stack socket sits in the IPv6 table only.
      {"dual-stack wildcard, IPv4 source", AF_INET6, SOCK_DGRAM, "::", "127.0.0.1"},
      {"dual-stack mapped, IPv4 source", AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound s(c.family, c.type, c.bound);
    auto info = lookup_process(c.type == SOCK_STREAM ? Network::Tcp : Network::Udp, process_lookup_ip(c.source), s.port);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, self);
  }
}

TEST(LookupProcess, NothingWithoutAMatchingRow) {
  struct Case {
    const char* name;
    int family;
    int type;
    const char* bound;
    Network network;
    const char* source;
  };
  const Case cases[] = {
      {"other protocol", AF_INET, SOCK_STREAM, "127.0.0.1", Network::Udp, "127.0.0.1"},
      {"other address", AF_INET, SOCK_DGRAM, "127.0.0.1", Network::Udp, "127.0.0.2"},
      {"IPv6 source never in the IPv4 table", AF_INET, SOCK_DGRAM, "0.0.0.0", Network::Udp, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound s(c.family, c.type, c.bound);
    EXPECT_EQ(lookup_process(c.network, process_lookup_ip(c.source), s.port), std::nullopt);
  }
  // An IPv6-only socket cannot own an IPv4 source.
  Bound v6only(AF_INET6, SOCK_DGRAM, "::", /*v6only=*/true);
  EXPECT_EQ(lookup_process(Network::Udp, process_lookup_ip("127.0.0.1"), v6only.port), std::nullopt);
  EXPECT_TRUE(lookup_process(Network::Udp, process_lookup_ip("::1"), v6only.port).has_value());

  // A port nobody holds: bind one, note it, close it.
  std::uint16_t freed;
  {
    Bound gone(AF_INET, SOCK_STREAM, "127.0.0.1");
    freed = gone.port;
  }
  EXPECT_EQ(lookup_process(Network::Tcp, process_lookup_ip("127.0.0.1"), freed), std::nullopt);
}

// A TCP connection of this process: the answer is the same whichever peers
// are offered, right, wrong or of the other family.
TEST(LookupProcess, PeersOfATcpSourceChangeNothingOfTheAnswer) {
  Bound listener(AF_INET, SOCK_STREAM, "127.0.0.1");
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  const IpAddr loopback = process_lookup_ip("127.0.0.1");
  socklen_t len = Bound::to_sockaddr({loopback, listener.port}, ss);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&ss), len), 0);
  const std::uint16_t client_port = Bound::local_port(client);
  const ProcessInfo self = self_info();

  struct Case {
    const char* name;
    std::vector<SocketAddr> peers;
  };
  const std::vector<Case> cases = {
      {"the listener", {{loopback, listener.port}}},
      {"a wrong peer, then the listener", {{loopback, 9}, {loopback, listener.port}}},
      {"wrong peers only", {{loopback, 9}, {process_lookup_ip("::1"), listener.port}}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_process(Network::Tcp, loopback, client_port, c.peers), self);
  }

  // A connection's metadata offers the inbound's port on the source address.
  Metadata m = default_metadata();
  m.sourceIP = loopback;
  m.sourcePort = client_port;
  m.inboundPort = listener.port;
  boost::asio::io_context io;
  auto got = test::run_awaitable(io, lookup_process_for_metadata(m));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->processPath, self.path);
  close(client);
}

TEST(LookupProcessForMetadata, EnrichesOnTheBlockingPoolOrSkips) {
  Bound s(AF_INET, SOCK_DGRAM, "0.0.0.0");
  Metadata base = default_metadata();
  base.network = Network::Udp;
  base.sourceIP = process_lookup_ip("127.0.0.1");
  base.sourcePort = s.port;
  const ProcessInfo self = self_info();

  struct Case {
    const char* name;
    std::function<void(Metadata&)> change;
    bool enriched;
  };
  const std::vector<Case> cases = {
      {"looked up", [](Metadata&) {}, true},
      {"already named", [](Metadata& m) { m.process = "known"; }, false},
      {"no source address", [](Metadata& m) { m.sourceIP.reset(); }, false},
      {"source port 0", [](Metadata& m) { m.sourcePort = 0; }, false},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = base;
    c.change(m);
    auto got = test::run_awaitable(io, lookup_process_for_metadata(m));
    ASSERT_EQ(got.has_value(), c.enriched);
    if (!got) continue;
    EXPECT_EQ(got->process, self.name);
    EXPECT_EQ(got->processPath, self.path);
    EXPECT_EQ(got->uid, self.uid);
    EXPECT_EQ(got->sourcePort, s.port);
  }
}

}  // namespace
}  // namespace vesk::common
