// Runtime: the process's one multi-threaded asynchronous runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"

namespace vesk::common {

// How long shutdown waits for cancelled tasks to unwind before it names the
// ones still running and goes on without them.
inline constexpr std::chrono::seconds kShutdownTaskWait{3};
// How long shutdown then waits for each set of threads (workers, blocking
// pool) to return.
inline constexpr std::chrono::seconds kShutdownThreadWait{2};

// Runtime owns an io_context run by `worker_threads` threads and the
// context's blocking pool (spawn_blocking). Tasks started with spawn /
// spawn_logged on its executor are tracked: shutdown aborts them.
//
// An exception escaping a task is caught at the task's boundary. One that
// escapes an Asio handler outside any task reaches a worker: it is logged as
// "runtime worker survived an exception" and, when `fatal_handler_exceptions`
// holds, the process aborts (test runs: ctest sets VESK_FATAL_HANDLER_EXCEPTIONS,
// the default's source); otherwise the worker goes on.
class Runtime {
 public:
  struct Options {
    // 0: one worker per logical processor available to the process.
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = kMaxBlockingThreads;
    // Unset: set when the environment variable VESK_FATAL_HANDLER_EXCEPTIONS
    // is set (and not "0").
    std::optional<bool> fatal_handler_exceptions{};
    std::chrono::steady_clock::duration shutdown_task_wait = kShutdownTaskWait;
  };

  // build starts the workers; the error is that of a thread that could not be
  // started.
  static std::expected<std::unique_ptr<Runtime>, std::error_code> build(Options options);
  static std::expected<std::unique_ptr<Runtime>, std::error_code> build() { return build(Options{}); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down (see shutdown).
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  std::size_t worker_count() const noexcept;

  template <class T>
  TaskHandle<T> spawn(boost::asio::awaitable<T> body, std::string label = {}) {
    return common::spawn(executor(), std::move(body), std::move(label));
  }

  // block_on runs `body` as a task and blocks the calling thread (never a
  // worker) until it ends: its value, its exception rethrown, or
  // system_error(operation_aborted) when it was cancelled by shutdown.
  template <class T>
  T block_on(boost::asio::awaitable<T> body) {
    auto handle = spawn(std::move(body));
    auto result = handle.join_blocking();
    if (!result) rethrow_join_error(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // shutdown cancels the runtime's task group (runtime_tasks), aborts every
  // live task and lets the workers run until those tasks have unwound, for
  // at most Options::shutdown_task_wait: a task still live then is named by its label
  // in a warning and left suspended (its frame is never resumed again). Then
  // it stops the workers, drops queued blocking jobs and joins the worker and
  // blocking threads, waiting at most kShutdownThreadWait for each set. A
  // thread still busy then (a handler or blocking job that does not return)
  // is detached with a warning, and the runtime's context is deliberately
  // never freed, so that thread never touches freed memory; the process is
  // expected to exit. Later spawns end at once as cancelled. Idempotent;
  // never call it from a worker or blocking thread.
  void shutdown();

  // Number of threads the blocking pool runs now.
  std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  [[noreturn]] static void rethrow_join_error(const JoinError& e);

  std::unique_ptr<Impl> impl_;
};

// available_parallelism: logical processors this process may run on (at least 1).
std::size_t available_parallelism() noexcept;

}  // namespace vesk::common
