#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"
#include "common/async/yield.hpp"
#include "common/stream/asio_error.hpp"
#include "common/stream/tcp_stream.hpp"

namespace vesk::tunnel {

SplicePipe::~SplicePipe() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
}

bool SplicePipe::open() noexcept {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  // Past the per-user pipe page limit the kernel refuses to enlarge (EPERM)
  // and may even hand out a smaller pipe: keep what it gives if it is big
  // enough to pay for the two syscalls per chunk.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kRelaySplicePipe));
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size < static_cast<int>(kRelaySpliceMinPipe)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  read_end_ = fds[0];
  write_end_ = fds[1];
  capacity_ = static_cast<std::size_t>(size);
  return true;
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWriteZeroText = "write zero bytes to writer";

// What the two directions and the linger watch share. All three run on the
// caller's strand, so none of it needs a lock.
struct RelayShared {
  explicit RelayShared(const asio::any_io_executor& ex)
      : wake(ex, Clock::time_point::max()) {}

  // The linger watch sleeps on it; a direction that finishes cancels it so
  // the watch looks at the state again.
  asio::steady_timer wake;
  // Exactly one direction is done: writes of the other note their time.
  bool lingering = false;
  Clock::time_point last_progress{};
  // How often a spliced direction's raised low mark is looked at.
  Clock::duration tail_tick{};
};

enum class Direction : std::uint8_t { Up, Down };

// The ends of a direction that are plain TCP sockets (null where not).
struct SocketEnds {
  common::TcpStream* src = nullptr;
  common::TcpStream* dst = nullptr;
};

void count_written(CopyDirection& d, std::size_t n, Direction direction, ConnectionGuard& guard,
                   RelayShared& shared) {
  d.amount += n;
  if (direction == Direction::Up) {
    guard.add_upload(n);
  } else {
    guard.add_download(n);
  }
  if (shared.lingering) shared.last_progress = Clock::now();
}

asio::awaitable<void> wait_socket(asio::ip::tcp::socket& socket, asio::socket_base::wait_type what) {
  auto wait = socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  if (ec) common::throw_stream_error(ec);
}

[[noreturn]] void throw_errno(int code) {
  common::throw_stream_error(boost::system::error_code(code, boost::system::system_category()));
}

// Both sockets are non-blocking, and so is the pipe: every splice returns at
// once, and EAGAIN is waited for on the socket it concerns.
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// What a spliced direction does after a turn of splices.
enum class SpliceNext : std::uint8_t { WaitRead, WaitWrite, Yield, Done };

struct SpliceTurn {
  SpliceNext next;
  // Bytes the turn took from the source.
  std::size_t read = 0;
};

// While it lives, SIGPIPE is blocked at the calling thread. splice has no
// MSG_NOSIGNAL: a write to a socket whose peer has gone raises SIGPIPE at the
// calling thread, so the signal is held back across a turn of splices and one
// they raised is taken back, leaving the EPIPE alone. It may be raised by a
// later part of a splice that still reports the bytes of its first part, so a
// pending one is looked for however the turn ended. Once per turn, not per
// splice: three syscalls apiece would outnumber the splices.
class SigpipeHold {
 public:
  SigpipeHold() noexcept {
    ::sigemptyset(&sigpipe_);
    ::sigaddset(&sigpipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_);
  }
  ~SigpipeHold() {
    const int error = errno;
    sigset_t pending;
    if (!::sigismember(&old_, SIGPIPE) && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE)) {
      const timespec now{};
      (void)::sigtimedwait(&sigpipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = error;
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t old_;
};

// set_rcvlowat sets the source socket's low mark; a failure leaves the
// mark (and the direction's note of it) as it was. Lowering it makes a
// socket that holds bytes readable at once.
void set_rcvlowat(int fd, CopyDirection& d, int mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) d.rcvlowat = mark;
}

// sleep_on waits on a timer of the relay's. A wake-up (the timer cancelled
// by a direction) returns false like the expiry; true tells that the relay's
// own cancellation ended it.
asio::awaitable<bool> sleep_on(asio::steady_timer& timer) {
  boost::system::error_code ec;
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// TailWatch: what a spliced direction shares with the watch of its low
// mark. The watch sleeps on `timer` while the mark is not raised.
struct TailWatch {
  explicit TailWatch(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool idle = false;
};

// tail_watch: the guard of a spliced direction's raised low mark (see
// kRelayRcvLowat). Once a tick, if the direction has waited for its source
// since the last tick, its mark goes back to 1, so the tail of a burst waits
// two ticks at most, and the direction is woken per segment again until
// another turn fills the mark. Sleeps while the mark is not raised, or the
// source has ended (the relay resets the mark). It ends only when cancelled,
// and then returns: the splice loop beside it ended, or its error or
// cancellation is the direction's.
asio::awaitable<void> tail_watch(CopyDirection& d, int src, TailWatch& watch, Clock::duration tick) {
  std::uint64_t seen = 0;
  for (;;) {
    bool raised = d.rcvlowat > 1 && !d.read_done;
    if (raised && d.waiting_read && d.read_waits == seen) {
      set_rcvlowat(src, d, 1);
      raised = false;
    }
    seen = d.read_waits;
    watch.idle = !raised;
    if (raised) {
      watch.timer.expires_after(tick);
    } else {
      watch.timer.expires_at(Clock::time_point::max());
    }
    auto sleep = sleep_on(watch.timer);
    const bool cancelled = co_await std::move(sleep);
    if (cancelled) co_return;
  }
}

// splice_turn: splices of one direction until neither socket moves, the
// direction is done, or the turn has used its share of the worker thread.
// The source is read while the pipe has room and the destination written
// while it holds bytes, so both sockets stay busy; when neither moves, the
// direction waits for the destination if the pipe holds bytes, else for the
// source. What the pipe holds is all that is in flight: a resumed direction
// starts from it. Synchronous, so the signal mask stays on one thread.
SpliceTurn splice_turn(int src, int dst, CopyDirection& d, Direction direction, ConnectionGuard& guard,
                       RelayShared& shared) {
  const SigpipeHold hold;
  std::size_t turn_steps = 0;
  std::size_t turn_bytes = 0;
  std::size_t turn_read = 0;
  for (;;) {
    bool moved = false;
    if (!d.read_done && d.pipe.held < d.pipe.capacity()) {
      const ssize_t n = ::splice(src, nullptr, d.pipe.write_end(), nullptr, d.pipe.capacity() - d.pipe.held,
                                 kSpliceFlags);
      if (n > 0) {
        d.pipe.held += static_cast<std::size_t>(n);
        turn_read += static_cast<std::size_t>(n);
        moved = true;
      } else if (n == 0) {
        d.read_done = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        throw_errno(errno);
      }
    }
    if (d.pipe.held > 0) {
      const ssize_t n = ::splice(d.pipe.read_end(), nullptr, dst, nullptr, d.pipe.held, kSpliceFlags);
      if (n > 0) {
        const auto written = static_cast<std::size_t>(n);
        d.pipe.held -= written;
        count_written(d, written, direction, guard, shared);
        turn_bytes += written;
        moved = true;
      } else if (n == 0) {
        throw common::IoError(common::IoErrorKind::WriteZero, std::string(kWriteZeroText));
      } else if (errno != EAGAIN && errno != EINTR) {
        throw_errno(errno);
      }
    }
    if (d.read_done && d.pipe.held == 0) return {SpliceNext::Done, turn_read};
    if (!moved) return {d.pipe.held > 0 ? SpliceNext::WaitWrite : SpliceNext::WaitRead, turn_read};
    if (++turn_steps >= kRelayTurnSteps || turn_bytes >= kRelaySpliceTurnBytes) return {SpliceNext::Yield, turn_read};
  }
}

// splice_loop: the rest of a direction through its pipe (see splice_turn),
// until its source ended and the pipe is empty.
asio::awaitable<void> splice_loop(SocketEnds ends, CopyDirection& d, Direction direction, ConnectionGuard& guard,
                                  RelayShared& shared, TailWatch& watch) {
  asio::ip::tcp::socket& src = ends.src->socket();
  asio::ip::tcp::socket& dst = ends.dst->socket();
  for (;;) {
    const SpliceTurn turn = splice_turn(src.native_handle(), dst.native_handle(), d, direction, guard, shared);
    const SpliceNext next = turn.next;
    if (next == SpliceNext::Done) break;
    if (next == SpliceNext::Yield) {
      auto yield = common::yield_now();
      co_await std::move(yield);
    } else if (next == SpliceNext::WaitWrite) {
      auto wait = wait_socket(dst, asio::socket_base::wait_write);
      co_await std::move(wait);
    } else {
      // A turn that read a mark's worth finds the sender ahead: sleep
      // until the source holds that much (or ends, fails, or the tail
      // watch lowers the mark) instead of waking per segment.
      if (turn.read >= kRelayRcvLowat && d.rcvlowat < static_cast<int>(kRelayRcvLowat)) {
        set_rcvlowat(src.native_handle(), d, static_cast<int>(kRelayRcvLowat));
        if (watch.idle) watch.timer.cancel();
      }
      ++d.read_waits;
      d.waiting_read = true;
      auto wait = wait_socket(src, asio::socket_base::wait_read);
      co_await std::move(wait);
      d.waiting_read = false;
    }
  }
}

// splice_direction: splice_loop beside the watch of its low mark, then the
// half-close.
asio::awaitable<void> splice_direction(SocketEnds ends, CopyDirection& d, Direction direction,
                                       ConnectionGuard& guard, RelayShared& shared) {
  const auto ex = co_await asio::this_coro::executor;
  TailWatch watch(ex);
  auto loop = splice_loop(ends, d, direction, guard, shared, watch);
  auto tail = tail_watch(d, ends.src->socket().native_handle(), watch, shared.tail_tick);
  auto both = common::race(std::move(loop), std::move(tail));
  const auto ended = co_await std::move(both);
  // The watch returns only once cancelled: the loop ended first, or both
  // were cancelled, and the loop's outcome is the direction's.
  if (const std::exception_ptr e = common::error_of(std::get<0>(ended.outcomes))) std::rethrow_exception(e);
  auto shutdown = ends.dst->shutdown();
  co_await std::move(shutdown);
  d.done = true;
}

// linger_after: the rest of a direction that is done. It returns when the
// other direction is done too, or when that one wrote nothing for `linger`;
// its return ends the relay. The direction finishing second wakes the first
// one's wait, so that both see it. Cancelled (the relay ended by the other
// child, or its caller was cancelled), it returns too rather than throwing:
// relay_streams tells the caller's cancellation apart.
asio::awaitable<void> linger_after(const CopyDirection& other, RelayShared& shared, Clock::duration linger) {
  shared.wake.cancel();
  if (other.done) co_return;
  if (!shared.lingering) {
    shared.lingering = true;
    shared.last_progress = Clock::now();
  }
  for (;;) {
    if (other.done) co_return;
    const auto expiry = shared.last_progress + linger;
    if (Clock::now() >= expiry) co_return;
    shared.wake.expires_at(expiry);
    auto sleep = sleep_on(shared.wake);
    const bool cancelled = co_await std::move(sleep);
    if (cancelled) co_return;
  }
}

// copy_direction moves one direction until it is done, then lingers (see
// linger_after): it returns only when the relay is over.
asio::awaitable<void> copy_direction(common::ProxyStream& src, common::ProxyStream& dst, CopyDirection& d,
                                     const CopyDirection& other, Direction direction, ConnectionGuard& guard,
                                     RelayShared& shared, SocketEnds sockets, Clock::duration linger) {
  std::size_t turn_steps = 0;
  std::size_t turn_bytes = 0;
  while (!d.done) {
    if (d.pos == d.cap && !d.read_done) {
      if (sockets.src && sockets.dst &&
          (d.pipe.is_open() || (d.amount >= kRelayHeapBufferAfter && !d.splice_refused))) {
        if (d.pipe.is_open() || d.pipe.open()) {
          // Bulk between two sockets: the buffer has nothing left to write
          // (and TCP nothing to flush), so the pipe takes over from here.
          d.heap_buffer.reset();
          d.first_buffer.reset();
          auto spliced = splice_direction(sockets, d, direction, guard, shared);
          co_await std::move(spliced);
          break;
        }
        d.splice_refused = true;
      }
      // The read may wait: what was written must not sit in the
      // destination's buffers meanwhile.
      if (d.need_flush) {
        auto flush = dst.flush();
        co_await std::move(flush);
        d.need_flush = false;
      }
      // A socket with nothing to read: wait without a buffer, so that idle
      // connections hold none (end of stream and errors make it readable
      // too, and the read below reports them).
      if (sockets.src) {
        boost::system::error_code ec;
        if (sockets.src->socket().available(ec) == 0 && !ec) {
          d.first_buffer.reset();
          d.heap_buffer.reset();
          auto wait = wait_socket(sockets.src->socket(), asio::socket_base::wait_read);
          co_await std::move(wait);
        }
      }
      if (d.amount >= kRelayHeapBufferAfter && !d.heap_buffer) {
        d.heap_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayHeapBuffer);
        d.first_buffer.reset();
      }
      const auto buf = d.buffer();
      auto read = src.read(asio::buffer(buf.data(), buf.size()));
      const std::size_t n = co_await std::move(read);
      if (n == 0) {
        d.read_done = true;
      } else {
        d.pos = 0;
        d.cap = n;
      }
    }
    while (d.pos < d.cap) {
      const auto buf = d.buffer();
      auto write = dst.write(asio::buffer(buf.data() + d.pos, d.cap - d.pos));
      const std::size_t n = co_await std::move(write);
      if (n == 0) throw common::IoError(common::IoErrorKind::WriteZero, std::string(kWriteZeroText));
      d.pos += n;
      count_written(d, n, direction, guard, shared);
      d.need_flush = true;
      turn_bytes += n;
    }
    if (d.read_done) {
      auto flush = dst.flush();
      co_await std::move(flush);
      d.need_flush = false;
      auto shutdown = dst.shutdown();
      co_await std::move(shutdown);
      d.done = true;
      break;
    }
    if (++turn_steps >= kRelayTurnSteps || turn_bytes >= kRelayTurnBytes) {
      auto yield = common::yield_now();
      co_await std::move(yield);
      turn_steps = 0;
      turn_bytes = 0;
    }
  }
  auto watch = linger_after(other, shared, linger);
  co_await std::move(watch);
}

// How the relay's children ended, in child order (up, down, then the close
// watch if there is one), and the order they ended in.
struct RelayEnds {
  std::vector<std::exception_ptr> errors;
  std::vector<std::size_t> order;
};

template <class... T>
RelayEnds relay_ends(const common::Raced<T...>& ended) {
  RelayEnds ends;
  std::apply([&](const auto&... outcome) { (ends.errors.push_back(common::error_of(outcome)), ...); },
             ended.outcomes);
  ends.order.assign(ended.order.begin(), ended.order.end());
  return ends;
}

}  // namespace

asio::awaitable<std::expected<RelayAmounts, common::IoError>> relay_streams(common::ProxyStream& client,
                                                                            common::ProxyStream& remote,
                                                                            RelayState& state, ConnectionGuard& guard,
                                                                            RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  RelayShared shared(ex);
  shared.tail_tick = options.tail_tick;
  // Splicing needs the sockets themselves at both ends; waiting for bytes
  // without a buffer only the source.
  auto* const client_socket = dynamic_cast<common::TcpStream*>(&client);
  auto* const remote_socket = dynamic_cast<common::TcpStream*>(&remote);
  const SocketEnds up_sockets{client_socket, remote_socket};
  const SocketEnds down_sockets{remote_socket, client_socket};
  auto up = copy_direction(client, remote, state.up, state.down, Direction::Up, guard, shared, up_sockets,
                           options.linger);
  auto down = copy_direction(remote, client, state.down, state.up, Direction::Down, guard, shared, down_sockets,
                             options.linger);
  // The first child to end, however it ends, ends the relay: a direction
  // returns only once the relay is over (see copy_direction).
  RelayEnds ends;
  if (options.end_on_close) {
    auto closed = guard.closed();
    auto parts = common::race(std::move(up), std::move(down), std::move(closed));
    const auto ended = co_await std::move(parts);
    ends = relay_ends(ended);
  } else {
    auto parts = common::race(std::move(up), std::move(down));
    const auto ended = co_await std::move(parts);
    ends = relay_ends(ended);
  }

  // The sockets outlive the relay: leave them readable per byte again.
  if (client_socket && remote_socket) {
    if (state.up.rcvlowat > 1) set_rcvlowat(client_socket->socket().native_handle(), state.up, 1);
    if (state.down.rcvlowat > 1) set_rcvlowat(remote_socket->socket().native_handle(), state.down, 1);
  }

  // The first child to fail decides the error.
  std::optional<common::IoError> failure;
  for (const std::size_t i : ends.order) {
    const std::exception_ptr& e = ends.errors[i];
    if (!e || common::is_operation_aborted(e)) continue;
    try {
      std::rethrow_exception(e);
    } catch (const common::IoError& io) {
      failure = io;
    }
    break;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // Every child was cancelled and none failed, or a lingering one returned
  // on the caller's cancellation: the caller was cancelled.
  if (std::ranges::all_of(ends.errors, [](const std::exception_ptr& e) { return e != nullptr; }))
    std::rethrow_exception(ends.errors[0]);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return RelayAmounts{state.up.amount, state.down.amount};
}

}  // namespace vesk::tunnel
