/*
 * Puts two bounded pipes and two tasks between a caller and a real stream, so the caller's reads
 * and writes touch only the pipes. Bytes come in through copy_in and the read pipe, and go out
 * through the write pipe and copy_out. A failure of the real stream is handed to the caller by
 * failing the pipe concerned. Ending the write pipe is what lets copy_out finish, so shutdown does
 * that first and then joins the task under a time limit.
 */
#include "common/stream/tasked_duplex.hpp"

#include <string>

#include <fmt/format.h>

#include "common/async/exception_info.hpp"
#include "common/async/timeout.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"

namespace vesk::common {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTaskedDuplexLogTarget = "vesk_proxy::tasked_duplex";
constexpr std::size_t kTaskedDuplexCopyChunk = 16 * 1024;

// A duration the way the warning shows it: "30s", "1.5s", "250ms".
std::string fmt_duration(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  auto with_unit = [](long long value, long long scale, const char* unit) {
    // The fraction is the remainder padded to the unit's full digit count, then stripped of
    // trailing zeros. For 1,050,000,000 ns in seconds the remainder 50000000 has eight digits, is
    // padded to 050000000 and ends as "1.05s". Without the padding it would read "1.5s".
    std::string s = std::to_string(value / scale);
    if (long long frac = value % scale; frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, std::to_string(scale).size() - 1 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s + unit;
  };
  // The largest unit that gives a whole part of at least one wins, so 999 ms stays in milliseconds
  // and 1000 ms becomes "1s".
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "\u00b5s");
  return with_unit(ns, 1, "ns");
}


// An exception_ptr shows its type only when rethrown. The pointer must not be null, as rethrowing
// a null one is undefined.
bool is_io_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const IoError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Ends normally even when the real stream fails: the error travels through the pipe to the
// caller's read, and the task's own result is not joined here. The shared pointers are taken by
// value so that the coroutine frame keeps both objects alive.
asio::awaitable<void> copy_in(std::shared_ptr<ProxyStream> real, std::shared_ptr<BytePipe> pipe) {
  std::vector<std::uint8_t> buf(kTaskedDuplexCopyChunk);
  try {
    for (;;) {
      const std::size_t n = co_await real->read(asio::buffer(buf));
      if (n == 0) break;
      // The pipe may accept less than a chunk, so the rest is offered again before the next read
      // reuses the buffer.
      for (std::size_t done = 0; done < n;)
        done += co_await pipe->write(asio::buffer(buf.data() + done, n - done));
    }
    pipe->close_write();
  } catch (const IoError& e) {
    pipe->fail(e);
  }
}

asio::awaitable<void> copy_out(std::shared_ptr<ProxyStream> real, std::shared_ptr<BytePipe> pipe) {
  std::vector<std::uint8_t> buf(kTaskedDuplexCopyChunk);
  try {
    for (;;) {
      const std::size_t n = co_await pipe->read(asio::buffer(buf));
      if (n == 0) break;
      for (std::size_t done = 0; done < n;) {
        const std::size_t w = co_await real->write(asio::buffer(buf.data() + done, n - done));
        // A zero count would leave the loop retrying the same bytes forever.
        if (w == 0) throw IoError(IoErrorKind::WriteZero);
        done += w;
      }
    }
    // Reached only after the pipe's end of stream, so everything the caller wrote has been handed
    // over before the send direction closes.
    co_await real->flush();
    co_await real->shutdown();
  } catch (const IoError& e) {
    // The caller's next write fails too, instead of queueing into nowhere.
    pipe->fail(e);
    // Rethrown so that the join in shutdown sees a failed task and not a completed drain.
    throw;
  }
}

}  // namespace

TaskedDuplex::TaskedDuplex(std::shared_ptr<BytePipe> read_pipe,
                           std::shared_ptr<BytePipe> write_pipe, TaskHandle<void> read_task,
                           TaskHandle<void> write_task,
                           std::chrono::steady_clock::duration drain_timeout)
    : read_pipe_(std::move(read_pipe)), write_pipe_(std::move(write_pipe)),
      read_task_(std::move(read_task)), write_task_(std::move(write_task)),
      drain_timeout_(drain_timeout) {}

TaskedDuplex::~TaskedDuplex() {
  // The tasks hold their own references to the pipes and the real stream, so releasing this
  // object's members alone would not stop them.
  read_task_.abort();
  write_task_.abort();
  read_pipe_->close_read();
  write_pipe_->close_write();
}

asio::awaitable<std::size_t> TaskedDuplex::read(asio::mutable_buffer buf) {
  return read_pipe_->read(buf);
}

asio::awaitable<std::size_t> TaskedDuplex::write(asio::const_buffer buf) {
  return write_pipe_->write(buf);
}

asio::awaitable<void> TaskedDuplex::flush() { co_return; }

asio::awaitable<void> TaskedDuplex::shutdown() {
  // This must come before the join: copy_out leaves its loop only when the pipe reports its end.
  write_pipe_->close_write();
  if (write_task_consumed_) co_return;

  auto joined = co_await with_timeout(drain_timeout_, write_task_.join());
  // Set before the outcome is examined, so the handle is joined to completion or timeout once, and
  // a shutdown that threw here is not repeated by a later call.
  write_task_consumed_ = true;
  if (!joined) {
    write_task_.abort();
    write_task_ = {};
    VESK_WARN(kTaskedDuplexLogTarget, "tasked duplex: write drain timed out after {}; accepted payload dropped",
              fmt_duration(drain_timeout_));
    throw IoError(IoErrorKind::TimedOut, "tasked duplex: write drain timed out");
  }
  write_task_ = {};
  if (const auto& result = *joined; !result) {
    const JoinError& err = result.error();
    // An I/O failure of the real stream is not a panic; only log the latter.
    if (!err.is_cancelled() && !is_io_error(err.error))
      VESK_WARN(kTaskedDuplexLogTarget, "tasked duplex write task panicked: {}", exception_text(err.error));
    // The caller gets the same BrokenPipe whatever ended the task; the original error is not
    // passed on from here.
    throw IoError(IoErrorKind::BrokenPipe,
                  "tasked duplex: write task ended before drain completed");
  }
}

BoxedStream make_tasked_duplex(const asio::any_io_executor& ex, BoxedStream real,
                               std::size_t pipe_size) {
  // Both tasks use the one stream, each in its own direction, so ownership is shared and the
  // stream lives until the last coroutine lets go of it.
  std::shared_ptr<ProxyStream> shared_real = std::move(real);
  auto read_pipe = std::make_shared<BytePipe>(pipe_size);
  auto write_pipe = std::make_shared<BytePipe>(pipe_size);
  auto read_task = spawn(ex, copy_in(shared_real, read_pipe));
  auto write_task = spawn(ex, copy_out(shared_real, write_pipe));
  return std::make_unique<TaskedDuplex>(std::move(read_pipe), std::move(write_pipe),
                                        std::move(read_task), std::move(write_task));
}

}  // namespace vesk::common
