/*
 * Checks which sockets are pinned to the interface chosen with set_outbound_iface, by reading
 * SO_BINDTODEVICE back from the kernel. Each test first builds a private set of links, then holds
 * a binding through a guard where it needs one, and opens sockets through protect_socket, bind_udp
 * or connect_protected_tcp. The links have to come first, because a socket belongs to the network
 * namespace in which it is created. Loopback addresses are expected to stay unpinned throughout.
 */
#include "common/socket_protect.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "common/outbound_iface.hpp"
#include "support/netns.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;

// A fresh namespace with lo up and a veth pair: vka 10.77.1.1/24 (up) and
// vkb (down), so that connects can be pinned to either.
struct Links {
  // As a member this is constructed before the constructor body runs, so the namespace is in place
  // when the ip commands create their links.
  test::ThreadNetns ns;
  Links() {
    EXPECT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    EXPECT_EQ(test::run_command({"ip", "link", "add", "vka", "type", "veth", "peer", "name", "vkb"}), 0);
    EXPECT_EQ(test::run_command({"ip", "addr", "add", "10.77.1.1/24", "dev", "vka"}), 0);
    EXPECT_EQ(test::run_command({"ip", "link", "set", "vka", "up"}), 0);
  }
};

// An unpinned socket gives an empty string and a failed query gives "?", so a failure cannot pass
// for an unpinned socket.
std::string socket_protect_pinned_device(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  // The length reported by the kernel counts the terminating NUL, so "vka" comes back as 4.
  // strnlen cuts that to 3 and stays within the reported length.
  return std::string(name, strnlen(name, len));
}

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddr sa(const char* text) { return *parse_socket_addr(text); }

// Runs one connect_protected_tcp to completion on a private io_context.
std::expected<asio::ip::tcp::socket, IoError> connect(asio::io_context& io, SocketAddr to) {
  std::optional<std::expected<asio::ip::tcp::socket, IoError>> out;
  // Runs to completion before `out` goes out of scope.
  asio::co_spawn(
      io, [&out, to]() -> asio::awaitable<void> { out.emplace(co_await connect_protected_tcp(to)); },
      asio::detached);
  // An earlier run() that ran out of work leaves the context stopped. Without the restart, a
  // second connect on the same context would return at once with `out` still empty.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(ProtectSocket, PinsAllButLoopbackLocalAddresses) {
  Links links;
  asio::io_context io;
  auto guard = set_outbound_iface("vka");
  ASSERT_TRUE(guard.has_value());
  struct Case {
    const char* local;
    const char* device;
  };
  // An unspecified address is pinned just like the address of vka itself; only the two loopback
  // addresses expect an empty device name.
  const Case cases[] = {
      {"0.0.0.0:0", "vka"}, {"10.77.1.1:0", "vka"}, {"127.0.0.1:0", ""}, {"[::1]:0", ""}, {"[::]:0", "vka"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto s = protect_socket(io.get_executor(), sa(c.local));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(socket_protect_pinned_device(s->native_handle()), c.device);
    EXPECT_TRUE(s->non_blocking());
    // Port 0 asks the kernel to choose, so a nonzero local port shows that the socket really has
    // been bound.
    EXPECT_NE(s->local_endpoint().port(), 0);
  }
  auto bad = protect_socket(io.get_executor(), sa("10.9.9.9:0"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), IoErrorKind::AddrNotAvailable);
}

TEST(BindUdp, CandidatesUnderAndWithoutBinding) {
  Links links;
  asio::io_context io;
  struct Case {
    const char* name;
    const char* binding;  // nullptr: none
    std::vector<const char*> candidates;
    const char* device;   // pinned device on success
    const char* local;    // bound address on success
    // Three values are told apart: null expects success, an empty text expects AddrNotAvailable
    // with any message, and other text must match the message exactly and come with InvalidInput.
    const char* error;    // text on failure
  };
  const Case cases[] = {
      {"empty, no binding", nullptr, {}, nullptr, nullptr, "could not resolve to any address"},
      {"empty, binding", "vka", {}, nullptr, nullptr, "bind_udp: no address resolved"},
      {"first that binds", nullptr, {"10.9.9.9:0", "127.0.0.1:0"}, "", "127.0.0.1", nullptr},
      {"binding takes only the first", "vka", {"10.9.9.9:0", "127.0.0.1:0"}, nullptr, nullptr, ""},
      {"binding, unspecified v4", "vka", {"0.0.0.0:0"}, "vka", "0.0.0.0", nullptr},
      {"binding, unspecified v6", "vka", {"[::]:0"}, "vka", "::", nullptr},
      {"binding, loopback v4", "vka", {"127.0.0.1:0"}, "", "127.0.0.1", nullptr},
      {"binding, loopback v6", "vka", {"[::1]:0"}, "", "::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the guard of one case is destroyed before the next begins.
    // "first that binds" follows a case with a binding and relies on this.
    std::optional<OutboundIfaceGuard> guard;
    if (c.binding) guard.emplace(*set_outbound_iface(c.binding));
    std::vector<SocketAddr> candidates;
    for (const char* text : c.candidates) candidates.push_back(sa(text));
    auto s = bind_udp(io.get_executor(), candidates);
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      if (*c.error) {
        EXPECT_EQ(s.error().message(), c.error);
        EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidInput);
      } else {
        EXPECT_EQ(s.error().kind(), IoErrorKind::AddrNotAvailable);
      }
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(socket_protect_pinned_device(s->native_handle()), c.device);
    EXPECT_EQ(s->local_endpoint().address().to_string(), c.local);
    EXPECT_TRUE(s->non_blocking());
  }

  // When no candidate binds, the last one's error is reported.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr in_use{*parse_ip_addr("127.0.0.1"), taken.local_endpoint().port()};
  // The two candidates fail in different ways, the first with AddrNotAvailable and the second with
  // AddrInUse, so the reported kind shows which error was kept.
  const SocketAddr both[] = {sa("10.9.9.9:0"), in_use};
  auto last = bind_udp(io.get_executor(), both);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), IoErrorKind::AddrInUse);
}

