#include "common/async/task.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/exception_info.hpp"
#include "common/async/strand_base.hpp"
#include "common/async/wait_queue.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::common {

std::string JoinError::message() const {
  if (kind == JoinErrorKind::Cancelled) return "task was cancelled";
  return fmt::format("task failed: {}", error ? exception_text(error) : "unknown exception");
}

namespace detail {

class TaskRegistry;
class TaskCore;
static void post_abort(const std::shared_ptr<TaskCore>& core);

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(asio::strand<asio::any_io_executor> strand, std::optional<TaskLogging> logging)
      : strand_(std::move(strand)), logging_(std::move(logging)), joiners_(mutex_) {}
  ~TaskCore() { assert(joiners_.empty()); }

  void finish(std::exception_ptr e);

  asio::strand<asio::any_io_executor> strand_;
  std::optional<TaskLogging> logging_;
  // Emitted and connected only on strand_.
  asio::cancellation_signal signal_;
  TaskRegistry* registry_ = nullptr;

  mutable std::mutex mutex_;
  bool finished_ = false;
  bool abort_requested_ = false;
  // Set once co_spawn has connected signal_: an emit before that is lost.
  bool launched_ = false;
  std::optional<JoinError> outcome_;
  WaitQueue joiners_;
  std::condition_variable finished_cv_;
};

// TaskRegistry tracks the live tasks of one execution context.
class TaskRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // add registers a task; false once the registry is closed.
  bool add(const std::shared_ptr<TaskCore>& core) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    live_.emplace(core.get(), core);
    return true;
  }

  void remove(TaskCore* core) {
    std::lock_guard lock(mutex_);
    live_.erase(core);
    if (live_.empty()) empty_cv_.notify_all();
  }

  void close() {
    std::vector<std::shared_ptr<TaskCore>> tasks;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [raw, weak] : live_) {
        if (auto core = weak.lock()) tasks.push_back(std::move(core));
      }
    }
    for (auto& core : tasks) abort_task(*core);
  }

  void wait_empty() {
    std::unique_lock lock(mutex_);
    empty_cv_.wait(lock, [&] { return live_.empty(); });
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable empty_cv_;
  bool closed_ = false;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> live_;
};

void TaskCore::finish(std::exception_ptr e) {
  std::optional<JoinError> outcome;
  if (e) {
    bool aborted;
    {
      std::lock_guard lock(mutex_);
      aborted = abort_requested_;
    }
    if (aborted && is_operation_aborted(e)) {
      outcome = JoinError{JoinErrorKind::Cancelled, nullptr};
    } else {
      if (logging_) {
        log::emit(log::Level::Error, logging_->target, logging_->text,
                  {{"error", exception_text(e)}});
      }
      outcome = JoinError{JoinErrorKind::Failed, e};
    }
  }
  {
    WakeList wake;
    std::lock_guard lock(mutex_);
    finished_ = true;
    outcome_ = std::move(outcome);
    joiners_.pop_all(wake, Wake::Ready);
    finished_cv_.notify_all();
  }
  if (registry_ != nullptr) registry_->remove(this);
}

std::shared_ptr<TaskCore> launch_task(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                      std::optional<TaskLogging> logging) {
  // A task spawned from inside another gets a strand of its own, not one
  // nested in (and serialised with) its parent's.
  auto strand = asio::make_strand(beneath_strand(ex));
  auto core = std::make_shared<TaskCore>(strand, std::move(logging));
  auto& registry = asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
  if (!registry.add(core)) {
    // The runtime is shutting down: the body is dropped unstarted.
    {
      std::lock_guard lock(core->mutex_);
      core->abort_requested_ = true;
    }
    core->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    return core;
  }
  core->registry_ = &registry;
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(
                     core->signal_.slot(),
                     asio::bind_executor(strand, [core](std::exception_ptr e) { core->finish(e); })));
  bool aborted;
  {
    std::lock_guard lock(core->mutex_);
    core->launched_ = true;
    aborted = core->abort_requested_;
  }
  // An abort that came between registration and co_spawn (shutdown closing
  // the registry) left its emit to us.
  if (aborted) post_abort(core);
  return core;
}

static void post_abort(const std::shared_ptr<TaskCore>& core) {
  // Slots belong to the task's strand; the emit runs there.
  asio::post(core->strand_, [c = core] {
    bool finished;
    {
      std::lock_guard lock(c->mutex_);
      finished = c->finished_;
    }
    if (!finished) c->signal_.emit(asio::cancellation_type::terminal);
  });
}

void abort_task(TaskCore& core) noexcept {
  {
    std::lock_guard lock(core.mutex_);
    if (core.finished_ || core.abort_requested_) return;
    core.abort_requested_ = true;
    if (!core.launched_) return;  // launch_task emits once co_spawn is done
  }
  post_abort(core.shared_from_this());
}

bool task_finished(const TaskCore& core) noexcept {
  std::lock_guard lock(core.mutex_);
  return core.finished_;
}

asio::awaitable<std::optional<JoinError>> join_task(std::shared_ptr<TaskCore> core) {
  Waiter w;
  auto ready = [&] { return core->finished_ ? Wake::Ready : Wake::Pending; };
  Wake wake = co_await park(core->joiners_, w, ready);
  if (wake == Wake::Cancelled) throw_cancelled();
  std::lock_guard lock(core->mutex_);
  co_return core->outcome_;
}

std::optional<JoinError> wait_task(TaskCore& core) {
  std::unique_lock lock(core.mutex_);
  core.finished_cv_.wait(lock, [&] { return core.finished_; });
  return core.outcome_;
}

void close_tasks(asio::execution_context& ctx) { asio::use_service<TaskRegistry>(ctx).close(); }

void wait_tasks(asio::execution_context& ctx) { asio::use_service<TaskRegistry>(ctx).wait_empty(); }

}  // namespace detail

TaskHandle<void> spawn_logged(const asio::any_io_executor& ex, asio::awaitable<void> body,
                              std::string_view target, std::string text) {
  return TaskHandle<void>(
      detail::launch_task(ex, std::move(body), detail::TaskLogging{std::string(target), std::move(text)}),
      {});
}

}  // namespace vesk::common
