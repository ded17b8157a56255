// Relay cost at scale, on the vesk executable: the resident set it gains per
// idle relayed connection with 10,000 SOCKS5 CONNECT connections open through
// its mixed port (MATCH,DIRECT) to a listener of this program on 127.0.0.1,
// each having relayed a few bytes both ways and then idle; and 1,000
// concurrent short HTTP CONNECT sessions through the same port, each a
// request and its echo, counting the sessions that failed. The listener is an
// echo server in a child process, so that each side's descriptors count
// against a limit of its own; vesk needs two per connection, so a hard limit
// on open files below 20,000 and some lowers the count to what fits.
//
// Run: build/bench/vesk_bench_idle_connections [connections, default 10000]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "figures.hpp"
#include "peer_runs.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kShortSessions = 1000;
constexpr double kMaxKibPerConnection = 16;

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(fmt::format("connect: {}", std::strerror(errno)));
  // A stuck relay fails the run instead of hanging it.
  const timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

void send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send failed");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void recv_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k == 0) throw std::runtime_error("connection ended early");
    if (k < 0) throw std::runtime_error(fmt::format("recv: {}", std::strerror(errno)));
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// The reply head of an HTTP CONNECT, up to its blank line.
std::string recv_head(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("no CONNECT reply");
    head += c;
  }
  return head;
}

// echo_forever: the child's loop, echoing whatever arrives on any accepted
// connection (small writes: loopback takes them whole).
[[noreturn]] void echo_forever(int listener) {
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::array<epoll_event, 256> ready;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    const int n = ::epoll_wait(ep, ready.data(), ready.size(), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k <= 0) {
        ::close(fd);
        continue;
      }
      if (::send(fd, buf.data(), static_cast<std::size_t>(k), MSG_NOSIGNAL) != k) ::close(fd);
    }
  }
}

// A relayed connection's proof of life: a byte there and back.
void ping_pong(int client) {
  std::uint8_t b = 0x42;
  send_all(client, &b, 1);
  recv_exact(client, &b, 1);
}

// socks5_connect opens a SOCKS5 CONNECT to 127.0.0.1:target through `proxy`.
int socks5_connect(std::uint16_t proxy, std::uint16_t target) {
  const int fd = connect_to(proxy);
  const std::uint8_t greeting[] = {5, 1, 0};
  send_all(fd, greeting, sizeof greeting);
  std::uint8_t choice[2];
  recv_exact(fd, choice, 2);
  const std::uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                                  static_cast<std::uint8_t>(target & 0xff)};
  send_all(fd, request, sizeof request);
  std::uint8_t reply[10];
  recv_exact(fd, reply, sizeof reply);
  if (choice[1] != 0 || reply[1] != 0) throw std::runtime_error("SOCKS5 CONNECT refused");
  return fd;
}

// The soft limit on open files raised to the hard one; returns it.
rlim_t raise_open_files() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace

int run(int argc, char** argv, pid_t& echo_pid);

int main(int argc, char** argv) {
  pid_t echo = -1;
  int status = 1;
  try {
    status = run(argc, argv, echo);
  } catch (const std::exception& e) {
    fmt::print(stderr, "idle connections: {}\n", e.what());
  }
  if (echo > 0) {
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
  }
  return status;
}

int run(int argc, char** argv, pid_t& echo_pid) {
  // vesk lifts its own limit the same way (to the hard one, unless it may
  // raise that too).
  const rlim_t files = raise_open_files();
  const int fits = static_cast<int>((files - 256) / 2);
  const int connections = std::min(argc > 1 ? std::atoi(argv[1]) : 10'000, fits);
  const std::string load_before = vesk::bench::load_average();
  vesk::test::TempDir dir("vesk-bench-idle");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 4096);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t target = ntohs(a.sin_port);
  const pid_t echo = ::fork();
  if (echo == 0) echo_forever(listener);
  echo_pid = echo;
  ::close(listener);

  const std::uint16_t proxy = vesk::bench::free_port();
  const fs::path config = dir / "config.yaml";
  std::ofstream(config) << fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: error\n"
                                       "max-connections: 0\nrules:\n  - MATCH,DIRECT\n",
                                       proxy);
  // Its log (a line per connection) goes nowhere: a pipe nobody reads
  // would stall it. exec keeps the pid vesk's own.
  vesk::test::ChildProcess vesk({"/bin/sh", "-c",
                                 fmt::format("exec '{}' -d '{}' -f '{}' >/dev/null 2>&1", VESK_EXECUTABLE,
                                             dir.path().string(), config.string())});
  if (!vesk::test::wait_for_tcp_port(proxy, 30s)) {
    fmt::print(stderr, "vesk did not start\n");
    return 1;
  }
  // A first connection warms up what every connection shares.
  try {
    const int c = socks5_connect(proxy, target);
    ping_pong(c);
    ::close(c);
  } catch (const std::exception&) {
    vesk.stop();
    throw;
  }
  std::this_thread::sleep_for(500ms);
  const std::uint64_t before = rss_kib(vesk.pid());

  std::vector<int> open;
  open.reserve(connections);
  for (int i = 0; i < connections; ++i) {
    const int c = socks5_connect(proxy, target);
    ping_pong(c);
    open.push_back(c);
  }
  std::this_thread::sleep_for(1s);
  const std::uint64_t after = rss_kib(vesk.pid());
  // Every one still relays.
  for (const int c : open) ping_pong(c);
  for (const int c : open) ::close(c);
  const double kib_each = static_cast<double>(after - before) / connections;
  fmt::print("{} idle relayed connections: RSS {} KiB -> {} KiB, {:.2f} KiB each\n", connections, before, after,
             kib_each);
  vesk::bench::limit_figure(fmt::format("idle relayed connection RSS ({} open)", connections), kib_each,
                            "KiB", vesk::bench::at_most(kMaxKibPerConnection));

  // Short HTTP CONNECT sessions, all open at once before any completes.
  int failed = 0;
  std::vector<int> clients;
  for (int i = 0; i < kShortSessions; ++i) {
    const int c = connect_to(proxy);
    const std::string head = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
    send_all(c, head.data(), head.size());
    clients.push_back(c);
  }
  for (int i = 0; i < kShortSessions; ++i) {
    try {
      if (!recv_head(clients[i]).starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT refused");
      std::array<std::uint8_t, 256> request{}, echo{};
      request.fill(static_cast<std::uint8_t>(i));
      send_all(clients[i], request.data(), request.size());
      recv_exact(clients[i], echo.data(), echo.size());
      if (echo != request) throw std::runtime_error("echo differs");
    } catch (const std::exception& e) {
      if (failed++ == 0) fmt::print(stderr, "short session failed: {}\n", e.what());
    }
    ::close(clients[i]);
  }
  fmt::print("{} concurrent short HTTP CONNECT sessions: {} failed\n", kShortSessions, failed);
  vesk::bench::limit_figure(fmt::format("failed of {} concurrent HTTP CONNECT sessions", kShortSessions), failed, "",
                            vesk::bench::at_most(0));
  fmt::print("load average before {} after {}\n", load_before, vesk::bench::load_average());
  vesk.stop();
  return 0;
}
