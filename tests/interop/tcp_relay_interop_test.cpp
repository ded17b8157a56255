// handle_tcp_connection between real peers: a test acceptor forwards every
// connection to one fixed loopback port through DIRECT, with nginx and curl,
// wrk, iperf3 and a socat server that goes silent after a half-close. The
// peers run in a namespace of their own so that fixed ports are free.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/loopback_listeners.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/relay_acceptor.hpp"
#include "support/stream_pipe.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/dial_deadline.hpp"

namespace vesk::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kIperfPort = 5201;
constexpr std::uint16_t kSocatPort = 7001;
// 100 MiB, or 104857600 bytes.
constexpr std::size_t kBigFile = 100 * 1024 * 1024;
constexpr auto kPeerGuard = 30s;

// `ns_` is declared before `enter_`, so the namespace exists when it is entered and is left again
// before it is destroyed. Loopback must be brought up because it is down in a new namespace.
class RelayInterop : public ::testing::Test {
 protected:
  RelayInterop() : enter_(ns_) { EXPECT_EQ(ns_.ip({"link", "set", "lo", "up"}), 0); }

  std::unique_ptr<vesk::test::RelayAcceptor> relay_to(std::uint16_t port, std::size_t threads = 1,
                                                      bool count = false) {
    vesk::test::RelayAcceptor::Options o;
    o.target_ports = {port};
    o.threads = threads;
    o.count_client_bytes = count;
    // A thread's network namespace is its own, so each thread the relay starts has to enter it.
    // The thread_local object keeps it there until the thread ends. The callback holds a pointer
    // to `ns_`, so the relay must not outlive the fixture.
    o.thread_init = [ns = &ns_] { static thread_local std::optional<vesk::test::EnterNetns> in; in.emplace(*ns); };
    return std::make_unique<vesk::test::RelayAcceptor>(std::move(o));
  }

  // run captures the output of `argv` and its exit status.
  static std::pair<int, std::string> run(const std::vector<std::string>& argv, std::chrono::milliseconds guard) {
    vesk::test::ChildProcess p(argv);
    p.wait_for_line([](std::string_view) { return false; }, guard);
    const int status = p.stop();
    return {status, p.output()};
  }

  vesk::test::NamedNetns ns_{"vkrl"};
  vesk::test::EnterNetns enter_;
  vesk::test::TempDir tmp_{"vesk-relay"};
};

// curl reports how many bytes it received, and the tunnel's download total must have grown by
// exactly that amount, once for a large body and once for a tiny one.
TEST_F(RelayInterop, CurlFetchesNginxFilesIntactAndTheDownloadIsCounted) {
  fs::create_directories(tmp_ / "www");
  const auto big = vesk::test::pattern_bytes(kBigFile, 11);
  {
    // The inner scope closes the stream, so the file is complete before nginx serves it.
    std::ofstream f(tmp_ / "www" / "big.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  }
  vesk::test::write_nginx_conf(tmp_.path(), "  server { listen 127.0.0.1:" + std::to_string(kHttpPort) + "; root " +
                                                (tmp_ / "www").string() +
                                                "; location = /small { return 200 \"vesk-small\"; } }");
  vesk::test::ChildProcess nginx(vesk::test::nginx_argv(tmp_.path()));
  ASSERT_TRUE(vesk::test::wait_for_tcp_port(kHttpPort)) << nginx.output();
  auto relay = relay_to(kHttpPort);
  const std::string base = "http://127.0.0.1:" + std::to_string(relay->port());
  vesk::test::LogCapture logs("debug");

  for (const char* path : {"/big.bin", "/small"}) {
    SCOPED_TRACE(path);
    // The totals run on across both passes, so each pass compares the growth from its own starting
    // value.
    const auto down_before = relay->tunnel()->statistics()->download_total();
    const auto out = tmp_ / "out.bin";
    auto [status, text] = run({"curl", "-sS", "-o", out.string(), "-w", "sizes %{size_header} %{size_download}\n",
                               base + path},
                              kPeerGuard);
    ASSERT_EQ(status, 0) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("sizes (\\d+) (\\d+)"))) << text;
    // The relay counts raw bytes, so the response headers belong to the sum: with 150 bytes of
    // headers, "vesk-small" makes 160.
    const std::uint64_t received = std::stoull(m[1]) + std::stoull(m[2]);
    // curl may exit before the relay has finished its side, so the counters are read only once it
    // is idle.
    ASSERT_TRUE(relay->wait_idle());
    EXPECT_EQ(relay->tunnel()->statistics()->download_total() - down_before, received);
    EXPECT_EQ(relay->tunnel()->statistics()->connection_count(), 0u);

    std::ifstream f(out, std::ios::binary);
    const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Wrapped in a string_view because `path` is a char pointer, and a bare == would compare
    // addresses.
    if (std::string_view(path) == "/big.bin") {
      EXPECT_TRUE(got == big) << "the 100 MiB body differs (" << got.size() << " bytes)";
    } else {
      EXPECT_EQ(std::string(got.begin(), got.end()), "vesk-small");
    }
    EXPECT_TRUE(logs.contains(" relay closed: up=")) << ::testing::PrintToString(logs.events());
  }
}

