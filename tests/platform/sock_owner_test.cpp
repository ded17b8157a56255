/*
 * Tests the way from a port to the process behind it: a socket lookup gives a row with inode and
 * uid, and find_socket_owner turns these into a pid and an executable path. The sockets are real
 * ones opened by the tests, so the expected values come from the kernel through calls such as
 * getpid, getuid and fstat. The text repair and the pid ordering are checked from plain tables.
 * One test forks a child that changes its user, and is skipped without root.
 */
#include "platform/proc_owner.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sock_diag.hpp"

namespace vesk::platform {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The UTF-8 form of the replacement character U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts well but is cut gets one replacement: E2 82 gives one. Where the second
  // byte can never follow the first, the bytes are replaced one by one: ED A0 80 gives three and
  // F4 90 80 80 four. The literal before "a" is split because a is a hex digit and would extend
  // the escape.
  const std::vector<Case> cases = {
      {"ascii", "/usr/bin/socat", "/usr/bin/socat"},
      {"valid multibyte", "/opt/caf\xC3\xA9/\xF0\x9F\x98\x80", "/opt/caf\xC3\xA9/\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"latin-1 byte", "/tmp/\xE9t\xE9", "/tmp/" + r + "t" + r},
      {"truncated sequence at end", "x\xE2\x82", "x" + r},
      {"truncated then ascii", "\xF0\x9F\x98" "a", r + "a"},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.want);
  }
}

// A socket of this process, bound to the wildcard or loopback address.
struct OwnSocket {
  // Owned by this object and closed in the destructor, so the socket lives as long as its scope.
  int fd = -1;
  std::uint16_t port = 0;
  OwnSocket(int family, int type, bool loopback) {
    fd = socket(family, type | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one, which getsockname reads back below.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // A TCP socket that is merely bound gives no row in a dump, so it has to listen. UDP sockets
    // need no such step.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    // getsockname takes the length as the room available and writes back the size used, so it is
    // reset to the whole storage first.
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~OwnSocket() { close(fd); }
};

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(SockDiag, FindsOwnSocketsAndTheirOwner) {
  struct Case {
    const char* name;
    int family;
    int type;
    bool loopback;
  };
  const Case cases[] = {
      {"tcp4 loopback", AF_INET, SOCK_STREAM, true},
      {"udp4 wildcard", AF_INET, SOCK_DGRAM, false},
      {"tcp6 loopback", AF_INET6, SOCK_STREAM, true},
      {"udp6 wildcard", AF_INET6, SOCK_DGRAM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnSocket s(c.family, c.type, c.loopback);
    auto rows = sock_diag_dump(c.type == SOCK_STREAM ? SockProtocol::Tcp : SockProtocol::Udp,
                               c.family, s.port);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    const SockDiagRow& row = rows->front();
    EXPECT_EQ(row.local_port, s.port);
    EXPECT_EQ(row.uid, getuid());
    // Addresses are 16 bytes for both families. IPv4 fills the first four and leaves the rest
    // zero, ::1 sets just the last byte, and a wildcard address is all zeros.
    std::array<std::uint8_t, 16> want{};
    if (c.family == AF_INET && c.loopback) want = {127, 0, 0, 1};
    if (c.family == AF_INET6 && c.loopback) want[15] = 1;
    EXPECT_EQ(row.local_addr, want);

    auto owner = find_socket_owner(row.inode, row.uid);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, getpid());
    EXPECT_EQ(owner->exe_path, self_exe());
  }
}

TEST(SockDiag, UnownedPortAndWrongTableGiveNoRow) {
  OwnSocket s(AF_INET, SOCK_STREAM, true);
  auto udp = sock_diag_dump(SockProtocol::Udp, AF_INET, s.port);
  ASSERT_TRUE(udp.has_value());
  // No match is a success with an empty list. An error is kept for requests that cannot be made,
  // such as the AF_UNIX one below.
  EXPECT_TRUE(udp->empty());
  auto v6 = sock_diag_dump(SockProtocol::Tcp, AF_INET6, s.port);
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->empty());
  EXPECT_EQ(sock_diag_dump(SockProtocol::Tcp, AF_UNIX, s.port).error(), EAFNOSUPPORT);
}

// LoopbackClient: a TCP socket connected to 127.0.0.1:`port`, and its own port.
struct LoopbackClient {
  // A plain descriptor without a destructor: the test that connects has to close it.
  int fd = -1;
  std::uint16_t port = 0;
};

LoopbackClient connect_loopback(std::uint16_t port) {
  LoopbackClient c;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // On failure the port stays 0, which is what callers test for.
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return c;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
  c.port = ntohs(local.sin_port);
  return c;
}

TEST(SockDiag, ConnectedPairShowsBothEnds) {
  OwnSocket listener(AF_INET, SOCK_STREAM, true);
  // The backlog completes the connection, so the client has its row although nothing accepts it
  // here.
  const LoopbackClient client = connect_loopback(listener.port);
  ASSERT_NE(client.port, 0);
  // Only the client's own socket has the client port as its local port.
  auto rows = sock_diag_dump(SockProtocol::Tcp, AF_INET, client.port);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(find_socket_owner(rows->front().inode, rows->front().uid)->pid, getpid());
  close(client.fd);
}

// A socket's descriptor reports the socket's inode.
std::uint32_t inode_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  // Cut to 32 bits because that is the width in which the kernel's socket diagnostics report an
  // inode.
  return static_cast<std::uint32_t>(st.st_ino);
}

