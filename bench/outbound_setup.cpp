// Tunnel setups per second through HttpAdapter to tinyproxy and through
// Socks5Adapter to microsocks, each beside a baseline in the same run that
// sends the same bytes over the same kind of connection and reads each reply
// in one buffered read. The adapters read the HTTP response head one byte at
// a time (so no tunnel byte is ever held back); the ratio shows that cost.
//
// Starts tinyproxy and microsocks on 127.0.0.1 (ports from the process id)
// and an in-process target that accepts and closes. Prints setups/s and the
// adapter/baseline ratio for each protocol.
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/stream/stream_io.hpp"
#include "proxy/dialer/default_tcp_dialer.hpp"
#include "proxy/http/http_adapter.hpp"
#include "proxy/socks5/socks5_adapter.hpp"

// POSIX leaves this declaration to the program. Passing it on gives the child processes this
// process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace vesk;

constexpr int kRounds = 5;
constexpr int kSetupsPerRound = 400;
constexpr auto kStartGuard = std::chrono::seconds(10);

// Owns one child process and blocks in the destructor until it has ended, so no zombie is left. A
// copy would signal and wait for the same pid twice, so pass it by reference. The pid test
// matters: kill with -1 would signal every process this user may signal.
struct Peer {
  pid_t pid = -1;
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Takes the strings by value because posix_spawnp wants mutable char pointers; they point into
// this copy, which lives until the call returns. The array must end with a null pointer.
void spawn(Peer& p, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&p.pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// A started process may not be listening yet, so this retries every 10 ms. The deadline is checked
// after a failed attempt, so at least one connect is made.
void wait_port(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
  while (!port_open(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "peer on port %u did not start\n", port);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

common::Metadata target(std::uint16_t port) {
  common::Metadata m;
  m.destinationIP = *common::parse_ip_addr("127.0.0.1");
  m.destinationPort = port;
  return m;
}

// The baseline: the same request bytes, each reply taken by buffered reads
// until it is complete.
asio::awaitable<void> read_until_head_end(common::ProxyStream& s) {
  std::array<char, 512> buf{};
  std::string got;
  // Searches all the text so far, not just the new piece, since the blank line may be split
  // between two reads. Bytes after the head are dropped with the buffer.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await s.read(asio::buffer(buf));
    // Zero bytes means the proxy closed the connection; without this test the loop would never
    // end.
    if (n == 0) throw common::IoError(common::IoErrorKind::UnexpectedEof);
    got.append(buf.data(), n);
  }
}

asio::awaitable<void> http_baseline(proxy::TcpDialer& d, std::uint16_t proxy_port, std::uint16_t target_port,
                                    common::DialContext& ctx) {
  auto s = co_await d.dial_host(ctx, "127.0.0.1", proxy_port, false);
  // A failed dial comes back as a value. Throwing it ends the round's coroutine, and
  // setups_per_second sees the failure.
  if (!s) throw s.error();
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  auto req = proxy::build_connect_request(target, nullptr, {});
  co_await common::write_all(**s, asio::buffer(*req));
  co_await read_until_head_end(**s);
}

asio::awaitable<void> socks_baseline(proxy::TcpDialer& d, std::uint16_t proxy_port, std::uint16_t target_port,
                                     common::DialContext& ctx) {
  auto s = co_await d.dial_host(ctx, "127.0.0.1", proxy_port, false);
  if (!s) throw s.error();
  // SOCKS version 5 offering one method, no authentication. The reply is awaited before the
  // request is sent, as the protocol demands.
  const std::array<std::uint8_t, 3> greeting = {5, 1, 0};
  co_await common::write_all(**s, asio::buffer(greeting));
  std::array<std::uint8_t, 262> buf{};
  co_await (*s)->read(asio::buffer(buf));
  const std::array<std::uint8_t, 10> req = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target_port >> 8),
                                            static_cast<std::uint8_t>(target_port)};
  co_await common::write_all(**s, asio::buffer(req));
  co_await (*s)->read(asio::buffer(buf));
}

// Runs the setups one after another in a single coroutine, so the figure reflects the time of one
// setup, not parallel load. Capturing by reference works because io.run() returns only once the
// coroutine is done.
template <class F>
double setups_per_second(asio::io_context& io, F one) {
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSetupsPerRound; ++i) co_await one();
  }, [&](std::exception_ptr e) { failed = e != nullptr; });
  // After a finished run the context counts as stopped, and the next run() would return at once
  // without this call.
  io.restart();
  io.run();
  // An exception ends the loop early, and the rate below assumes the full count, so a partial
  // round must not be reported.
  if (failed) {
    std::fprintf(stderr, "a setup failed\n");
    std::exit(1);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kSetupsPerRound / took.count();
}

}  // namespace