TEST(ConnectProtectedTcp, OrdinaryConnectForLoopbackOrWithoutBinding) {
  Links links;
  asio::io_context io;
  asio::ip::tcp::acceptor any(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const auto port = any.local_endpoint().port();

  // No binding: the route decides, nothing is pinned.
  auto plain = connect(io, SocketAddr{*parse_ip_addr("10.77.1.1"), port});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(socket_protect_pinned_device(plain->native_handle()), "");

  // A binding never applies to loopback destinations.
  auto guard = set_outbound_iface("vkb");
  auto loop = connect(io, SocketAddr{*parse_ip_addr("127.0.0.1"), port});
  ASSERT_TRUE(loop.has_value()) << loop.error().message();
  EXPECT_EQ(socket_protect_pinned_device(loop->native_handle()), "");
}

TEST(ConnectProtectedTcp, PinnedConnectFollowsTheBoundLink) {
  Links links;
  asio::io_context io;
  asio::ip::tcp::acceptor any(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const SocketAddr local{*parse_ip_addr("10.77.1.1"), any.local_endpoint().port()};

  // Pinned to vka, which holds the destination: the connect goes through.
  {
    // The block ends this binding before the next one is set, and the accepted connect is checked
    // while the binding still holds.
    auto guard = set_outbound_iface("vka");
    auto ok = connect(io, local);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(socket_protect_pinned_device(ok->native_handle()), "vka");
  }
  // Pinned to vkb, which is down: the kernel's refusal comes back as is.
  auto guard = set_outbound_iface("vkb");
  auto down = connect(io, SocketAddr{*parse_ip_addr("10.77.2.9"), 80});
  ASSERT_FALSE(down.has_value());
  // Only the presence of an OS code is checked, not its value, so the test does not depend on
  // which errno the kernel picks.
  EXPECT_TRUE(down.error().os_code().has_value()) << down.error().message();
}

}  // namespace
}  // namespace vesk::common
