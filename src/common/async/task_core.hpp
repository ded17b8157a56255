// TaskCore: the shared state of one spawned task, and the intrusive lists
// through which the runtime's registry and a TaskGroup track it. Internal to
// common/async: only task.cpp and task_group.cpp include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "common/async/task.hpp"
#include "common/async/wait_queue.hpp"

namespace vesk::common::detail {

class TaskCore;

// Links of one task in one TaskList.
struct TaskLink {
  TaskCore* prev = nullptr;
  TaskCore* next = nullptr;
};

// TaskList: an intrusive list of live tasks under a mutex owned by whoever
// holds the list. A task unlinks itself when it finishes or, if it never
// finishes (its completion was destroyed with its context), when it is
// destroyed; so the list never holds a dangling entry.
class TaskList {
 public:
  explicit TaskList(TaskLink TaskCore::*link) noexcept : link_(link) {}
  void push_back(TaskCore& core) noexcept;
  void unlink(TaskCore& core) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  // live collects a strong reference to every task that is not being
  // destroyed right now.
  std::vector<std::shared_ptr<TaskCore>> live() const;

  std::vector<std::string> labels() const;

 private:
  TaskLink TaskCore::*link_;
  TaskCore* head_ = nullptr;
  TaskCore* tail_ = nullptr;
  std::size_t size_ = 0;
};

// RegistryState: the live tasks of one execution context. Shared by the
// context's service and by every task registered in it, so a task that
// outlives its context never touches freed memory.
struct RegistryState {
  std::mutex mutex;
  std::condition_variable empty_cv;
  bool closed = false;
  TaskList live;  // under mutex
  RegistryState();
};

// GroupState: the shared part of a TaskGroup; its children hold it too.
struct GroupState {
  GroupState(boost::asio::any_io_executor ex, std::string target, std::string text)
      : executor(std::move(ex)), logging{std::move(target), std::move(text)}, live(group_list_link()),
        joiners(mutex) {}
  static TaskLink TaskCore::*group_list_link() noexcept;

  const boost::asio::any_io_executor executor;
  const TaskLogging logging;
  std::mutex mutex;
  std::condition_variable empty_cv;
  bool cancelled = false;  // under mutex
  TaskList live;           // under mutex, by group_link_
  WaitQueue joiners;       // woken when `live` becomes empty
};

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  // `strand`: the task's own strand (new_task_strand).
  TaskCore(boost::asio::any_io_executor strand, std::optional<TaskLogging> logging,
           std::string label)
      : strand_(std::move(strand)), logging_(std::move(logging)), label_(std::move(label)), joiners_(mutex_) {}
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  void finish(std::exception_ptr e);
  // Unlinks from the registry and the group (each at most once).
  void unlink_all() noexcept;
  // The logging a failure of this task gets: its own, else its group's.
  const TaskLogging* failure_logging() const noexcept;
  void log_failure(const std::exception_ptr& e) const;

  boost::asio::any_io_executor strand_;
  std::optional<TaskLogging> logging_;
  const std::string label_;
  // Emitted and connected only on strand_.
  boost::asio::cancellation_signal signal_;

  // Set before the task starts; the links are dropped by unlink_all.
  std::shared_ptr<RegistryState> registry_;
  TaskLink registry_link_;  // under registry_->mutex
  bool in_registry_ = false;
  std::shared_ptr<GroupState> group_;
  TaskLink group_link_;  // under group_->mutex
  bool in_group_ = false;

  mutable std::mutex mutex_;
  bool finished_ = false;
  bool abort_requested_ = false;
  // Set once co_spawn has connected signal_: an emit before that is lost.
  bool launched_ = false;
  // A group child whose failure its owner holds a claim on (TaskGroup::Child
  // alive and not yet joined): the failure is handed over, not logged.
  bool claimed_ = false;
  bool failure_reported_ = false;
  std::optional<JoinError> outcome_;
  WaitQueue joiners_;
  std::condition_variable finished_cv_;
};

// launch_core registers `core` (already filled) with the context of `ex` and
// starts `body` on its strand. A closed registry, or a group already
// cancelled, drops the body unstarted and ends the task as cancelled.
void launch_core(const std::shared_ptr<TaskCore>& core, const boost::asio::any_io_executor& ex,
                 boost::asio::awaitable<void> body);

// The registry of the context of `ex`.
std::shared_ptr<RegistryState> registry_of(const boost::asio::any_io_executor& ex);

// wait_tasks_for waits up to `bound` for the registry of `ctx` to become
// empty; returns the labels of the tasks still live then (empty: all ended).
std::vector<std::string> wait_tasks_for(boost::asio::execution_context& ctx,
                                        std::chrono::steady_clock::duration bound);

}  // namespace vesk::common::detail
