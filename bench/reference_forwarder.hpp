// ReferenceForwarder: the plainest fast TCP forwarder, as a yardstick for
// the relay on this host in the same minute. It accepts on 127.0.0.1, connects
// to a fixed port on 127.0.0.1 (or, in SOCKS5 mode, to the address of a
// minimal no-auth CONNECT request), and moves each direction on a thread of
// its own with blocking splice(2) through a pipe enlarged to 1 MiB. No
// counting, no fairness, no idle handling: what it reaches is roughly the
// best a user-space relay gets here, so the relay's gap to it is its own and
// its gap to straight loopback beyond that is the host's. Its threads inherit
// the creating thread's CPU affinity.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::bench {

class ReferenceForwarder {
 public:
  static constexpr int kPipeSize = 1 << 20;

  // target_port: where every connection goes; 0 with socks5 = true takes the
  // target from each connection's SOCKS5 request instead.
  explicit ReferenceForwarder(std::uint16_t target_port, bool socks5 = false)
      : target_port_(target_port), socks5_(socks5) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0)
      throw std::runtime_error("reference forwarder: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ReferenceForwarder(const ReferenceForwarder&) = delete;
  ReferenceForwarder& operator=(const ReferenceForwarder&) = delete;

  ~ReferenceForwarder() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> connections;
    {
      const std::lock_guard lock(mutex_);
      // Connections still open end now: their blocked splices return.
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
  }

  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // A write to a socket whose peer has gone raises SIGPIPE at the writing
  // thread; blocked there, the splice reports EPIPE instead.
  static void block_sigpipe() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // As the relay's TCP streams have it, so that both send alike.
  static void set_nodelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  static bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  static bool write_all(int fd, const void* buf, std::size_t n) {
    return ::send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }

  // The no-auth greeting and a CONNECT to an IPv4 address; the target's
  // port, or 0 for anything else.
  static std::uint16_t socks5_accept(int fd) {
    std::uint8_t head[2];
    if (!read_exact(fd, head, 2) || head[0] != 5) return 0;
    std::array<std::uint8_t, 255> methods{};
    if (!read_exact(fd, methods.data(), head[1])) return 0;
    const std::uint8_t no_auth[2] = {5, 0};
    if (!write_all(fd, no_auth, 2)) return 0;
    std::uint8_t req[10];
    if (!read_exact(fd, req, 10) || req[1] != 1 || req[3] != 1) return 0;
    const std::uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!write_all(fd, ok, sizeof ok)) return 0;
    return static_cast<std::uint16_t>(req[8] << 8 | req[9]);
  }

  // A direction ends at the source's end of stream or at the first error
  // either way, passing it on as a half-close: a reset here would reach the
  // other side before the last bytes it was sent (an iperf3 server's "busy"
  // answer, say).
  static void splice_direction(int src, int dst) {
    block_sigpipe();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ::shutdown(dst, SHUT_WR);
      return;
    }
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, kPipeSize);
    for (bool open = true; open;) {
      const ssize_t n = ::splice(src, nullptr, pipe_fds[1], nullptr, kPipeSize, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t left = n; left > 0;) {
        const ssize_t m = ::splice(pipe_fds[0], nullptr, dst, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) {
          open = false;
          break;
        }
        left -= m;
      }
    }
    ::shutdown(dst, SHUT_WR);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }

  void connection(int client) {
    block_sigpipe();
    const std::uint16_t port = socks5_ ? socks5_accept(client) : target_port_;
    int remote = -1;
    if (port != 0) {
      remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      set_nodelay(remote);
      const sockaddr_in a = loopback(port);
      if (::connect(remote, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(remote);
        remote = -1;
      }
    }
    if (remote >= 0) {
      track(remote, true);
      std::thread up([&] { splice_direction(client, remote); });
      splice_direction(remote, client);
      up.join();
      track(remote, false);
      ::close(remote);
    }
    track(client, false);
    ::close(client);
  }

  void track(int fd, bool open) {
    const std::lock_guard lock(mutex_);
    if (open) {
      open_fds_.push_back(fd);
    } else {
      std::erase(open_fds_, fd);
    }
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      set_nodelay(fd);
      const std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { connection(fd); });
    }
  }

  std::uint16_t target_port_;
  bool socks5_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace vesk::bench