TEST_F(RelayInterop, WrkShortConnectionsLeaveAnEmptyTableAndExactTotals) {
  vesk::test::write_nginx_conf(tmp_.path(), "  server { listen 127.0.0.1:" + std::to_string(kHttpPort) +
                                                "; location / { return 200 \"vesk-small\"; } }");
  vesk::test::ChildProcess nginx(vesk::test::nginx_argv(tmp_.path()));
  ASSERT_TRUE(vesk::test::wait_for_tcp_port(kHttpPort)) << nginx.output();
  // The acceptor counts client bytes itself here, which gives a second tally to hold against the
  // tunnel's statistics.
  auto relay = relay_to(kHttpPort, 2, /*count=*/true);

  // "Connection: close" ends the connection after every reply, so each request brings a new one,
  // 256 at a time for ten seconds.
  auto [status, text] = run({"wrk", "-t", "4", "-c", "256", "-d", "10s", "-H", "Connection: close",
                             "http://127.0.0.1:" + std::to_string(relay->port()) + "/"},
                            60s);
  ASSERT_EQ(status, 0) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("(\\d+) requests in"))) << text;
  // More requests than the 256 parallel connections shows that connections were really closed and
  // replaced.
  EXPECT_GT(std::stoull(m[1]), 256u) << text;

  // Connections may still be winding down when wrk exits, and totals read too early would not be
  // final.
  ASSERT_TRUE(relay->wait_idle()) << relay->live_connections() << " connections still relaying";
  const auto& stats = relay->tunnel()->statistics();
  EXPECT_EQ(stats->connection_count(), 0u);
  EXPECT_EQ(stats->upload_total(), relay->bytes_from_clients());
  EXPECT_EQ(stats->download_total(), relay->bytes_to_clients());
  EXPECT_GT(stats->download_total(), 0u);
}

TEST_F(RelayInterop, Iperf3CompletesBothWays) {
  // Without --forceflush the "Server listening" line could sit in a buffer, as the output does not
  // go to a terminal.
  vesk::test::ChildProcess server({"iperf3", "-s", "--forceflush", "-p", std::to_string(kIperfPort)});
  ASSERT_TRUE(server.wait_for_line([](std::string_view l) { return l.find("Server listening") != l.npos; },
                                   kPeerGuard))
      << server.output();
  auto relay = relay_to(kIperfPort);
  const auto& stats = relay->tunnel()->statistics();
  // By default the client sends; with -R the server does. Each pass therefore loads the other
  // direction of the relay.
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "-R" : "forward");
    const auto up = stats->upload_total();
    const auto down = stats->download_total();
    std::vector<std::string> argv{"iperf3", "-c", "127.0.0.1", "-p", std::to_string(relay->port()), "-t", "2"};
    if (reverse) argv.push_back("-R");
    auto [status, text] = run(argv, 60s);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("iperf Done."), std::string::npos) << text;
    ASSERT_TRUE(relay->wait_idle());
    // The test stream dominates the direction it runs in.
    const auto moved_up = stats->upload_total() - up;
    const auto moved_down = stats->download_total() - down;
    EXPECT_GT(reverse ? moved_down : moved_up, 1024u * 1024u);
    // The traffic the other way is small beside the test stream: with 500 MiB moved in the tested
    // direction, the other must stay below 5 MiB.
    EXPECT_GT(reverse ? moved_down : moved_up, 100 * (reverse ? moved_up : moved_down));
  }
}

