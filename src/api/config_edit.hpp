// The one way a control-API route changes the running configuration: its
// whole locked section (copy the stored document, edit it, apply it, persist
// it) runs in a task of its own that holds config_edit_lock, and the request
// only awaits the answer. A client that disconnects cancels its request,
// never half a reload or an edit: the task runs to its end and the lock is
// released after it.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/http_message.hpp"
#include "common/async/exception_info.hpp"
#include "common/async/mutex.hpp"
#include "common/async/task.hpp"
#include "config/run_records.hpp"

namespace vesk::api {

// config_edit_lock: the process-wide FIFO lock that serialises every writer
// of the running configuration (reloads, edits, the refreshers, the TUN
// roll-back); the only lock held across the waits of a whole change. Lock
// order: this one first, then the stored document's lock or the resolver
// slots, the DNS server slot, the TUN slot (each alone and briefly), and
// last the tunnel's generation lock of a cold reload.
inline common::AsyncMutex& config_edit_lock() { return config::config_update_lock(); }

namespace config_edit_detail {

template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};

template <class T>
using Outcome = std::expected<T, std::string>;

// Logs at error (target "vesk_api") "configuration change '{label}' failed:
// {text}".
void log_failure(std::string_view label, std::string_view text);

template <class T, class F>
boost::asio::awaitable<Outcome<T>> locked(F body, std::string label) {
  auto lock_op = config_edit_lock().lock();
  auto guard = co_await std::move(lock_op);
  std::exception_ptr failure;
  try {
    auto op = body();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return Outcome<T>{};
    } else {
      co_return co_await std::move(op);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Shutdown's cancellation ends the task as cancelled, unlogged.
  if (common::is_operation_aborted(failure)) std::rethrow_exception(failure);
  std::string text = common::exception_text(failure);
  log_failure(label, text);
  co_return std::unexpected(std::move(text));
}

}  // namespace config_edit_detail

// run_config_edit runs `body()` (a callable returning an awaitable of T)
// under config_edit_lock in a task of its own on the caller's executor and
// returns its value. The task waits for the lock in FIFO order, so a change
// queued behind another starts from what that one stored. Cancelling the
// caller only stops the wait for the answer. An exception escaping `body` is
// logged by the task (a client may no longer be there to see it) and comes
// back as its text; a task ended by the runtime's shutdown gives
// "configuration change cancelled". `body` must own what it touches.
template <class F, class T = typename config_edit_detail::AwaitableValue<std::invoke_result_t<F&>>::type>
boost::asio::awaitable<std::expected<T, std::string>> run_config_edit(std::string label, F body) {
  using Outcome = config_edit_detail::Outcome<T>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto locked = config_edit_detail::locked<T>(std::move(body), label);
  common::TaskHandle<Outcome> task = common::spawn(executor, std::move(locked), std::move(label));
  // A caller cancelled while it waits lets the task run on.
  struct Detach {
    common::TaskHandle<Outcome>& task;
    ~Detach() { task.detach(); }
  } detach{task};
  auto join_op = task.join();
  auto joined = co_await std::move(join_op);
  if (!joined) {
    if (joined.error().is_cancelled()) co_return std::unexpected(std::string("configuration change cancelled"));
    co_return std::unexpected(joined.error().message());
  }
  co_return std::move(*joined);
}

// locked_route_failure: 500 with {"message": text}.
ApiResponse locked_route_failure(std::string_view text);

// run_locked_route: run_config_edit for a route whose body answers the
// request; a failure answers 500 with {"message": text}.
template <class F>
boost::asio::awaitable<ApiResponse> run_locked_route(std::string label, F body) {
  auto edit = run_config_edit(std::move(label), std::move(body));
  auto answer = co_await std::move(edit);
  if (!answer) co_return locked_route_failure(answer.error());
  co_return std::move(*answer);
}

}  // namespace vesk::api
