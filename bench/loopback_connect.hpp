// Loopback TCP connect helpers shared by the benchmarks that measure
// something beside a bare connect: a listener that resets every accepted
// connection, and a runner for one benchmark-loop coroutine. Clients close
// with SO_LINGER 0 (a reset) so that no TIME_WAIT entries pile up and exhaust
// the ephemeral ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::bench {

namespace asio = boost::asio;

inline void reset_on_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Accepts on 127.0.0.1 and closes each connection once the client has reset
// it (a reset sent before the client sees its connect complete would fail
// the connect).
class ResettingListener {
 public:
  ResettingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, SOMAXCONN) != 0)
      throw std::runtime_error("listener");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = fd_}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingListener() {
    stop_ = true;
    thread_.join();
    close(epoll_);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Polls with a short wait so that the destructor's stop is seen.
  static constexpr int kPollMs = 50;
  static constexpr int kEvents = 64;

  void serve() {
    epoll_event events[kEvents];
    while (!stop_.load()) {
      int n = epoll_wait(epoll_, events, kEvents, kPollMs);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd != fd_) {
          close(fd);  // the client's reset arrived
          continue;
        }
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event ev{EPOLLIN | EPOLLRDHUP, {.fd = c}};
          epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
        }
      }
    }
  }

  int fd_ = -1;
  int epoll_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline ResettingListener& listener() {
  static ResettingListener l;
  return l;
}

// Runs `body` (which holds the benchmark loop) as one coroutine to its end.
template <class F>
void run_loop(F body) {
  asio::io_context io;
  std::exception_ptr failed;
  asio::co_spawn(io, body(), [&failed](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

// bare_connect_loop: the benchmark loop of plain Asio connects to listener().
inline void bare_connect_loop(benchmark::State& state) {
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), listener().port());
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect(to, asio::use_awaitable);
      reset_on_close(s.native_handle());
    }
  });
}

}  // namespace vesk::bench
