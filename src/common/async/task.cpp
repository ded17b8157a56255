/*
 * Starts coroutines as tracked tasks, aborts them and lets others wait for their end. launch_core
 * enters a core in its context's registry and, if it has one, its group, then spawns the body on
 * the core's strand; finish records the outcome, wakes the joiners and takes the core out of both
 * lists. An abort is a flag set under the core's mutex plus a cancellation signal emitted on its
 * strand. Shutdown first calls close_tasks, which refuses new tasks and aborts the live ones, then
 * wait_tasks_for, which waits until the registry is empty.
 */
#include "common/async/task.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <utility>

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
#include "common/async/task_core.hpp"
#include "common/async/wait_queue.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::common {

std::string JoinError::message() const {
  if (kind == JoinErrorKind::Cancelled) return "task was cancelled";
  return fmt::format("task failed: {}", error ? exception_text(error) : "unknown exception");
}

namespace detail {

static void post_abort(const std::shared_ptr<TaskCore>& core);

// The list owns nothing: it threads through the link inside each core that link_ selects. The
// caller holds the mutex guarding the list, and the core must not be in it yet.
void TaskList::push_back(TaskCore& core) noexcept {
  TaskLink& l = core.*link_;
  l.prev = tail_;
  l.next = nullptr;
  if (tail_ == nullptr) {
    head_ = &core;
  } else {
    (tail_->*link_).next = &core;
  }
  tail_ = &core;
  ++size_;
}

// The core must be in this list, or head_, tail_ and size_ go wrong; unlink_all checks its flags
// first for that reason. A null prev or next means the core was the head or the tail, so that end
// moves instead.
void TaskList::unlink(TaskCore& core) noexcept {
  TaskLink& l = core.*link_;
  if (l.prev != nullptr) (l.prev->*link_).next = l.next; else head_ = l.next;
  if (l.next != nullptr) (l.next->*link_).prev = l.prev; else tail_ = l.prev;
  l.prev = l.next = nullptr;
  --size_;
}

std::vector<std::shared_ptr<TaskCore>> TaskList::live() const {
  std::vector<std::shared_ptr<TaskCore>> out;
  out.reserve(size_);
  // A core being destroyed can still be linked here, but its destructor can't get past unlink_all
  // while the caller holds the list's mutex, so following its link is valid.
  for (TaskCore* c = head_; c != nullptr; c = (c->*link_).next) {
    // A task whose last reference is going unlinks itself in its destructor.
    if (auto strong = c->weak_from_this().lock()) out.push_back(std::move(strong));
  }
  return out;
}

std::vector<std::string> TaskList::labels() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (TaskCore* c = head_; c != nullptr; c = (c->*link_).next) out.push_back(c->label_);
  return out;
}

// The registry and a group use different links of the core, so one task can be in both lists at
// once.
RegistryState::RegistryState() : live(&TaskCore::registry_link_) {}

TaskLink TaskCore::*GroupState::group_list_link() noexcept { return &TaskCore::group_link_; }

TaskCore::~TaskCore() {
  assert(joiners_.empty());
  unlink_all();
}

// The task's own logging wins over its group's; with neither, null is returned and log_failure
// writes nothing.
const TaskLogging* TaskCore::failure_logging() const noexcept {
  if (logging_) return &*logging_;
  if (group_) return &group_->logging;
  return nullptr;
}

void TaskCore::log_failure(const std::exception_ptr& e) const {
  if (const TaskLogging* l = failure_logging())
    log::emit(log::Level::Error, l->target, l->text, {{"error", exception_text(e)}});
}

// Runs from finish and again from the destructor; each flag is cleared on first use, so the second
// run does nothing. The two mutexes are taken one after the other, never nested.
void TaskCore::unlink_all() noexcept {
  if (std::exchange(in_registry_, false)) {
    std::lock_guard lock(registry_->mutex);
    registry_->live.unlink(*this);
    if (registry_->live.empty()) registry_->empty_cv.notify_all();
  }
  if (std::exchange(in_group_, false)) {
    WakeList wake;
    std::lock_guard lock(group_->mutex);
    group_->live.unlink(*this);
    if (group_->live.empty()) {
      group_->joiners.pop_all(wake, Wake::Ready);
      group_->empty_cv.notify_all();
    }
  }
}

// TaskRegistry is the service through which a context finds its registry.
class TaskRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state(std::make_shared<RegistryState>()) {}

  const std::shared_ptr<RegistryState> state;

 private:
  // Nothing to stop here: the state is shared, and cores that hold registry_ keep it alive even
  // after the context has destroyed this service.
  void shutdown() override {}
};

std::shared_ptr<RegistryState> registry_of(const asio::any_io_executor& ex) {
  return asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context)).state;
}

void TaskCore::finish(std::exception_ptr e) {
  {
    WakeList wake;
    std::lock_guard lock(mutex_);
    if (e) {
      // Both conditions are needed: an operation_aborted that escapes a body nobody asked to
      // abort, say from a timer the body cancelled itself, counts as a failure.
      if (abort_requested_ && is_operation_aborted(e)) {
        outcome_ = JoinError{JoinErrorKind::Cancelled, nullptr};
      } else {
        outcome_ = JoinError{JoinErrorKind::Failed, e};
        // A claimed failure goes to the owner that holds the claim.
        if (!claimed_) {
          failure_reported_ = true;
          log_failure(e);
        }
      }
    }
    finished_ = true;
    joiners_.pop_all(wake, Wake::Ready);
    finished_cv_.notify_all();
  }
  // Done after finished_ is set and mutex_ is released, so whoever sees the registry or group
  // become empty finds its tasks finished.
  unlink_all();
}

