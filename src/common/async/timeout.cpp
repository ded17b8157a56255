#include "common/async/timeout.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/exception_info.hpp"
#include "common/async/strand_base.hpp"

namespace asio = boost::asio;

namespace vesk::common::detail {

namespace {

using Clock = std::chrono::steady_clock;

// One operation under a deadline. Apart from the table's fields (under the
// table's lock), it is touched on the caller's executor (its strand) only.
struct DeadlineState {
  explicit DeadlineState(asio::any_io_executor caller) : ex(std::move(caller)) {}

  asio::any_io_executor ex;
  // The operation's cancellation: the deadline and the caller emit it.
  asio::cancellation_signal cancel_op;
  bool op_done = false;
  bool deadline_fired = false;
  // The table's entry, while registered.
  bool registered = false;
  std::multimap<Clock::time_point, std::shared_ptr<DeadlineState>>::iterator entry{};
};

// DeadlineTable: the deadlines in flight on one execution context, under
// one shared timer. A per-operation timer costs a timer update when armed
// and a posted completion (a wake-up of another worker) when the operation
// ends first and cancels it; here an operation that ends only leaves the
// table. The timer stays set at the earliest deadline it was armed for and,
// when it fires, hands the due operations their cancellation and sets
// itself for the next. Its pending wait does not count as work, so an
// io_context run until it runs out of work is not held up by it.
class DeadlineTable final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineTable(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Clock::time_point at, const std::shared_ptr<DeadlineState>& state) {
    const std::lock_guard lock(mutex_);
    state->entry = entries_.emplace(at, state);
    state->registered = true;
    if (!timer_) {
      timer_.emplace(beneath_strand(state->ex));
      if (const auto* io = timer_->get_executor().target<asio::io_context::executor_type>()) io_ex_ = *io;
    }
    if (at < armed_) arm_locked(at);
  }

  void remove(DeadlineState& state) {
    const std::lock_guard lock(mutex_);
    if (!state.registered) return;
    entries_.erase(state.entry);
    state.registered = false;
  }

 private:
  void shutdown() override {
    const std::lock_guard lock(mutex_);
    entries_.clear();
    // Destroyed while the timer's service still exists.
    timer_.reset();
  }

  void arm_locked(Clock::time_point at) {
    armed_ = at;
    // Setting the expiry cancels a wait set for a later one.
    timer_->expires_at(at);
    timer_->async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
    if (io_ex_) io_ex_->on_work_finished();
  }

  void on_timer(const boost::system::error_code& ec) {
    std::vector<std::shared_ptr<DeadlineState>> due;
    {
      const std::lock_guard lock(mutex_);
      if (io_ex_) io_ex_->on_work_started();
      // A cancelled wait was replaced by an earlier one.
      if (ec) return;
      armed_ = Clock::time_point::max();
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto first = entries_.begin();
        first->second->registered = false;
        due.push_back(std::move(first->second));
        entries_.erase(first);
      }
      if (!entries_.empty()) arm_locked(entries_.begin()->first);
    }
    for (auto& state : due) {
      const asio::any_io_executor ex = state->ex;
      asio::post(ex, [state = std::move(state)] {
        if (state->op_done) return;
        state->deadline_fired = true;
        state->cancel_op.emit(asio::cancellation_type::terminal);
      });
    }
  }

  std::mutex mutex_;
  std::multimap<Clock::time_point, std::shared_ptr<DeadlineState>> entries_;
  std::optional<asio::steady_timer> timer_;
  // Set when the timer runs on an io_context: its waits are then taken out
  // of the context's work count.
  std::optional<asio::io_context::executor_type> io_ex_;
  Clock::time_point armed_ = Clock::time_point::max();
};

asio::execution_context::id DeadlineTable::id;

// The operation runs as a child on the caller's executor (started inline,
// see race.hpp) under an entry of the deadline table; one that ends first
// resumes the caller at once. No exception is thrown on the way unless the
// operation threw.
struct StartWithDeadline {
  template <class Handler>
  void operator()(Handler handler, asio::any_io_executor ex, Clock::duration timeout, asio::awaitable<void> op) const {
    auto state = std::make_shared<DeadlineState>(ex);
    auto& table = asio::use_service<DeadlineTable>(asio::query(ex, asio::execution::context));
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) {
      caller_slot.assign([state](asio::cancellation_type type) { state->cancel_op.emit(type); });
    }
    const auto now = Clock::now();
    // A deadline past the clock's range never comes.
    const auto at = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    table.add(at, state);
    auto slot = state->cancel_op.slot();
    asio::co_spawn(
        ex, std::move(op),
        asio::bind_cancellation_slot(slot, [state, &table, handler = std::move(handler)](std::exception_ptr e) mutable {
          state->op_done = true;
          table.remove(*state);
          auto caller = asio::get_associated_cancellation_slot(handler);
          if (caller.is_connected()) caller.clear();
          // The deadline won only when it fired and the operation ended by
          // that cancellation.
          if (e && state->deadline_fired && is_operation_aborted(e)) {
            std::move(handler)(std::exception_ptr(), false);
            return;
          }
          std::move(handler)(e, true);
        }));
  }
};

}  // namespace

asio::awaitable<bool> run_with_deadline(Clock::duration timeout, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto raced = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(
      StartWithDeadline(), asio::use_awaitable, ex, timeout, std::move(op));
  const bool completed = co_await std::move(raced);
  co_return completed;
}

}  // namespace vesk::common::detail

namespace vesk::common {

asio::awaitable<std::expected<void, Elapsed>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                           asio::awaitable<void> op) {
  auto race = detail::run_with_deadline(timeout, std::move(op));
  bool completed = co_await std::move(race);
  if (!completed) co_return std::unexpected(Elapsed{});
  co_return std::expected<void, Elapsed>{};
}

}  // namespace vesk::common
