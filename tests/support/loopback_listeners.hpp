// TCP listeners on several loopback addresses that share one port, each
// answering connects in its own way, for tests of dialers that try the
// addresses of one destination in turn.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

enum class ListenerKind {
  Accepting,  // connects complete (accept_pending takes them)
  Refusing,   // nothing listens: connects are refused at once
  Parked,     // the accept queue is full: connects hang until the caller gives up
};

class LoopbackListeners {
 public:
  // One listener per (address text, kind), all on one port chosen by the
  // kernel. Addresses must be local (any of 127.0.0.0/8, ::1).
  explicit LoopbackListeners(std::vector<std::pair<std::string, ListenerKind>> specs);
  ~LoopbackListeners();
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  std::uint16_t port() const { return port_; }
  // accept_pending accepts, without waiting, every connection queued at the
  // accepting listener on `address` and returns how many there were.
  int accept_pending(const std::string& address);

 private:
  struct Entry {
    std::string address;
    ListenerKind kind;
    int listener = -1;
    int parked_client = -1;
  };
  bool open_all(std::uint16_t port);
  void close_all();

  std::vector<Entry> entries_;
  std::vector<int> accepted_;
  std::uint16_t port_ = 0;
};

}  // namespace vesk::test
