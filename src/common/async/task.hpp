// Tasks: coroutines started on an executor, each on its own strand, with a
// handle that joins, aborts (also when destroyed) or detaches them.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vesk::common {

enum class JoinErrorKind {
  Cancelled,  // the task was aborted and ended by that cancellation
  Failed,     // an exception escaped the task
};

// JoinError: why a joined task produced no value.
struct JoinError {
  JoinErrorKind kind;
  // The exception that escaped the task (Failed only).
  std::exception_ptr error;

  bool is_cancelled() const noexcept { return kind == JoinErrorKind::Cancelled; }
  // message: "task was cancelled", or "task failed: " and the exception's text.
  std::string message() const;
};

namespace detail {

class TaskCore;

struct TaskLogging {
  std::string target;
  std::string text;
};

// launch_task starts `body` on a new strand of `ex` and registers it with the
// executor's context, so that Runtime::shutdown can abort it and name it by
// `label` when it does not end.
std::shared_ptr<TaskCore> launch_task(const boost::asio::any_io_executor& ex,
                                      boost::asio::awaitable<void> body,
                                      std::optional<TaskLogging> logging, std::string label);
void abort_task(TaskCore& core) noexcept;
bool task_finished(const TaskCore& core) noexcept;
// join_task waits for the end of the task: nullopt when it completed.
boost::asio::awaitable<std::optional<JoinError>> join_task(std::shared_ptr<TaskCore> core);
// wait_task blocks the calling thread until the task ends (never call it on
// the task's own executor).
std::optional<JoinError> wait_task(TaskCore& core);

// close_tasks aborts every live task of `ctx` and makes later launches on it
// end at once as cancelled.
void close_tasks(boost::asio::execution_context& ctx);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body,
                                          std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(body));
}

template <class T>
struct TaskSlot {
  using type = std::shared_ptr<std::optional<T>>;
};
template <>
struct TaskSlot<void> {
  struct type {};
};

}  // namespace detail

template <class T>
class TaskHandle;

template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body, std::string label = {});

// TaskHandle owns a running task: destroying the handle aborts the task unless
// it was detached. Moving transfers that duty.
template <class T>
class [[nodiscard]] TaskHandle {
 public:
  using Result = std::expected<T, JoinError>;

  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      core_ = std::move(other.core_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // abort requests cancellation: a terminal cancellation is emitted on the
  // task's strand, so its pending operation ends with operation_aborted. A
  // task that finishes before the cancellation reaches it keeps its result.
  void abort() noexcept {
    if (core_) detail::abort_task(*core_);
  }
  // detach lets the task run on without this handle (it is still aborted by
  // Runtime::shutdown).
  void detach() noexcept { core_.reset(); }
  bool is_finished() const noexcept { return core_ && detail::task_finished(*core_); }
  bool is_detached() const noexcept { return !core_; }

  // join waits for the task's end and yields its value (moved out: join once
  // per success), or why there is none. Cancelling a join leaves the task
  // running. Must not be called on a detached handle.
  boost::asio::awaitable<Result> join() {
    auto core = core_;
    auto slot = slot_;
    auto wait = detail::join_task(std::move(core));
    auto err = co_await std::move(wait);
    if (err) co_return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      co_return Result{};
    } else {
      co_return std::move(**slot);
    }
  }

  // Blocking form of join for a thread outside the runtime's workers.
  Result join_blocking() {
    auto err = detail::wait_task(*core_);
    if (err) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      return Result{};
    } else {
      return std::move(**slot_);
    }
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>, std::string);
  friend TaskHandle<void> spawn_logged(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                                       std::string_view, std::string, std::string);

  TaskHandle(std::shared_ptr<detail::TaskCore> core, typename detail::TaskSlot<T>::type slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  std::shared_ptr<detail::TaskCore> core_;
  typename detail::TaskSlot<T>::type slot_;
};

// spawn starts `body` on its own strand of `ex`. An exception escaping the
// body ends the task (join reports it as Failed); it never reaches the
// executor's threads. `label` (short, such as "dns server") names the task
// when shutdown waits for it in vain.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body, std::string label) {
  if constexpr (std::is_void_v<T>) {
    return TaskHandle<void>(detail::launch_task(ex, std::move(body), std::nullopt, std::move(label)), {});
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    auto core =
        detail::launch_task(ex, detail::store_result(std::move(body), slot), std::nullopt, std::move(label));
    return TaskHandle<T>(std::move(core), std::move(slot));
  }
}

// spawn_logged starts a long-running task whose escaping exception is caught
// at the task boundary and logged as an error event with target `target`,
// message `text` and the field error=<exception text>. Cancellation by abort
// is not logged. Typically detached: spawn_logged(...).detach().
TaskHandle<void> spawn_logged(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body,
                              std::string_view target, std::string text, std::string label = {});

}  // namespace vesk::common