void launch_core(const std::shared_ptr<TaskCore>& core, const asio::any_io_executor& ex,
                 asio::awaitable<void> body) {
  auto registry = registry_of(ex);
  bool admitted;
  {
    std::lock_guard lock(registry->mutex);
    // Checking closed and linking under one lock means that close_tasks either finds this core in
    // the list or has already made us refuse it.
    admitted = !registry->closed;
    if (admitted) {
      registry->live.push_back(*core);
      core->registry_ = registry;
      core->in_registry_ = true;
    }
  }
  if (admitted && core->group_) {
    std::lock_guard lock(core->group_->mutex);
    // A core refused here is already in the registry; the finish call below takes it out again.
    admitted = !core->group_->cancelled;
    if (admitted) {
      core->group_->live.push_back(*core);
      core->in_group_ = true;
    }
  }
  if (!admitted) {
    // The runtime is shutting down or the group was cancelled: the body is
    // dropped unstarted.
    {
      std::lock_guard lock(core->mutex_);
      // Makes finish record the error below as Cancelled rather than as a failure to be logged.
      core->abort_requested_ = true;
    }
    core->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    return;
  }
  // The completion handler holds a reference to the core, so the core and its signal outlive the
  // body even if every handle is dropped. It is bound to the strand, so finish doesn't run
  // alongside an emit.
  asio::co_spawn(core->strand_, std::move(body),
                 asio::bind_cancellation_slot(
                     core->signal_.slot(),
                     asio::bind_executor(core->strand_, [core](std::exception_ptr e) { core->finish(e); })));
  bool aborted;
  {
    // launched_ is set and abort_requested_ read under one lock, so exactly one side posts the
    // emit: abort_task if it sees launched_, otherwise this function.
    std::lock_guard lock(core->mutex_);
    core->launched_ = true;
    aborted = core->abort_requested_;
  }
  // An abort that came between registration and co_spawn (shutdown closing
  // the registry) left its emit to us.
  if (aborted) post_abort(core);
}

std::shared_ptr<TaskCore> launch_task(const asio::any_io_executor& ex, asio::awaitable<void> body,
                                      std::optional<TaskLogging> logging, std::string label) {
  // A task spawned from inside another gets a strand of its own, not one
  // nested in (and serialised with) its parent's.
  auto core = std::make_shared<TaskCore>(new_task_strand(beneath_strand(ex)), std::move(logging), std::move(label));
  launch_core(core, ex, std::move(body));
  return core;
}

static void post_abort(const std::shared_ptr<TaskCore>& core) {
  // Slots belong to the task's strand; the emit runs there.
  asio::post(core->strand_, [c = core] {
    // finish may have run between the post and now; there is then nothing left to cancel.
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
    // Repeated aborts and aborts of a finished task do nothing, so the signal is posted at most
    // once.
    if (core.finished_ || core.abort_requested_) return;
    core.abort_requested_ = true;
    if (!core.launched_) return;  // launch_core emits once co_spawn is done
  }
  post_abort(core.shared_from_this());
}

bool task_finished(const TaskCore& core) noexcept {
  std::lock_guard lock(core.mutex_);
  return core.finished_;
}

// Taking core by value keeps it, and the queue the waiter sits in, alive while suspended.
// Cancelling the join ends only the wait; the task runs on. An empty result means the body
// completed without an exception.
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

void close_tasks(asio::execution_context& ctx) {
  auto& registry = *asio::use_service<TaskRegistry>(ctx).state;
  // Declared outside the locked block because dropping a last reference runs the core's
  // destructor, which locks registry.mutex again and would deadlock.
  std::vector<std::shared_ptr<TaskCore>> tasks;
  {
    std::lock_guard lock(registry.mutex);
    registry.closed = true;
    tasks = registry.live.live();
  }
  for (auto& core : tasks) abort_task(*core);
}

std::vector<std::string> wait_tasks_for(asio::execution_context& ctx, std::chrono::steady_clock::duration bound) {
  auto& registry = *asio::use_service<TaskRegistry>(ctx).state;
  std::unique_lock lock(registry.mutex);
  if (registry.empty_cv.wait_for(lock, bound, [&] { return registry.live.empty(); })) return {};
  // Still under the lock, so the listed cores can't unlink while their labels are copied.
  return registry.live.labels();
}

}  // namespace detail

TaskHandle<void> spawn_logged(const asio::any_io_executor& ex, asio::awaitable<void> body,
                              std::string_view target, std::string text, std::string label) {
  // The target is copied into a string because the task can outlive the text the view points to.
  return TaskHandle<void>(detail::launch_task(ex, std::move(body),
                                              detail::TaskLogging{std::string(target), std::move(text)},
                                              std::move(label)),
                          {});
}

}  // namespace vesk::common
