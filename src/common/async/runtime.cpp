#include "common/async/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/task_core.hpp"
#include "common/async/task_group.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::common {

namespace {

constexpr std::string_view kLogTarget = "vesk";

// Set for test runs (ctest sets it for every test): a handler exception
// outside any task is a bug that must fail the run, not scroll by in a log.
bool handler_exceptions_fatal_by_default() noexcept {
  const char* v = std::getenv("VESK_FATAL_HANDLER_EXCEPTIONS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

std::size_t available_parallelism() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

struct Runtime::Impl {
  Impl(std::size_t workers, bool fatal, std::chrono::steady_clock::duration task_wait)
      : ctx(static_cast<int>(workers)), work(ctx.get_executor()), fatal_handler_exceptions(fatal),
        shutdown_task_wait(task_wait) {}

  void worker_loop() {
    pthread_setname_np(pthread_self(), "vesk-worker");
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (...) {
        // A handler outside any task threw (exceptions of tasks never get
        // here): fatal under test, logged in release, where the worker
        // lives on.
        log::emit(log::Level::Error, kLogTarget, "runtime worker survived an exception",
                  {{"error", exception_text(std::current_exception())}});
        if (fatal_handler_exceptions) std::abort();
      }
    }
    std::lock_guard lock(exit_mutex);
    ++exited;
    exit_cv.notify_all();
  }

  // join_workers joins the workers that return within `bound`; the others
  // are detached (see Runtime::shutdown). False when some were.
  bool join_workers(std::chrono::steady_clock::duration bound) {
    bool all;
    {
      std::unique_lock lock(exit_mutex);
      all = exit_cv.wait_for(lock, bound, [&] { return exited == workers.size(); });
    }
    for (auto& t : workers) {
      if (all) t.join(); else t.detach();
    }
    return all;
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  const bool fatal_handler_exceptions;
  const std::chrono::steady_clock::duration shutdown_task_wait;
  std::vector<std::thread> workers;
  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  std::size_t exited = 0;  // under exit_mutex
  std::mutex shutdown_mutex;
  bool shut_down = false;
  bool abandoned = false;  // a thread outlived its bound
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  shutdown();
  // A thread left running past the bounds still uses the context: it is
  // never freed (the process is on its way out).
  if (impl_->abandoned) (void)impl_.release();
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::build(Options options) {
  std::size_t workers = options.worker_threads == 0 ? available_parallelism() : options.worker_threads;
  auto impl = std::make_unique<Impl>(
      workers, options.fatal_handler_exceptions.value_or(handler_exceptions_fatal_by_default()),
      options.shutdown_task_wait);
  asio::use_service<detail::BlockingPool>(impl->ctx).set_max_threads(options.max_blocking_threads);
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->impl_->workers.emplace_back([impl = rt->impl_.get()] { impl->worker_loop(); });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());  // the destructor joins those started
  }
  return rt;
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

std::size_t Runtime::blocking_thread_count() const {
  return asio::use_service<detail::BlockingPool>(impl_->ctx).thread_count();
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  runtime_tasks(executor()).cancel();
  detail::close_tasks(impl_->ctx);
  if (!impl_->workers.empty()) {
    // Cancelled tasks unwind on the workers, which are still running. A task
    // that swallows its cancellation is named and left behind.
    for (const auto& label : detail::wait_tasks_for(impl_->ctx, impl_->shutdown_task_wait)) {
      log::emit(log::Level::Warn, kLogTarget, "task did not stop within the shutdown wait; not waiting for it",
                {{"task", label.empty() ? std::string("unlabelled") : label}});
    }
  }
  impl_->work.reset();
  impl_->ctx.stop();
  bool clean = impl_->join_workers(kShutdownThreadWait);
  clean = asio::use_service<detail::BlockingPool>(impl_->ctx).stop_for(kShutdownThreadWait) && clean;
  clean = asio::use_service<detail::BackgroundPool>(impl_->ctx).stop_for(kShutdownThreadWait) && clean;
  if (!clean) {
    log::emit(log::Level::Warn, kLogTarget, "runtime threads did not stop within the shutdown wait; leaving them");
    impl_->abandoned = true;
  }
}

void Runtime::rethrow_join_error(const JoinError& e) {
  if (e.error) std::rethrow_exception(e.error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vesk::common
