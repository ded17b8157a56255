// DIRECT's dial_tcp beside bare Asio connects, both to one loopback listener
// in the same run: the adapter's own cost is the literal check on the
// destination and the stream box around the socket. Clients close with
// SO_LINGER 0 (a reset) so that no TIME_WAIT entries pile up and exhaust the
// ephemeral ports.
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/stream/tcp_stream.hpp"
#include "proxy/builtin/direct_adapter.hpp"

namespace {

namespace asio = boost::asio;

void reset_on_close(int fd) {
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

ResettingListener& listener() {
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

void BM_BareAsioConnect(benchmark::State& state) {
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
BENCHMARK(BM_BareAsioConnect)->UseRealTime();

void BM_DirectDialTcp(benchmark::State& state) {
  vesk::proxy::DirectAdapter direct(vesk::common::AdapterType::Direct, {});
  vesk::common::Metadata m;
  m.destinationIP = vesk::common::IpAddr::v4({127, 0, 0, 1});
  m.destinationPort = listener().port();
  vesk::common::DialContext ctx;
  run_loop([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto s = co_await direct.dial_tcp(m, ctx);
      if (!s) {
        state.SkipWithError(s.error().to_string().c_str());
        break;
      }
      reset_on_close(dynamic_cast<vesk::common::TcpStream&>(**s).socket().native_handle());
    }
  });
}
BENCHMARK(BM_DirectDialTcp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
