// TaskGroup: child tasks owned, cancelled and joined as a unit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/task.hpp"

namespace vesk::common {

namespace detail {
struct GroupState;
}

// TaskGroup owns the tasks spawned through it (each on its own strand of the
// group's executor, registered with the runtime like any task). Cancelling
// the group aborts every live child and makes later spawns end at once as
// cancelled; close() also waits for the children to end. Destroying the group
// cancels it; children that are still unwinding then end on their own
// strands (the runtime's shutdown still waits for them).
//
// A child's failure (an exception other than the cancellation it was asked
// for) is reported exactly once: handed to the owner by Child::join when the
// owner holds the Child handle, else logged at the group's boundary as an
// error event with the group's target and text and the field
// error=<exception text>.
class TaskGroup {
 public:
  class Child;

  TaskGroup(const boost::asio::any_io_executor& ex, std::string_view target, std::string text);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // spawn starts `body` as a child labelled `label` (short: it names the task
  // when shutdown waits for it in vain). The result may be dropped: the child
  // runs on, owned by the group, and a failure of it is logged.
  Child spawn(std::string label, boost::asio::awaitable<void> body);
  // The same, with a failure logged with `target` and `text` of its own.
  Child spawn(std::string label, boost::asio::awaitable<void> body, std::string_view target, std::string text);

  // cancel aborts every live child; idempotent, never blocks.
  void cancel() noexcept;
  bool is_cancelled() const noexcept;
  // Live children (spawned and not yet ended).
  std::size_t size() const noexcept;
  std::vector<std::string> live_labels() const;

  // join waits until no child is live. Cancelling the join leaves the
  // children running.
  boost::asio::awaitable<void> join();
  // close cancels the group and waits for its children. A cancellation of
  // the caller that arrives while it waits does not end the wait: close ends
  // with it (operation_aborted) once the children have ended. A coroutine
  // that has already been cancelled cannot await close (the co_await itself
  // throws): supervise is the way for an owner to join on every way out.
  // Never await it from one of the group's own children.
  boost::asio::awaitable<void> close();
  // Blocking form of join for a thread outside the group's executor.
  void join_blocking();

 private:
  Child spawn_core(std::string label, boost::asio::awaitable<void> body, std::optional<detail::TaskLogging> logging);

  std::shared_ptr<detail::GroupState> state_;
};

// Child: the owner's view of one child. Dropping it neither aborts nor
// detaches the child; a failure not yet taken by join is then logged.
class [[nodiscard]] TaskGroup::Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // abort cancels this child only (a terminal cancellation on its strand).
  void abort() const noexcept;
  bool is_finished() const noexcept;
  bool is_empty() const noexcept { return !core_; }
  // join waits for the child's end: nullopt when it completed, else why not.
  // A failure handed here is not logged. Cancelling the join leaves the
  // child running. Must not be called on an empty Child.
  boost::asio::awaitable<std::optional<JoinError>> join();

 private:
  friend class TaskGroup;
  explicit Child(std::shared_ptr<detail::TaskCore> core) noexcept : core_(std::move(core)) {}
  void release() noexcept;

  std::shared_ptr<detail::TaskCore> core_;
};

// runtime_tasks: the group of the process's long-running tasks (the run
// loop's), owned by the execution context of `ex`; Runtime::shutdown cancels
// it first. Its own failure text is "runtime task failed" (target "vesk").
TaskGroup& runtime_tasks(const boost::asio::any_io_executor& ex);

// supervise runs `body` with `group` as the owner of what it spawns: however
// body ends (value, exception, cancellation), the group is closed (children
// cancelled and joined) before supervise ends the same way.
boost::asio::awaitable<void> supervise(TaskGroup& group, boost::asio::awaitable<void> body);

}  // namespace vesk::common
