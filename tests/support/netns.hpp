// Network namespaces and child processes for tests that need interfaces,
// routes or peers of their own (run as root).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vesk::test {

// run_command runs `argv` (no shell) to its end and returns its exit status
// (-1 when it could not start or was killed). Its output goes to ours.
int run_command(const std::vector<std::string>& argv);

// CapturedRun: how a child ended and what it wrote.
struct CapturedRun {
  int status = -1;  // exit status; -1 when it could not start or was killed
  std::string out;
  std::string err;
};

// run_captured runs `argv` (no shell) to its end with standard output and
// standard error collected apart. After `guard` (a hang guard, not a timing
// assumption) the child is killed and the status is -1.
CapturedRun run_captured(const std::vector<std::string>& argv,
                         std::chrono::milliseconds guard = std::chrono::seconds(60));
// The same with `input` written to the child's standard input, which is
// then closed.
CapturedRun run_captured(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds guard = std::chrono::seconds(60));

// ThreadNetns moves the calling thread into a fresh network namespace (only a
// loopback interface, down) and back when destroyed. Sockets the thread opens
// meanwhile, and processes it starts, live in that namespace.
class ThreadNetns {
 public:
  ThreadNetns();
  ~ThreadNetns();
  ThreadNetns(const ThreadNetns&) = delete;
  ThreadNetns& operator=(const ThreadNetns&) = delete;

 private:
  int saved_ = -1;
};

// NamedNetns is a namespace made with `ip netns add` (so that peers can be
// started in it with `ip netns exec`), deleted when destroyed.
class NamedNetns {
 public:
  // The name is `prefix` plus the process id and a counter.
  explicit NamedNetns(std::string_view prefix);
  ~NamedNetns();
  NamedNetns(const NamedNetns&) = delete;
  NamedNetns& operator=(const NamedNetns&) = delete;

  const std::string& name() const { return name_; }
  // ip runs "ip -n <name> <args...>" and returns its status.
  int ip(const std::vector<std::string>& args) const;
  // exec_argv prefixes `argv` with "ip netns exec <name>".
  std::vector<std::string> exec_argv(std::vector<std::string> argv) const;

 private:
  std::string name_;
};

// EnterNetns moves the calling thread into a named namespace for its lifetime.
class EnterNetns {
 public:
  explicit EnterNetns(const NamedNetns& ns);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int saved_ = -1;
};

// ChildProcess runs `argv` (no shell) with stdout and stderr on one pipe;
// destroying it sends SIGTERM and reaps the child. With Input::Pipe its
// standard input is a pipe that write_input feeds (for interactive peers
// such as openssl s_server); otherwise it inherits ours.
class ChildProcess {
 public:
  enum class Input { Inherit, Pipe };

  explicit ChildProcess(const std::vector<std::string>& argv, Input input = Input::Inherit);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // wait_for_line reads output lines until one satisfies `match` and returns
  // it; nothing when the output ends first, or after `guard` (a hang guard,
  // not a timing assumption). Every line read is kept in output().
  std::optional<std::string> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds guard = std::chrono::seconds(30));
  // stop sends `sig` (SIGTERM by default) to the child's process group,
  // waits for the end and returns the exit status.
  int stop(int sig = SIGTERM);
  // exited: the exit status (-1 when killed) once the child has ended by
  // itself, reaping it; nothing while it runs.
  std::optional<int> exited();
  const std::string& output() const { return output_; }

  // write_input writes all of `text` to the child's standard input (made
  // with Input::Pipe) and returns false when the child no longer reads it.
  bool write_input(std::string_view text);
  // close_input ends the child's standard input.
  void close_input();

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // once reaped by exited()
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
  std::string output_;
};

// Ran: how a program run to its end exited, and everything it printed.
struct Ran {
  int status = -1;
  std::string output;
};

// run_to_end runs `argv` until its output ends and returns its status and
// output; after `guard` (a hang guard) it is stopped.
Ran run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds guard = std::chrono::seconds(60));

// connect_loopback opens a blocking TCP connection to 127.0.0.1:port (with
// `ipv6`, [::1]:port) and returns its descriptor (the caller closes it), or
// -1 when refused.
int connect_loopback(std::uint16_t port, bool ipv6 = false);

// wait_for_tcp_port polls 127.0.0.1:port (with `ipv6`, [::1]:port) until a
// connection is accepted (closing it again) and returns true; false after
// `guard` (a hang guard for peers without a readiness signal, not a timing
// assumption).
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds guard = std::chrono::seconds(30),
                       bool ipv6 = false);

// wait_for_udp_port polls the kernel's UDP table of this thread's namespace
// until a socket is bound to 127.0.0.1:port and returns true; false after
// `guard` (a hang guard, as above).
bool wait_for_udp_port(std::uint16_t port, std::chrono::milliseconds guard = std::chrono::seconds(30));

}  // namespace vesk::test
