#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace vesk::platform {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;

// Signals this process may handle or ignore that the child must start with
// at their defaults (an ignored SIGPIPE would otherwise be inherited).
constexpr std::array kDefaultSignals{SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Fd owns one descriptor until it is released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawnp with stdin from the null device and stdout and stderr into
// the pipes' write ends. Everything above them is closed in the child:
// sockets Asio opens and accepts carry no close-on-exec flag, and a child
// holding a copy of a connection would keep it open after we close it.
std::expected<pid_t, std::error_code> spawn_child(const ChildCommand& command, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) {
    auto argv = c_strings(command.argv);
    auto envp = c_strings(command.env);
    rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

}  // namespace

struct ChildProcess::State {
  State(const asio::any_io_executor& ex, pid_t child, int pidfd, Fd out_fd, Fd err_fd, ChildLineHandler handler)
      : strand(asio::make_strand(ex)),
        pid(child),
        exit_fd(strand, pidfd),
        out(strand, out_fd.release()),
        err(strand, err_fd.release()),
        on_line(std::move(handler)),
        done(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  const pid_t pid;
  // A pidfd: readable once the child has ended, and a handle that a reused
  // pid cannot mistake for another process.
  asio::posix::stream_descriptor exit_fd;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;

  // Held while a line is handed over, so that the owner's destructor never
  // returns while its callback runs.
  std::mutex line_mutex;
  ChildLineHandler on_line;

  std::mutex result_mutex;
  std::optional<ChildExit> result;
  // Closed once `result` is set: wakes every waiter.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;

  // deliver hands over one line, in pieces of at most kMaxChildLineBytes.
  void deliver(ChildOutput which, std::string_view line) {
    std::lock_guard lock(line_mutex);
    if (!on_line) return;
    do {
      on_line(which, line.substr(0, kMaxChildLineBytes));
      line.remove_prefix(std::min(line.size(), kMaxChildLineBytes));
    } while (!line.empty());
  }

  asio::awaitable<void> pump(asio::posix::stream_descriptor& fd, ChildOutput which) {
    std::string pending;
    std::array<char, kReadChunk> chunk;
    for (;;) {
      auto [ec, n] = co_await fd.async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) break;
      pending.append(chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        deliver(which, line);
      }
      pending.erase(0, start);
      // Past the cap the line goes in pieces before its end is seen; a line
      // of exactly the cap waits for its newline, as one piece.
      for (; pending.size() > kMaxChildLineBytes; pending.erase(0, kMaxChildLineBytes))
        deliver(which, std::string_view(pending).substr(0, kMaxChildLineBytes));
    }
    if (!pending.empty()) deliver(which, pending);
  }

  asio::awaitable<ChildExit> reap() {
    auto [ec] = co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
    ChildExit exit;
    siginfo_t info{};
    // The child is not reaped before this, so its pid is still its own.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (ec ? WNOHANG : 0)) == 0 && info.si_pid == pid) {
      if (info.si_code == CLD_EXITED)
        exit.code = info.si_status;
      else
        exit.signal = info.si_status;
    }
    co_return exit;
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    ChildExit exit;
    try {
      using namespace asio::experimental::awaitable_operators;
      exit = co_await (self->pump(self->out, ChildOutput::Stdout) && self->pump(self->err, ChildOutput::Stderr) &&
                       self->reap());
    } catch (...) {
    }
    {
      std::lock_guard lock(self->result_mutex);
      self->result = exit;
    }
    self->done.close();
  }
};

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::expected<std::unique_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(const asio::any_io_executor& ex,
                                                                                  const ChildCommand& command,
                                                                                  ChildLineHandler on_line) {
  if (command.argv.empty() || command.argv.front().empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto pid = spawn_child(command, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  // Only the child holds the write ends now: its exit ends the streams.
  out->write.reset();
  err->write.reset();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const std::error_code ec(errno, std::system_category());
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return std::unexpected(ec);
  }
  auto state = std::make_shared<State>(ex, *pid, pidfd, std::move(out->read), std::move(err->read), std::move(on_line));
  asio::co_spawn(state->strand, State::run(state), asio::detached);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(state_->line_mutex);
    state_->on_line = nullptr;
  }
  // Harmless once the child has ended: the pidfd cannot name another process.
  ::syscall(SYS_pidfd_send_signal, state_->exit_fd.native_handle(), SIGKILL, nullptr, 0);
  // A grandchild may still hold the pipes: stop reading them. The exit wait
  // goes on and reaps the child.
  asio::post(state_->strand, [s = state_] {
    boost::system::error_code ignored;
    s->out.close(ignored);
    s->err.close(ignored);
  });
}

pid_t ChildProcess::pid() const noexcept { return state_->pid; }

asio::awaitable<ChildExit> ChildProcess::wait() {
  auto s = state_;
  for (;;) {
    {
      std::lock_guard lock(s->result_mutex);
      if (s->result) co_return *s->result;
    }
    auto [ec] = co_await s->done.async_receive(kNoThrow);
    if (ec && ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
  }
}

}  // namespace vesk::platform
