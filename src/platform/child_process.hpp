// ChildProcess: an external program run for the system (plugins, service
// commands, system settings). It is started by posix_spawn with an argv and
// an environment, never through a shell; its standard input is the null
// device, and its standard output and error are read line by line and
// handed to a callback, which the owner connects to the log. The child is
// killed when its owner drops the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vesk::platform {

// A longer line is handed over in pieces of this size.
inline constexpr std::size_t kMaxChildLineBytes = 16 * 1024;

struct ChildCommand {
  // argv[0] names the program: a path, or a name looked up on the PATH of
  // this process. Must not be empty.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
};

enum class ChildOutput { Stdout, Stderr };

// Called with each line, without its "\n" (and without a "\r" before it); a
// last line without a newline is handed over at the end of the stream. Runs
// on the object's strand, never after the object is gone; it must not
// destroy the object itself.
using ChildLineHandler = std::function<void(ChildOutput, std::string_view line)>;

struct ChildExit {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  bool operator==(const ChildExit&) const = default;
};

// current_environment: this process's environment, "NAME=value" each.
std::vector<std::string> current_environment();

class ChildProcess {
 public:
  // spawn starts the program and the reading of its output on `ex`. The
  // error is the one posix_spawn (or the pipes before it) reported, for
  // example no_such_file_or_directory for a program that is not found.
  static std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                                              const ChildCommand& command,
                                                                              ChildLineHandler on_line);

  // Kills the child (SIGKILL) unless it has ended, stops its output, and
  // lets the runtime reap it; no callback runs once this returns.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept;

  // wait completes once the child has ended and both output streams have
  // been handed over to their end. Any number of waiters.
  boost::asio::awaitable<ChildExit> wait();

 private:
  struct State;

  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace vesk::platform
