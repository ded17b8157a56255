#include "common/async/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::common {

namespace {
constexpr std::string_view kLogTarget = "vesk";
}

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
  explicit Impl(std::size_t workers) : ctx(static_cast<int>(workers)), work(ctx.get_executor()) {}

  void worker_loop() {
    pthread_setname_np(pthread_self(), "vesk-worker");
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        // A handler outside any task threw; keep the worker alive.
        log::emit(log::Level::Error, kLogTarget, "runtime worker survived an exception",
                  {{"error", e.what()}});
      } catch (...) {
        log::emit(log::Level::Error, kLogTarget, "runtime worker survived an exception",
                  {{"error", "unknown exception"}});
      }
    }
  }

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::mutex shutdown_mutex;
  bool shut_down = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::build(Options options) {
  std::size_t workers = options.worker_threads == 0 ? available_parallelism() : options.worker_threads;
  auto impl = std::make_unique<Impl>(workers);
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
  if (!impl_->workers.empty()) {
    // Cancelled tasks unwind on the workers, which are still running.
    detail::close_tasks(impl_->ctx);
    detail::wait_tasks(impl_->ctx);
  } else {
    detail::close_tasks(impl_->ctx);
  }
  impl_->work.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
  asio::use_service<detail::BlockingPool>(impl_->ctx).stop();
}

void Runtime::rethrow_join_error(const JoinError& e) {
  if (e.error) std::rethrow_exception(e.error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vesk::common
