/*
 * Runs jobs on threads kept per execution context and resumes the waiting coroutine on its own
 * executor. A wait starts in InitiateBlocking, which finds the pool, wraps the caller's handler in
 * a shared BlockingOp and submits a job that completes it. Workers take jobs from the queue's
 * front until it is empty, then idle, and a later submit joins those that timed out. One mutex
 * guards the queue, thread list and counters, and jobs run with it released.
 */
#include "common/async/blocking_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/blocking.hpp"

namespace asio = boost::asio;

namespace vesk::common::detail {
namespace {

// Failures are ignored: a thread the system refuses the class runs its jobs
// in the normal class, as the blocking pool's do.
void enter_background_class() {
  // SCHED_BATCH accepts only static priority 0, hence the zeroed param. On Linux the nice value
  // belongs to a thread, so passing the thread id leaves the rest of the process at its own
  // priority.
  sched_param param{};
  (void)pthread_setschedparam(pthread_self(), kBackgroundPolicy, &param);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, "vesk-blocking", nullptr) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, const char* thread_name, void (*enter_class)())
    : asio::execution_context::service(ctx),
      max_threads_(kMaxBlockingThreads),
      thread_name_(thread_name),
      enter_class_(enter_class) {}

BackgroundPool::BackgroundPool(asio::execution_context& ctx)
    : BlockingPool(ctx, "vesk-background", enter_background_class) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::set_max_threads(std::size_t n) {
  std::lock_guard lock(mutex_);
  // With a limit of 0 no thread could start and queued jobs would wait forever.
  max_threads_ = std::max<std::size_t>(n, 1);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  // An exited thread stays in threads_ until it is joined, so the ids in exited_ are a subset and
  // the subtraction cannot wrap.
  return threads_.size() - exited_.size();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  // Both locals are declared ahead of the lock, so a dropped job's captures are destroyed after
  // the mutex is released.
  std::vector<std::thread> reaped;
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      dropped = std::move(job);
    } else {
      reap_locked(reaped);
      jobs_.push_back(std::move(job));
      std::size_t live = threads_.size() - exited_.size();
      // Compares the whole queue with idle_, because a notified worker counts as idle until it
      // regains the lock. With one idle worker, a first job gives 1 > 1 and only notifies; a
      // second arriving before it wakes gives 2 > 1 and starts a thread.
      if (jobs_.size() > idle_ && live < max_threads_) {
        try {
          threads_.emplace_back([this] { worker_loop(); });
          ++running_;
        } catch (const std::system_error&) {
          // Without any thread the job would never run: report it instead.
          if (live == 0) {
            dropped = std::move(jobs_.back());
            jobs_.pop_back();
            throw;
          }
        }
      } else {
        cv_.notify_one();
      }
    }
  }
  for (auto& t : reaped) t.join();
}

void BlockingPool::worker_loop() {
  pthread_setname_np(pthread_self(), thread_name_);
  if (enter_class_ != nullptr) enter_class_();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while unlocked, since their destructors may be slow or use the
      // pool.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopped_) break;
    ++idle_;
    bool woken = cv_.wait_for(lock, kBlockingKeepAlive, [&] { return stopped_ || !jobs_.empty(); });
    --idle_;
    if (!woken) break;  // idle for the whole keep-alive
  }
  // Once stopped_ is set, stop_within takes over the thread handles, so no id is left for submit
  // to reap.
  if (!stopped_) exited_.push_back(std::this_thread::get_id());
  --running_;
  exit_cv_.notify_all();
}

void BlockingPool::stop() { (void)stop_within(nullptr); }

bool BlockingPool::stop_for(std::chrono::steady_clock::duration bound) { return stop_within(&bound); }

bool BlockingPool::stop_within(const std::chrono::steady_clock::duration* bound) {
  std::deque<std::move_only_function<void()>> dropped;
  std::list<std::thread> threads;
  bool all = true;
  {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
    // A pool thread stopping its own pool is still inside its job.
    const std::size_t self = std::any_of(threads_.begin(), threads_.end(),
                                         [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); })
                                 ? 1
                                 : 0;
    if (bound != nullptr) all = exit_cv_.wait_for(lock, *bound, [&] { return running_ <= self; });
    threads.swap(threads_);
    exited_.clear();
  }
  for (auto& t : threads) {
    // A thread cannot join itself, so a stopping worker is detached. After a timeout every handle
    // is detached, even those of threads already finished.
    if (all && t.get_id() != std::this_thread::get_id()) t.join(); else t.detach();
  }
  return all;
}

namespace {

// Hides the handler's type, so BlockingOp and CancelBlocking need not be templates.
struct BlockingCompletion {
  virtual void post(std::exception_ptr e) noexcept = 0;
  virtual ~BlockingCompletion() = default;
};

template <class Handler>
class BlockingCompletionImpl final : public BlockingCompletion {
 public:
  // The work guard reads handler_, so handler_ must stay declared before work_. The guard keeps
  // the caller's context from running out of work while the job is on a pool thread.
  explicit BlockingCompletionImpl(Handler&& h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void post(std::exception_ptr e) noexcept override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), e]() mutable { std::move(h)(e); });
    // Released only after the post, which leaves no gap without outstanding work.
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// BlockingOp: the job's completion goes to whichever side claims it first,
// the finished job or the caller's cancellation.
struct BlockingOp {
  std::atomic<bool> claimed{false};
  std::unique_ptr<BlockingCompletion> completion;

  void complete(std::exception_ptr e) noexcept {
    // The exchange returns false to the first caller alone; the loser's outcome is discarded.
    if (!claimed.exchange(true, std::memory_order_acq_rel)) completion->post(std::move(e));
  }
};

struct CancelBlocking {
  std::shared_ptr<BlockingOp> op;
  void operator()(asio::cancellation_type_t) const {
    op->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  }
};

template <class Pool>
struct InitiateBlocking {
  template <class Handler>
  void operator()(Handler&& handler, std::move_only_function<void()> job) const {
    using H = std::decay_t<Handler>;
    // The executor and slot are read before the handler is moved from below.
    auto ex = asio::get_associated_executor(handler);
    auto& pool = asio::use_service<Pool>(asio::query(ex, asio::execution::context));
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<BlockingOp>();
    op->completion = std::make_unique<BlockingCompletionImpl<H>>(std::move(handler));
    // Installed before submit, because the job may finish and resume the caller on another thread
    // as soon as it is queued.
    if (slot.is_connected()) slot.template emplace<CancelBlocking>(CancelBlocking{op});
    try {
      pool.submit([op, job = std::move(job)]() mutable {
        job();
        op->complete(nullptr);
      });
    } catch (...) {
      // Reached when no thread could be started; the error arrives through the handler like any
      // other completion.
      op->complete(std::current_exception());
    }
  }
};

}  // namespace

asio::awaitable<void> run_blocking(std::move_only_function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      InitiateBlocking<BlockingPool>{}, asio::use_awaitable, std::move(job));
}

asio::awaitable<void> run_background(std::move_only_function<void()> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      InitiateBlocking<BackgroundPool>{}, asio::use_awaitable, std::move(job));
}

}  // namespace vesk::common::detail
