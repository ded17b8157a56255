// LogSink: where finished log lines go (standard output, the service log
// file, a test buffer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vesk::common::log {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // write takes one complete line, newline included. Called from any thread;
  // implementations serialise as they need.
  virtual void write(std::string line) = 0;
};
using LogSinkPtr = std::unique_ptr<LogSink>;

// The wall clock of the log pipeline, injectable for tests.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
LogClock system_log_clock();

// A sink writing each line with one write(2) to a file descriptor it does not
// own (1 for standard output, 2 for standard error).
LogSinkPtr make_fd_sink(int fd);

}  // namespace vesk::common::log
