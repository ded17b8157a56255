/*
 * Opens listeners on several addresses that share one port number but treat a connect differently.
 * The first listener gets its port from the kernel and the others must bind the same one; if a
 * bind, listen or parked connect fails, the sockets are closed and another port is tried. Accepted
 * sockets stay open until close_all().
 */
#include "support/loopback_listeners.hpp"

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::test {
namespace {

// Attempts at finding a port that is free on every address.
constexpr int kPortAttempts = 20;

struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Both pointers view the same storage, and the parse that succeeds decides family and length. Text
// in neither form throws, so a returned address has a nonzero length.
Sockaddr make_addr(const std::string& text, std::uint16_t port) {
  Sockaddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    throw std::invalid_argument("not an IP address: " + text);
  }
  return a;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

}  // namespace

LoopbackListeners::LoopbackListeners(std::vector<std::pair<std::string, ListenerKind>> specs) {
  for (auto& [address, kind] : specs) entries_.push_back(Entry{address, kind});
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (open_all(0)) return;
    close_all();
  }
  throw std::runtime_error("no port free on every listener address");
}

LoopbackListeners::~LoopbackListeners() { close_all(); }

// May return false with some sockets open, so the caller must run close_all() before retrying.
// With port 0, the first listener might get 40001, and the next must then bind 40001 too.
bool LoopbackListeners::open_all(std::uint16_t port) {
  port_ = port;
  for (Entry& e : entries_) {
    if (e.kind == ListenerKind::Refusing) continue;
    Sockaddr a = make_addr(e.address, port_);
    e.listener = socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (e.listener < 0 || bind(e.listener, reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0) return false;
    if (port_ == 0) {
      port_ = bound_port(e.listener);
      // The parked client connects through this address, which therefore needs the real port
      // rather than 0.
      a = make_addr(e.address, port_);
    }
    // A backlog of 0 still queues one connection; the parked client takes
    // that place, and the kernel drops the SYNs of every later connect.
    if (listen(e.listener, e.kind == ListenerKind::Parked ? 0 : SOMAXCONN) != 0) return false;
    if (e.kind == ListenerKind::Parked) {
      e.parked_client = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(e.parked_client, reinterpret_cast<sockaddr*>(&a.storage), a.len) != 0) return false;
    }
  }
  // A refusing address must have nothing on the port either.
  for (Entry& e : entries_) {
    if (e.kind != ListenerKind::Refusing) continue;
    Sockaddr a = make_addr(e.address, port_);
    int probe = socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A trial bind shows whether the port is free. The probe never listens and is closed at once,
    // so later connects are refused.
    bool free = bind(probe, reinterpret_cast<sockaddr*>(&a.storage), a.len) == 0;
    close(probe);
    if (!free) return false;
  }
  // Port 0 here means that no entry opened a listener, as with refusing addresses alone; the
  // constructor then runs out of attempts and throws.
  return port_ != 0;
}

void LoopbackListeners::close_all() {
  for (Entry& e : entries_) {
    if (e.parked_client >= 0) close(e.parked_client);
    if (e.listener >= 0) close(e.listener);
    // Reset to -1 so that a repeated call closes nothing twice.
    e.parked_client = e.listener = -1;
  }
  for (int fd : accepted_) close(fd);
  accepted_.clear();
}

int LoopbackListeners::accept_pending(const std::string& address) {
  for (Entry& e : entries_) {
    if (e.address != address || e.kind != ListenerKind::Accepting) continue;
    int n = 0;
    for (;;) {
      // The listener is non-blocking, so an empty queue ends the loop, and the result counts only
      // connections taken by this call.
      int fd = accept4(e.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return n;
      accepted_.push_back(fd);
      ++n;
    }
  }
  throw std::invalid_argument("no accepting listener on " + address);
}

}  // namespace vesk::test
