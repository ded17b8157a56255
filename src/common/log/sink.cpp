#include "common/log/sink.hpp"

#include <cerrno>
#include <unistd.h>

namespace vesk::common::log {
namespace {

class FdSink final : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  void write(std::string line) override {
    // One call per line keeps concurrent lines whole on a pipe or terminal.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing console
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

LogClock system_log_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

LogSinkPtr make_fd_sink(int fd) { return std::make_unique<FdSink>(fd); }

}  // namespace vesk::common::log
