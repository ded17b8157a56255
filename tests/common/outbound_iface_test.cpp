/*
 * Sets outbound interface bindings through guards and checks which name is active, what gets
 * logged and which device a socket ends up pinned to. The bindings act as a stack shared by the
 * free functions: the newest live guard decides the name, and releasing or destroying a guard
 * takes out its own entry. Because that state outlives a single call, a test must let its guards
 * go before the next one expects an empty binding. Tests that need real interfaces first create
 * them in a network namespace of their own.
 */
#include "common/outbound_iface.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace vesk::common {
namespace {

// A fresh namespace for the calling thread with a veth pair "vka"/"vkb", so
// that bindings name interfaces that exist.
struct TwoLinks {
  // As a member it is built before the constructor body runs, so the ip command below starts
  // inside the new namespace.
  test::ThreadNetns ns;
  TwoLinks() {
    // An ASSERT can't be used in a constructor because it returns from the function, so a failure
    // here is recorded and the test goes on.
    EXPECT_EQ(test::run_command({"ip", "link", "add", "vka", "type", "veth", "peer", "name", "vkb"}), 0);
  }
};

// Reads the device back from the kernel. An unpinned socket gives "", while a failed query gives
// "?", so the two can't be mixed up. strnlen drops the terminating NUL that the returned length
// may include.
std::string pinned_device(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

TEST(OutboundIface, RejectsBadNames) {
  struct Case {
    std::string name;
    IoErrorKind kind;
    std::string text;
  };
  // Strings with an embedded NUL need an explicit length, or they would end at "et"; 51 counts the
  // whole message including that byte. A name too long for the kernel is reported as not found,
  // not as invalid input.
  const std::vector<Case> cases = {
      {"", IoErrorKind::InvalidInput, "outbound interface name is empty"},
      {std::string("et\0h0", 5), IoErrorKind::InvalidInput,
       std::string("outbound interface name 'et\0h0' contains a NUL byte", 51)},
      {"vesk-nosuch0", IoErrorKind::NotFound, "outbound interface 'vesk-nosuch0' does not exist"},
      {"an-interface-name-longer-than-ifnamsiz", IoErrorKind::NotFound,
       "outbound interface 'an-interface-name-longer-than-ifnamsiz' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_outbound_iface(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A refused name must leave no entry behind.
  EXPECT_EQ(outbound_iface_binding(), std::nullopt);
}

std::vector<std::string> events(const test::LogCapture& capture) { return capture.events(); }

constexpr const char* kBoundA = "INFO vesk_common::outbound_iface: outbound sockets bound to interface 'vka' (SO_BINDTODEVICE)";
constexpr const char* kCleared = "INFO vesk_common::outbound_iface: outbound interface binding cleared";

TEST(OutboundIface, StackKeepsNewestActiveAndGuardsRemoveTheirOwn) {
  TwoLinks links;
  ASSERT_EQ(outbound_iface_binding(), std::nullopt);
  {
    // A then B; B's release restores A.
    test::LogCapture log("debug");
    {
      auto a = set_outbound_iface("vka");
      auto b = set_outbound_iface("vkb");
      // Both results must hold a guard before the arrows below use them.
      ASSERT_TRUE(a && b);
      EXPECT_NE(a->id(), b->id());
      EXPECT_EQ(outbound_iface_binding(), "vkb");
      b->release();
      EXPECT_EQ(outbound_iface_binding(), "vka");
      b->release();  // a second release is a no-op
      EXPECT_EQ(outbound_iface_binding(), "vka");
    }
    EXPECT_EQ(outbound_iface_binding(), std::nullopt);
    // Exactly four events: the second release of b, and its destructor later, add nothing, and the
    // last line comes from a's destructor.
    EXPECT_EQ(events(log),
              (std::vector<std::string>{
                  kBoundA,
                  "INFO vesk_common::outbound_iface: outbound sockets bound to interface 'vkb' "
                  "(SO_BINDTODEVICE; supersedes 'vka')",
                  "INFO vesk_common::outbound_iface: outbound interface binding restored to 'vka' "
                  "(SO_BINDTODEVICE)",
                  kCleared}));
  }
  {
    // A then B; releasing A first leaves B active and logs nothing.
    auto a = set_outbound_iface("vka");
    auto b = set_outbound_iface("vkb");
    // Opened after both guards exist, so their setup messages are not captured and the list can be
    // checked for being empty.
    test::LogCapture log("debug");
    a->release();
    EXPECT_EQ(outbound_iface_binding(), "vkb");
    EXPECT_TRUE(events(log).empty());
  }
  {
    // The same name twice: a take-over at debug; the newer guard's release
    // changes nothing visible.
    test::LogCapture log("debug");
    {
      auto first = set_outbound_iface("vka");
      auto second = set_outbound_iface("vka");
      // Control goes back to the first guard, but the name stays 'vka', so no "restored" event is
      // logged.
      second->release();
      EXPECT_EQ(outbound_iface_binding(), "vka");
      // Moving hands the entry to the new guard. The emptied one must not clear it again when
      // destroyed, which is why "cleared" is expected once.
      auto moved = std::move(*first);
      EXPECT_EQ(outbound_iface_binding(), "vka");
    }
    EXPECT_EQ(events(log),
              (std::vector<std::string>{
                  kBoundA,
                  "DEBUG vesk_common::outbound_iface: outbound interface binding 'vka' taken over by a new owner",
                  kCleared}));
  }
  EXPECT_EQ(outbound_iface_binding(), std::nullopt);
}

TEST(OutboundIface, NeedsBindingForEveryNonLoopbackAddress) {
  struct Case {
    const char* ip;
    bool needs;
  };
  const Case cases[] = {
      {"127.0.0.1", false},       {"127.255.0.9", false},        {"::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", true},     {"10.0.0.1", true},
      {"0.0.0.0", true},          {"::", true},                  {"2001:db8::1", true},
      {"128.0.0.1", true},        {"::127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = parse_ip_addr(c.ip);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(needs_iface_binding(*ip), c.needs);
  }
}

TEST(OutboundIface, BindSocketPinsBothFamiliesOnlyWhileBound) {
  TwoLinks links;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    int unbound = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With no binding set the call succeeds and leaves the socket unpinned. That holds on the
    // second pass too, because the guards a and b end with each iteration.
    ASSERT_TRUE(bind_socket_to_iface(unbound).has_value());
    EXPECT_EQ(pinned_device(unbound), "");
    close(unbound);

    auto a = set_outbound_iface("vka");
    auto b = set_outbound_iface("vkb");
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(bind_socket_to_iface(fd).has_value());
    EXPECT_EQ(pinned_device(fd), "vkb");
    close(fd);
  }
  // A binding is set first so that there is a device to apply; the bad descriptor then brings the
  // system's error code back.
  auto a = set_outbound_iface("vka");
  auto bad = bind_socket_to_iface(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().os_code(), EBADF);
}

}  // namespace
}  // namespace vesk::common
