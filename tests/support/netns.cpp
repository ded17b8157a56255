/*
 * Starts programs, collects what they print, switches threads between network namespaces and
 * probes loopback ports. Each child is spawned with an argument list from c_argv, and wait_status
 * turns its end into one int. ThreadNetns and EnterNetns save the thread's current namespace as a
 * descriptor, switch, and go back to it in their destructors. ChildProcess keeps a child running
 * between calls and gathers its output only inside wait_for_line, while run_collecting polls its
 * pipes until both output streams end or time runs out.
 */
#include "support/netns.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::test {
namespace {

// The pointers borrow the strings in `argv`, so it must outlive the result unchanged. The closing
// null ends the list for the spawn call.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reaps `pid` and folds its end into one number: exit(3) gives 3, death by a signal gives -1. A
// wait interrupted by a signal handler is retried, since giving up would leave the child unreaped.
int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Network namespaces belong to threads, so thread-self is opened; /proc/self would name the main
// thread's namespace. The open descriptor also keeps the namespace alive while no thread is in it.
int open_own_netns() {
  int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("open own netns: ") + std::strerror(errno));
  return fd;
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  pid_t pid;
  auto args = c_argv(argv);
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return wait_status(pid);
}

namespace {

// Runs `argv` with stdout and stderr collected apart; with `input`, that is
// written to its stdin (otherwise the child shares ours).
// close_inherited_descriptors: the child keeps only its standard streams.
// The test's own sockets (Asio opens them without close-on-exec) must not
// live on in a peer: a connection the test closes would stay open there.
void close_inherited_descriptors(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

CapturedRun run_collecting(const std::vector<std::string>& argv, const std::string_view* input,
                           std::chrono::milliseconds guard) {
  CapturedRun run;
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (input && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // File actions run in the order they were added: closing from 3 up before the dup2 calls would
  // take away the pipe ends they copy.
  close_inherited_descriptors(actions);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends, or the reads below would never see end of
  // file.
  close(out[1]);
  close(err[1]);
  if (input) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (input) close(in[1]);
    return run;
  }
  std::size_t written = 0;
  if (input) {
    // A child that exits without reading all its input must fail the run,
    // not kill the test binary.
    static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    // A blocking write larger than the pipe's free space could stall here while the child stalls
    // on its own full output pipe; without blocking, the loop serves both directions.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (input->empty()) {
      close(in[1]);
      in[1] = -1;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + guard;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input ? in[1] : -1, POLLOUT, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // `written` carries over short writes: of 100000 bytes, a first write that takes 65536
      // leaves 34464 for later rounds.
      const ssize_t n = write(fds[2].fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Everything written, or the child stopped reading: its end of input.
      if (written == input->size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  const int status = wait_status(pid);
  run.status = killed ? -1 : status;
  return run;
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds guard) {
  return run_collecting(argv, nullptr, guard);
}

CapturedRun run_captured(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds guard) {
  return run_collecting(argv, &input, guard);
}

// saved_ is filled before unshare, because afterwards thread-self would name the new namespace.
ThreadNetns::ThreadNetns() : saved_(open_own_netns()) {
  if (unshare(CLONE_NEWNET) != 0)
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
}

ThreadNetns::~ThreadNetns() {
  // setns moves just the calling thread, so the object has to be destroyed on the thread that
  // created it.
  setns(saved_, CLONE_NEWNET);
  close(saved_);
}

NamedNetns::NamedNetns(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, the counter separates objects
  // within one: prefix "peer" in process 4242 gives peer-4242-0, then peer-4242-1.
  name_ = std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (run_command({"ip", "netns", "add", name_}) != 0)
    throw std::runtime_error("ip netns add " + name_ + " failed");
  ip({"link", "set", "lo", "up"});
}

NamedNetns::~NamedNetns() { run_command({"ip", "netns", "del", name_}); }

int NamedNetns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::vector<std::string> NamedNetns::exec_argv(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

EnterNetns::EnterNetns(const NamedNetns& ns) : saved_(open_own_netns()) {
  int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter netns " + ns.name() + ": " + std::strerror(errno));
  close(fd);
}

EnterNetns::~EnterNetns() {
  setns(saved_, CLONE_NEWNET);
  close(saved_);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Input input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int in[2] = {-1, -1};
  if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  close_inherited_descriptors(actions);
  // Own process group, so that stop() also reaches what the child starts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which stop() relies on when it
  // signals -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    close(fds[0]);
    if (in[1] >= 0) close(in[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out_ = fds[0];
  in_ = in[1];
}

ChildProcess::~ChildProcess() {
  close_input();
  if (pid_ > 0) stop();
  if (out_ >= 0) close(out_);
}

bool ChildProcess::write_input(std::string_view text) {
  // A child that went away must fail the write, not end the test process.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  // The pipe may take only part of the text, so the rest is offered again; the call blocks while
  // the pipe is full. Without an open input the result is false, even for empty text.
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return in_ >= 0;
}

void ChildProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// pending_ holds bytes not yet split into lines and lasts across calls. If it holds the lines
// "boot" and "ready" and an unfinished "x", a match on "ready" drops "boot", returns "ready" and
// keeps "x" for the next call. Skipped lines are not offered again, and a last line without a
// newline is not matched, though output_ has both.
std::optional<std::string> ChildProcess::wait_for_line(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds guard) {
  auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (match(line)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
    output_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::exited() {
  if (pid_ <= 0) return status_;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. pid_ is cleared after reaping because
  // the kernel may give that number to another process, which stop() must not signal.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return status_;
}

int ChildProcess::stop(int sig) {
  if (pid_ <= 0) return status_;
  // The negative pid addresses the whole group, but only the direct child is waited for. A child
  // that the signal kills yields -1, one that handles it and exits yields its own status.
  kill(-pid_, sig);
  int status = wait_status(pid_);
  pid_ = -1;
  return status;
}

Ran run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds guard) {
  ChildProcess child(argv);
  // The predicate rejects every line, so this reads until the output ends or the guard passes. A
  // child that has already exited keeps its status, as the signal in stop() cannot change it.
  child.wait_for_line([](std::string_view) { return false; }, guard);
  Ran r;
  r.status = child.stop();
  r.output = child.output();
  return r;
}

int connect_loopback(std::uint16_t port, bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    len = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof sa;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The deadline is checked after a probe, so even a zero guard tries once. The peer sees the
// successful probe as a real connection, which matters if it serves a limited number.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds guard, bool ipv6) {
  // Pause between probes of a peer that has no readiness signal.
  constexpr auto kProbeInterval = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (const int fd = connect_loopback(port, ipv6); fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeInterval);
  }
}

bool wait_for_udp_port(std::uint16_t port, std::chrono::milliseconds guard) {
  constexpr auto kProbeInterval = std::chrono::milliseconds(10);
  // The local address column: 127.0.0.1 as the kernel prints it, then the port.
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::ifstream table("/proc/thread-self/net/udp");
    for (std::string line; std::getline(table, line);) {
      // The first colon and space end the slot number, so the comparison is held to the local
      // column; a remote address further along cannot match.
      const auto at = line.find(": ");
      if (at != std::string::npos && line.compare(at + 2, std::strlen(local), local) == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace vesk::test
