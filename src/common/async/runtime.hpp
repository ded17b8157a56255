// Runtime: the process's one multi-threaded asynchronous runtime.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"

namespace vesk::common {

// Runtime owns an io_context run by `worker_threads` threads and the
// context's blocking pool (spawn_blocking). Tasks started with spawn /
// spawn_logged on its executor are tracked: shutdown aborts them.
class Runtime {
 public:
  struct Options {
    // 0: one worker per logical processor available to the process.
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = kMaxBlockingThreads;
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
  TaskHandle<T> spawn(boost::asio::awaitable<T> body) {
    return common::spawn(executor(), std::move(body));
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

  // shutdown aborts every live task, lets the workers run until those tasks
  // have unwound, then stops and joins the workers and the blocking threads
  // (queued blocking jobs are dropped; running ones are waited for). Later
  // spawns end at once as cancelled. Idempotent; never call it from a worker
  // or blocking thread. A task that ignores its cancellation delays it.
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