int main() {
  // Gives each process id a block of four ports, of which three are used: pid 4321 gives 21284 to
  // 21286. The highest possible is 27998, below Linux's default ephemeral range.
  const std::uint16_t base = static_cast<std::uint16_t>(20000 + (getpid() % 2000) * 4);
  const std::uint16_t target_port = base, tiny_port = base + 1, socks_port = base + 2;

  // The target accepts and closes; the proxies only need it to connect.
  asio::io_context target_io;
  asio::ip::tcp::acceptor acceptor(target_io, {asio::ip::make_address("127.0.0.1"), target_port});
  // A std::function, so that the handler can start the next accept through it. The unnamed socket
  // parameter closes the connection when the handler returns.
  std::function<void()> accept_one = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket) {
      if (!ec) accept_one();
    });
  };
  // Must come before the thread starts: run() returns at once when the context has no pending
  // work.
  accept_one();
  std::thread target_thread([&] { target_io.run(); });

  const auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before tinyproxy starts.
  std::ofstream(dir / "tinyproxy.conf") << "Port " << tiny_port << "\nListen 127.0.0.1\nMaxClients 100\nLogLevel Critical\n";
  Peer tiny, ms;
  // With -d tinyproxy stays in the foreground, so the pid held by Peer is that of the server
  // itself.
  spawn(tiny, {"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
  spawn(ms, {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
  wait_port(tiny_port);
  wait_port(socks_port);

  auto dialer = std::make_shared<proxy::DefaultTcpDialer>();
  proxy::HttpAdapter http({.name = "http", .server = "127.0.0.1", .port = tiny_port, .dialer = dialer});
  proxy::Socks5Adapter socks({.name = "socks", .server = "127.0.0.1", .port = socks_port, .dialer = dialer});
  const common::Metadata m = target(target_port);
  common::DialContext ctx;
  asio::io_context io;

  double sum[4] = {};
  // Each round measures all four cases in turn, so a slow change in host load touches them alike.
  for (int round = 0; round < kRounds; ++round) {
    sum[0] += setups_per_second(io, [&]() -> asio::awaitable<void> {
      auto s = co_await http.dial_tcp(m, ctx);
      if (!s) throw std::runtime_error(s.error().to_string());
    });
    sum[1] += setups_per_second(io, [&]() { return http_baseline(*dialer, tiny_port, target_port, ctx); });
    sum[2] += setups_per_second(io, [&]() -> asio::awaitable<void> {
      auto s = co_await socks.dial_tcp(m, ctx);
      if (!s) throw std::runtime_error(s.error().to_string());
    });
    sum[3] += setups_per_second(io, [&]() { return socks_baseline(*dialer, socks_port, target_port, ctx); });
  }
  // The mean of the rounds' rates, not total setups over total time: rounds at 400/s and 800/s
  // give 600, not 533.
  for (double& v : sum) v /= kRounds;
  std::printf("http  (tinyproxy):  adapter %8.0f setups/s  baseline %8.0f setups/s  ratio %.2f\n", sum[0], sum[1],
              sum[0] / sum[1]);
  std::printf("socks5 (microsocks): adapter %8.0f setups/s  baseline %8.0f setups/s  ratio %.2f\n", sum[2], sum[3],
              sum[2] / sum[3]);

  // An accept is still pending, so run() would not return without stop(). The thread must be
  // joined before its object is destroyed, and the proxies end later, when main's locals go.
  target_io.stop();
  target_thread.join();
  std::filesystem::remove_all(dir);
  return 0;
}