// A TCP socket is a row while it carries a connection or listens, whichever
// side closed first; one that is only bound carries nothing and is no row.
TEST(SockDiag, TcpRowsAreConnectionsAndListeners) {
  OwnSocket listener(AF_INET, SOCK_STREAM, true);
  const LoopbackClient client = connect_loopback(listener.port);
  ASSERT_NE(client.port, 0);
  // Accepted before the second client connects, so this descriptor is surely the other end of
  // client, and peer_closed that of half_closed.
  const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const LoopbackClient half_closed = connect_loopback(listener.port);
  ASSERT_NE(half_closed.port, 0);
  const int peer_closed = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer_closed, 0);
  // Fin-wait on the client's side, close-wait on the accepted one.
  ASSERT_EQ(shutdown(half_closed.fd, SHUT_WR), 0);

  // Bound to a port the kernel picks, but neither listening nor connected: the one case below that
  // must not appear.
  const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(bound, reinterpret_cast<sockaddr*>(&a), &len);

  struct Case {
    const char* name;
    int fd;
    std::uint16_t port;
    bool is_row;
  };
  const Case cases[] = {
      {"listener", listener.fd, listener.port, true},
      {"connected client", client.fd, client.port, true},
      {"accepted connection", accepted, listener.port, true},
      {"client that shut its sending side", half_closed.fd, half_closed.port, true},
      {"accepted connection whose peer shut down", peer_closed, listener.port, true},
      {"bound only", bound, ntohs(a.sin_port), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = sock_diag_dump(SockProtocol::Tcp, AF_INET, c.port);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    const std::uint32_t inode = inode_of(c.fd);
    // Counts by inode, not by the number of rows, because the listener and both accepted sockets
    // share one local port and come back in the same dump.
    EXPECT_EQ(std::ranges::count(*rows, inode, &SockDiagRow::inode), c.is_row ? 1 : 0);
  }
  for (int fd : {bound, peer_closed, half_closed.fd, accepted, client.fd}) close(fd);
}

