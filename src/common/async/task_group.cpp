/*
 * Tracks child tasks as a unit through a GroupState shared by the group and its children. Spawning
 * ties a new TaskCore to that state before launching it; cancelling marks the state and aborts the
 * live children, and the waits end when the live list is empty. A child's failure goes to its
 * owner through Child::join or to the log, settled by flags under the child's own mutex. supervise
 * closes a group however its body ends, and runtime_tasks keeps one group per execution context.
 */
#include "common/async/task_group.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/strand_base.hpp"
#include "common/async/task_core.hpp"
#include "common/async/wait_queue.hpp"

namespace asio = boost::asio;

namespace vesk::common {

using detail::GroupState;
using detail::TaskCore;
using detail::Wake;
using detail::Waiter;

TaskGroup::TaskGroup(const asio::any_io_executor& ex, std::string_view target, std::string text)
    : state_(std::make_shared<GroupState>(beneath_strand(ex), std::string(target), std::move(text))) {}

TaskGroup::~TaskGroup() { cancel(); }

TaskGroup::Child TaskGroup::spawn(std::string label, asio::awaitable<void> body) {
  // Without logging of its own, the child falls back to the group's target and text when it fails.
  return spawn_core(std::move(label), std::move(body), std::nullopt);
}

TaskGroup::Child TaskGroup::spawn(std::string label, asio::awaitable<void> body, std::string_view target,
                                  std::string text) {
  return spawn_core(std::move(label), std::move(body), detail::TaskLogging{std::string(target), std::move(text)});
}

TaskGroup::Child TaskGroup::spawn_core(std::string label, asio::awaitable<void> body,
                                       std::optional<detail::TaskLogging> logging) {
  auto core = std::make_shared<TaskCore>(new_task_strand(state_->executor), std::move(logging), std::move(label));
  // The group and the claim must be set before launch_core: the body may run, and even fail, on
  // another thread before this function returns.
  core->group_ = state_;
  core->claimed_ = true;  // until the Child handle lets go
  detail::launch_core(core, state_->executor, std::move(body));
  return Child(std::move(core));
}

void TaskGroup::cancel() noexcept {
  std::vector<std::shared_ptr<TaskCore>> children;
  {
    // Marking and collecting under one lock leaves no gap for a concurrent spawn: a child is
    // either in the collected list or meets the cancelled flag at launch. The strong references
    // outlive the lock, because a task destroyed under it would need this same mutex to unlink
    // itself.
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    children = state_->live.live();
  }
  for (auto& c : children) detail::abort_task(*c);
}

bool TaskGroup::is_cancelled() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskGroup::size() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->live.size();
}

std::vector<std::string> TaskGroup::live_labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.labels();
}

asio::awaitable<void> TaskGroup::join() {
  // The coroutine starts only when awaited, so the group must still exist then; from here on this
  // copy keeps the state alive without it.
  auto state = state_;
  Waiter w;
  auto ready = [&] { return state->live.empty() ? Wake::Ready : Wake::Pending; };
  const Wake wake = co_await detail::park(state->joiners, w, ready);
  if (wake == Wake::Cancelled) detail::throw_cancelled();
}

asio::awaitable<void> TaskGroup::close() {
  cancel();
  auto state = state_;
  // A cancellation that reaches this wait is forgotten and the wait goes on:
  // the owner's frame must not end before its children. It is reported once
  // the children have ended.
  bool cancelled = false;
  for (;;) {
    Waiter w;
    auto ready = [&] { return state->live.empty() ? Wake::Ready : Wake::Pending; };
    const Wake wake = co_await detail::park(state->joiners, w, ready);
    if (wake != Wake::Cancelled) break;
    cancelled = true;
    // Without the reset the next co_await would throw at once. Two cancellations during the wait
    // thus cost two extra rounds but yield one exception at the end.
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (cancelled) detail::throw_cancelled();
}

void TaskGroup::join_blocking() {
  std::unique_lock lock(state_->mutex);
  state_->empty_cv.wait(lock, [&] { return state_->live.empty(); });
}

TaskGroup::Child& TaskGroup::Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

TaskGroup::Child::~Child() { release(); }

void TaskGroup::Child::release() noexcept {
  // Emptying core_ first makes a second release do nothing. The local is declared before the lock,
  // so the mutex is unlocked before the last reference to its core can go.
  auto core = std::move(core_);
  if (!core) return;
  std::lock_guard lock(core->mutex_);
  // For a child still running, dropping the claim is enough: a later failure is then logged when
  // it ends.
  core->claimed_ = false;
  // A failure the owner never took is reported now, once.
  if (core->finished_ && core->outcome_ && !core->outcome_->is_cancelled() && !core->failure_reported_) {
    core->failure_reported_ = true;
    core->log_failure(core->outcome_->error);
  }
}

void TaskGroup::Child::abort() const noexcept {
  if (core_) detail::abort_task(*core_);
}

bool TaskGroup::Child::is_finished() const noexcept { return core_ && detail::task_finished(*core_); }

asio::awaitable<std::optional<JoinError>> TaskGroup::Child::join() {
  auto core = core_;
  auto wait = detail::join_task(core);
  auto outcome = co_await std::move(wait);
  std::lock_guard lock(core->mutex_);
  // Reached only if the wait did not throw; after a cancelled join the failure stays unreported,
  // and release can still log it.
  core->failure_reported_ = true;
  co_return outcome;
}

namespace {

class RuntimeTasks : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeTasks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  TaskGroup& group(const asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    // The first caller's executor serves the group for good; later calls on the same context get
    // that group whatever executor they pass.
    if (!group_) group_.emplace(beneath_strand(ex), "vesk", "runtime task failed");
    return *group_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (group_) group_->cancel();
  }

  std::mutex mutex_;
  std::optional<TaskGroup> group_;
};

}  // namespace

TaskGroup& runtime_tasks(const asio::any_io_executor& ex) {
  return asio::use_service<RuntimeTasks>(asio::query(ex, asio::execution::context)).group(ex);
}

asio::awaitable<void> supervise(TaskGroup& group, asio::awaitable<void> body) {
  // The exception is kept for later because co_await is not allowed inside a catch handler.
  std::exception_ptr ended;
  try {
    co_await std::move(body);
  } catch (...) {
    ended = std::current_exception();
  }
  // A cancelled coroutine cannot await anything: forget the cancellation
  // while the children are joined, and end with it afterwards.
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  try {
    auto close = group.close();
    co_await std::move(close);
  } catch (const boost::system::system_error&) {
    // A cancellation that came while joining; reported below.
    if (!ended) throw;
  }
  // The body's own exception takes precedence: if it threw and a cancellation also came, the
  // caller sees what the body threw.
  if (ended) std::rethrow_exception(ended);
  if (cancelled) detail::throw_cancelled();
}

}  // namespace vesk::common
