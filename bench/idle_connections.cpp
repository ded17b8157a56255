// Relay cost at scale, on the vesk executable: the resident set it gains per
// idle relayed connection with 10,000 SOCKS5 CONNECT connections open through
// its mixed port (MATCH,DIRECT) to a listener of this program on 127.0.0.1,
// each having relayed a few bytes both ways and then idle; and 1,000
// concurrent short HTTP CONNECT sessions through the same port, each a
// request and its echo, counting the sessions that failed. Run as root (the
// program lifts its own open-file limit: it holds both ends of every
// connection).
//
// Run: build/bench/vesk_bench_idle_connections [connections, default 10000]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
    if (k <= 0) throw std::runtime_error("connection ended early");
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

int accept_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("accept: {}", std::strerror(errno)));
  return fd;
}

// A relayed connection's proof of life: a byte each way.
void ping_pong(int client, int server) {
  std::uint8_t b = 0x42;
  send_all(client, &b, 1);
  recv_exact(server, &b, 1);
  send_all(server, &b, 1);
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

void raise_open_files(rlim_t n) {
  const rlimit limit{n, n};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("cannot raise the open-file limit");
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 10'000;
  raise_open_files(static_cast<rlim_t>(connections) * 2 + 4096);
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

  const std::uint16_t proxy = vesk::bench::free_port();
  const fs::path config = dir / "config.yaml";
  std::ofstream(config) << fmt::format("mixed-port: {}\nallow-lan: false\nmode: rule\nlog-level: error\n"
                                       "rules:\n  - MATCH,DIRECT\n",
                                       proxy);
  vesk::test::ChildProcess vesk({VESK_EXECUTABLE, "-d", dir.path().string(), "-f", config.string()});
  if (!vesk::test::wait_for_tcp_port(proxy, 30s)) {
    fmt::print(stderr, "vesk did not start\n{}", vesk.output());
    return 1;
  }
  // A first connection warms up what every connection shares.
  {
    const int c = socks5_connect(proxy, target);
    const int s = accept_one(listener);
    ping_pong(c, s);
    ::close(c);
    ::close(s);
  }
  std::this_thread::sleep_for(500ms);
  const std::uint64_t before = rss_kib(vesk.pid());

  std::vector<std::array<int, 2>> open;
  open.reserve(connections);
  for (int i = 0; i < connections; ++i) {
    const int c = socks5_connect(proxy, target);
    const int s = accept_one(listener);
    ping_pong(c, s);
    open.push_back({c, s});
  }
  std::this_thread::sleep_for(1s);
  const std::uint64_t after = rss_kib(vesk.pid());
  // Every one still relays.
  for (const auto& [c, s] : open) ping_pong(c, s);
  for (const auto& [c, s] : open) {
    ::close(c);
    ::close(s);
  }
  const double kib_each = static_cast<double>(after - before) / connections;
  fmt::print("{} idle relayed connections: RSS {} KiB -> {} KiB, {:.2f} KiB each\n", connections, before, after,
             kib_each);
  vesk::bench::limit_figure(fmt::format("idle relayed connection RSS ({}k open)", connections / 1000), kib_each,
                            "KiB", vesk::bench::at_most(kMaxKibPerConnection));

  // Short HTTP CONNECT sessions, all open at once before any completes.
  // The listener accepts them in any order: each client names itself in its
  // first bytes.
  int failed = 0;
  std::vector<int> clients, servers(kShortSessions, -1);
  for (int i = 0; i < kShortSessions; ++i) {
    const int c = connect_to(proxy);
    const std::string head = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
    send_all(c, head.data(), head.size());
    clients.push_back(c);
  }
  int established = 0;
  for (int i = 0; i < kShortSessions; ++i) {
    try {
      if (!recv_head(clients[i]).starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT refused");
      std::array<std::uint8_t, 256> request{};
      request.fill(static_cast<std::uint8_t>(i));
      std::memcpy(request.data(), &i, sizeof i);
      send_all(clients[i], request.data(), request.size());
      ++established;
    } catch (const std::exception& e) {
      if (failed++ == 0) fmt::print(stderr, "short session failed: {}\n", e.what());
      ::close(clients[i]);
      clients[i] = -1;
    }
  }
  for (int k = 0; k < established; ++k) {
    const int s = accept_one(listener);
    int i = -1;
    recv_exact(s, &i, sizeof i);
    if (i < 0 || i >= kShortSessions || servers[i] != -1) throw std::runtime_error("unknown session");
    servers[i] = s;
  }
  for (int i = 0; i < kShortSessions; ++i) {
    if (clients[i] < 0) continue;
    try {
      std::array<std::uint8_t, 256> request{}, echo{};
      request.fill(static_cast<std::uint8_t>(i));
      std::memcpy(request.data(), &i, sizeof i);
      recv_exact(servers[i], echo.data() + sizeof i, echo.size() - sizeof i);
      std::memcpy(echo.data(), &i, sizeof i);
      send_all(servers[i], echo.data(), echo.size());
      ::shutdown(servers[i], SHUT_WR);
      echo.fill(0);
      recv_exact(clients[i], echo.data(), echo.size());
      if (echo != request) throw std::runtime_error("echo differs");
    } catch (const std::exception& e) {
      if (failed++ == 0) fmt::print(stderr, "short session failed: {}\n", e.what());
    }
    ::close(clients[i]);
    ::close(servers[i]);
  }
  fmt::print("{} concurrent short HTTP CONNECT sessions: {} failed\n", kShortSessions, failed);
  vesk::bench::limit_figure(fmt::format("failed of {} concurrent HTTP CONNECT sessions", kShortSessions), failed, "",
                            vesk::bench::at_most(0));
  fmt::print("load average before {} after {}\n", load_before, vesk::bench::load_average());
  vesk.stop();
  ::close(listener);
  return 0;
}