TEST(SockDiag, FindsOneConnectionByItsAddresses) {
  OwnSocket listener(AF_INET, SOCK_STREAM, true);
  const LoopbackClient connected = connect_loopback(listener.port);
  ASSERT_NE(connected.port, 0);
  const int client = connected.fd;
  const std::uint16_t client_port = connected.port;
  const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  auto at = [](std::uint16_t port) { return SockDiagEndpoint{{127, 0, 0, 1}, port}; };

  struct Case {
    const char* name;
    SockDiagEndpoint local;
    SockDiagEndpoint peer;
    int holder;  // -1: none found
  };
  const Case cases[] = {
      {"the client's socket", at(client_port), at(listener.port), client},
      {"the accepted socket, not the listener", at(listener.port), at(client_port), accepted},
      {"another peer port", at(client_port), at(static_cast<std::uint16_t>(listener.port + 1)), -1},
      // Towards any other peer only the listener holds this endpoint: the
      // dump, not this lookup, answers for listeners.
      {"listener only", at(listener.port), at(9), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = sock_diag_find_tcp(AF_INET, c.local, c.peer);
    // The outer result tells whether the lookup worked, the inner optional whether a connection
    // was found. Finding none is not an error.
    ASSERT_TRUE(row.has_value()) << row.error();
    ASSERT_EQ(row->has_value(), c.holder >= 0);
    // Without a holder there is no row to look into, so the checks below would read an empty
    // optional.
    if (c.holder < 0) continue;
    EXPECT_EQ((*row)->inode, inode_of(c.holder));
    EXPECT_EQ((*row)->local_port, c.local.port);
    EXPECT_EQ((*row)->uid, getuid());
  }
  EXPECT_EQ(sock_diag_find_tcp(AF_UNIX, at(client_port), at(listener.port)).error(), EAFNOSUPPORT);
  close(accepted);
  close(client);
}

// A socket held by two processes of different users: the processes of the
// uid asked for are searched first, though the other holder is newer.
TEST(ProcOwner, SocketSharedAcrossUsersGoesToTheUidAskedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the child's user";
  constexpr uid_t kNobody = 65534;
  // Close-on-exec has no effect on fork, so the child made below holds this socket too.
  OwnSocket s(AF_INET, SOCK_STREAM, true);
  auto rows = sock_diag_dump(SockProtocol::Tcp, AF_INET, s.port);
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  const std::uint32_t inode = rows->front().inode;

  // The child writes one byte once it has changed its user. Searching before that could still see
  // it running as root.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the inherited socket open as nobody until killed.
    close(ready[0]);
    // The group goes first, because after giving up root the process may no longer change it.
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
    const char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking for good.
  close(ready[1]);
  char ok = 0;
  const bool started = read(ready[0], &ok, 1) == 1;
  close(ready[0]);

  if (started) {
    const auto as_root = find_socket_owner(inode, 0);
    const auto as_nobody = find_socket_owner(inode, kNobody);
    const auto as_stranger = find_socket_owner(inode, 12345);
    ASSERT_TRUE(as_root && as_nobody && as_stranger);
    // The child is newer and holds the same socket, so newest-first order alone would pick it; the
    // uid has to decide.
    EXPECT_EQ(as_root->pid, getpid());
    EXPECT_EQ(as_nobody->pid, child);
    // No holder of that uid: any holder will do.
    EXPECT_TRUE(as_stranger->pid == child || as_stranger->pid == getpid());
  }
  // Killed and reaped before the result is asserted, so a failed start leaves no process behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(started) << "child did not switch to nobody";
}

TEST(ProcOwner, NewestFirstFollowsThePidCounterAcrossItsWrap) {
  struct Case {
    const char* name;
    std::vector<int> pids;
    int last_pid;
    std::vector<int> want;
  };
  // Pids up to last_pid come first, highest first, followed by those above it, also highest first.
  // With last_pid 310, the pids 310, 305 and 1 lead, and 32000 and 900 follow as leftovers from
  // before the wrap.
  const std::vector<Case> cases = {
      {"no wrap yet", {300, 12, 4000, 901}, 4000, {4000, 901, 300, 12}},
      // The counter wrapped: 310 and 305 are newer than 32000 and 900.
      {"wrapped", {900, 305, 32000, 310, 1}, 310, {310, 305, 1, 32000, 900}},
      {"last pid already gone", {900, 305, 32000}, 500, {305, 32000, 900}},
      {"every pid older than the wrap", {900, 32000}, 301, {32000, 900}},
      {"empty", {}, 301, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the function sorts in place and the table is constant.
    std::vector<int> pids = c.pids;
    order_newest_first(pids, c.last_pid);
    EXPECT_EQ(pids, c.want);
  }
}

TEST(ProcOwner, UnknownInodeHasNoOwner) {
  // Relies on an inode number near the top of the 32-bit range not being in use.
  EXPECT_FALSE(find_socket_owner(0xFFFFFFF0u, getuid()).has_value());
}

}  // namespace
}  // namespace vesk::platform
