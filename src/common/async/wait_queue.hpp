// The waiting core shared by every async primitive in this folder: a FIFO of
// suspended coroutines guarded by the owning primitive's mutex, and the one
// suspension point that parks a coroutine in it.
//
// Contract of a wait, for every primitive built on it:
// - a waiter is woken exactly once, either by the primitive (the waker unlinks
//   it under the lock and decides its result there) or by cancellation of the
//   awaiting coroutine (the cancellation handler unlinks it under the same
//   lock); whoever unlinks first wins, so a wake racing a cancellation resolves
//   to exactly one outcome and nothing handed to a woken waiter is lost;
// - the coroutine resumes through its own executor, never inside the waker.
//
// Cancellation must be emitted on the awaiting coroutine's executor (tasks
// started by `spawn` run on their own strand, and `TaskHandle::abort` posts
// there), as Asio requires of every cancellation slot.
//
// A queue destroyed while coroutines wait on it (its primitive went away under
// them) wakes them with Closed; a primitive's code after park() must then not
// touch the primitive. A cancellation arriving after the queue is gone, before
// the woken coroutine ran, finds nothing to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vesk::common::detail {

// Wake is the outcome a parked coroutine resumes with.
enum class Wake : std::uint8_t {
  Pending,    // only from a ready check: "park me"
  Ready,      // the primitive woke the waiter; look at the state again
  Closed,     // the primitive was closed
  Cancelled,  // the awaiting coroutine was cancelled before it was woken
};

class WaitQueue;
class WakeList;
struct QueueAnchor;

// Waiter is one parked coroutine. It lives in the awaiting coroutine's frame
// for the duration of the wait and is linked into a WaitQueue while parked.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Primitive-specific request, such as the number of permits wanted.
  std::size_t amount = 0;
  // Primitive-specific slot (where a handed-over value goes), or null.
  void* slot = nullptr;

 private:
  friend class WaitQueue;
  friend class WakeList;
  friend struct WaiterAccess;

  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
  Wake result_ = Wake::Pending;
  // The type-erased completion handler of the parked coroutine.
  void* completion_ = nullptr;
};

// WakeList collects unlinked waiters under the lock; wake_all() resumes them
// after the lock is released. Destroying a non-empty list wakes them too.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList() { wake_all(); }

  // push records `w` (already unlinked) to be resumed with `result`.
  void push(Waiter& w, Wake result) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }
  void wake_all() noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// WaitQueue is the FIFO of one primitive; every member is called with the
// owner's mutex held except where noted.
class WaitQueue {
 public:
  // on_cancelled runs under the lock after a cancelled waiter was unlinked; a
  // primitive whose head may block the others (a semaphore) lets the next ones
  // proceed there.
  using CancelHook = void (*)(void* owner, Waiter& cancelled, WakeList& wake);

  explicit WaitQueue(std::mutex& mutex, void* owner = nullptr,
                     CancelHook on_cancelled = nullptr) noexcept
      : mutex_(mutex), owner_(owner), on_cancelled_(on_cancelled) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Wakes the waiters left with Closed. Takes no lock of the owner's, so an
  // owner may be destroyed under its own mutex where no waiter can be left
  // (each waiter keeping it alive); otherwise destroy it without holding the
  // mutex, which must still exist (declare the queue after it).
  ~WaitQueue();

  std::mutex& mutex() noexcept { return mutex_; }
  bool empty() const noexcept { return head_ == nullptr; }
  Waiter* front() const noexcept { return head_; }

  // pop_front unlinks the head (which must exist) and records it in `wake`.
  void pop_front(WakeList& wake, Wake result) noexcept;
  // pop_all unlinks every waiter into `wake`.
  void pop_all(WakeList& wake, Wake result) noexcept;

 private:
  friend struct WaiterAccess;
  void push_back(Waiter& w) noexcept;
  void unlink(Waiter& w) noexcept;

  std::mutex& mutex_;
  void* owner_;
  CancelHook on_cancelled_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  // What cancellation handlers reach the queue through; made at the first
  // wait that can be cancelled, under the lock.
  std::shared_ptr<QueueAnchor> anchor_;
};

// ReadyCheck is a borrowed callable run under the queue's lock just before a
// coroutine parks: it returns Pending to park, or the result to resume with at
// once (having taken whatever it found).
class ReadyCheck {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ReadyCheck>)
  ReadyCheck(F& f) noexcept  // NOLINT: implicit by design, like function_ref
      : obj_(&f), fn_([](void* o) { return (*static_cast<F*>(o))(); }) {}
  Wake operator()() const { return fn_(obj_); }

 private:
  void* obj_;
  Wake (*fn_)(void*);
};

// park suspends the calling coroutine on `queue` with `w`, unless `ready`
// (run under the lock) returns a result other than Pending. Resumes with the
// waiter's result; a cancelled wait resumes with Cancelled (the caller throws
// with throw_cancelled()), and one whose queue was destroyed with Closed.
boost::asio::awaitable<Wake> park(WaitQueue& queue, Waiter& w, ReadyCheck ready);

// throw_cancelled throws the error an aborted Asio operation throws
// (boost::system::system_error with asio::error::operation_aborted). A wait
// with no closed result of its own throws it for Closed too, as an Asio object
// destroyed with pending operations completes them.
[[noreturn]] void throw_cancelled();

}  // namespace vesk::common::detail