// A blocking client socket on 127.0.0.1.
struct Client {
  // Owns the descriptor and closes it on destruction, so it is built in place and not copied. A
  // failed connect shows as a negative fd, which the tests check.
  explicit Client(std::uint16_t port) : fd(vesk::test::connect_loopback(port)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // read_some waits for bytes (empty at end of stream).
  std::string read_some() const {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A receive error gives an empty string too, so callers can't tell a reset from a normal end
    // of stream.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  int fd;
};

// The linger is measured from the last byte the server sent, not from the half-close: "second"
// arrives in between and must still be delivered.
TEST_F(RelayInterop, HalfClosedConnectionEndsAboutThirtySecondsAfterTheServerFallsSilent) {
  const auto feed = tmp_ / "feed.txt";
  std::ofstream(feed) << "first\n";
  // The server sends what the feed holds and what is added to it, and stays
  // open for 100 s after the client's half-close. It serves one connection:
  // the client's first attempts through the relay stand for a readiness probe.
  vesk::test::ChildProcess server({"socat", "-t", "100", "TCP-LISTEN:" + std::to_string(kSocatPort) + ",reuseaddr",
                                   "EXEC:tail -c +1 -f " + feed.string()});
  auto relay = relay_to(kSocatPort);
  vesk::test::LogCapture logs("debug");

  std::optional<Client> client;
  // A failed attempt resets the client, so after the loop it holds a value only if the exchange
  // worked. Each try makes a fresh connection, because the relay closes the one whose dial failed.
  for (auto until = Clock::now() + kPeerGuard; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    client.emplace(relay->port());
    ASSERT_GE(client->fd, 0);
    if (::send(client->fd, "hello", 5, MSG_NOSIGNAL) == 5 && client->read_some() == "first\n") break;
    client.reset();  // socat was not listening yet: the dial failed
  }
  ASSERT_TRUE(client) << server.output();
  // Closes only the sending side; the client can go on reading.
  ASSERT_EQ(::shutdown(client->fd, SHUT_WR), 0);
  // The server keeps sending after the half-close ...
  std::ofstream(feed, std::ios::app) << "second\n";
  EXPECT_EQ(client->read_some(), "second\n");
  const auto last_data = Clock::now();
  // ... then falls silent, and the relay ends after the linger.
  EXPECT_EQ(client->read_some(), "");
  const auto lingered = Clock::now() - last_data;
  // The relay sees the last data slightly before the client notes the time, so the measured wait
  // may fall a little short, hence the second of slack.
  EXPECT_GE(lingered, kHalfCloseLinger - 1s);
  EXPECT_LT(lingered, kHalfCloseLinger + 10s);
  ASSERT_TRUE(relay->wait_idle());
  // "hello" is 5 bytes up; "first\n" and "second\n" are 6 + 7 = 13 bytes down.
  EXPECT_TRUE(logs.contains("relay closed: up=5 down=13")) << ::testing::PrintToString(logs.events());
  // socat leaves its tail running; a last line makes it meet the closed pipe.
  server.stop();
  std::ofstream(feed, std::ios::app) << "end\n";
}

TEST_F(RelayInterop, DialIntoAFullAcceptQueueFailsAtTheFiveSecondDeadline) {
  vesk::test::LoopbackListeners parked({{"127.0.0.1", vesk::test::ListenerKind::Parked}});
  auto relay = relay_to(parked.port());
  vesk::test::LogCapture logs("debug");
  const auto start = Clock::now();
  // This connection, to the relay, succeeds at once; it is the onward dial to the parked listener
  // that hangs.
  Client client(relay->port());
  ASSERT_GE(client.fd, 0);
  // The client sees its connection closed, without a reply, once the dial gives up.
  EXPECT_EQ(client.read_some(), "");
  const auto waited = Clock::now() - start;
  // The clock was started before the client connected, so the wait can't measure shorter than the
  // deadline, and no slack is needed on this side.
  EXPECT_GE(waited, kDialDeadline);
  EXPECT_LT(waited, kDialDeadline + 3s);
  ASSERT_TRUE(relay->wait_idle());
  EXPECT_TRUE(logs.contains("Tunnel 127.0.0.1:" + std::to_string(parked.port()) +
                            " dial error: IO error: dial via DIRECT exceeded the 5s deadline"))
      << ::testing::PrintToString(logs.events());
}

}  // namespace
}  // namespace vesk::tunnel
