// BlockingPool: the threads behind spawn_blocking, one pool per execution
// context (an Asio service), started on demand.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace vesk::common::detail {

// BlockingPool starts a thread only when a job arrives and no thread is idle,
// up to its limit; a thread idle for kBlockingKeepAlive exits. Jobs beyond the
// limit wait in FIFO order.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  explicit BlockingPool(boost::asio::execution_context& ctx);
  ~BlockingPool() override;

  // set_max_threads changes the limit (at least 1) for threads started later.
  void set_max_threads(std::size_t n);
  // submit queues a job; after stop() it is destroyed unrun.
  void submit(std::move_only_function<void()> job);
  // stop drops queued jobs, lets running ones finish and joins every thread.
  // Idempotent.
  void stop();
  // stop_for is stop with a bound on the wait for running jobs: threads
  // still inside a job when it passes are detached (they exit when their job
  // returns) and the result is false. The pool must then outlive them.
  bool stop_for(std::chrono::steady_clock::duration bound);

  std::size_t thread_count() const;

 protected:
  // For a pool of its own kind: each new thread is named `thread_name` and
  // runs `enter_class` (null: nothing) before its first job.
  BlockingPool(boost::asio::execution_context& ctx, const char* thread_name, void (*enter_class)());

 private:
  void shutdown() override { stop(); }
  void worker_loop();
  void reap_locked(std::vector<std::thread>& out);
  bool stop_within(const std::chrono::steady_clock::duration* bound);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;  // threads started and not yet at their end
  std::condition_variable exit_cv_;
  bool stopped_ = false;
  const char* thread_name_;
  void (*enter_class_)();
};

// The background class: batch scheduling at a low priority. On a contended
// processor it gets about a tenth of a normal thread's share, while an
// uncontended one runs it at full speed. It does not make the scheduler hand
// the processor sooner to a normal thread that wakes (a worker with a
// request); only SCHED_IDLE does, but on a processor saturated by normal
// threads a job ran about 80 times slower there than in the normal class
// (this one about 5 times), and a reload must still finish on such a machine.
inline constexpr int kBackgroundPolicy = SCHED_BATCH;
inline constexpr int kBackgroundNice = 10;

// BackgroundPool: the threads behind spawn_background, a second pool of the
// same kind whose threads keep the background class for life (an
// unprivileged thread cannot raise its priority again, so the class is never
// a toggle on shared threads). Reconfiguration work runs here: rebuilds,
// rule compiles, freeing a replaced routing state.
class BackgroundPool : public BlockingPool {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BackgroundPool(boost::asio::execution_context& ctx);
};

}  // namespace vesk::common::detail
