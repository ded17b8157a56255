#include "common/async/wait_queue.hpp"

#include <cassert>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace vesk::common::detail {

// The parked coroutine's completion handler behind a virtual call, so the
// primitives stay free of the handler's type.
struct Completion {
  virtual void post(Wake result) noexcept = 0;

 protected:
  ~Completion() = default;
};

namespace {

template <class Handler>
class CompletionImpl final : public Completion {
 public:
  explicit CompletionImpl(Handler&& h) : handler_(std::move(h)) {}

  // post hands the handler to its own executor and frees this holder. The
  // handler clears its cancellation slot when it runs.
  void post(Wake result) noexcept override {
    Handler h = std::move(handler_);
    delete this;
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), result]() mutable { std::move(h)(result); });
  }

 private:
  Handler handler_;
};

}  // namespace

// QueueAnchor outlives its queue for the cancellation handlers still
// installed in the slots of woken coroutines: a handler takes `mutex` and
// touches the queue only while `queue` is set, and the queue clears it under
// that mutex before it goes.
struct QueueAnchor {
  explicit QueueAnchor(WaitQueue* q) noexcept : queue(q) {}
  std::mutex mutex;
  WaitQueue* queue;
};

struct WaiterAccess {
  static void resume(Waiter& w) noexcept {
    auto* c = static_cast<Completion*>(std::exchange(w.completion_, nullptr));
    assert(c != nullptr);
    c->post(w.result_);
  }

  // Runs inside the awaiting coroutine's cancellation slot.
  struct CancelHandler {
    std::shared_ptr<QueueAnchor> anchor;
    Waiter* waiter;

    void operator()(asio::cancellation_type_t) const {
      WakeList wake;
      std::lock_guard anchored(anchor->mutex);
      WaitQueue* queue = anchor->queue;
      if (queue == nullptr) return;  // gone, and the waiter woken as Closed
      std::lock_guard lock(queue->mutex_);
      if (!waiter->linked_) return;  // already woken: that outcome stands
      queue->unlink(*waiter);
      wake.push(*waiter, Wake::Cancelled);
      if (queue->on_cancelled_ != nullptr) queue->on_cancelled_(queue->owner_, *waiter, wake);
      // `wake` resumes after the locks are released (destruction order).
    }
  };

  struct Initiate {
    WaitQueue* queue;
    Waiter* waiter;
    ReadyCheck ready;

    template <class Handler>
    void operator()(Handler&& handler) const {
      using H = std::decay_t<Handler>;
      auto slot = asio::get_associated_cancellation_slot(handler);
      waiter->completion_ = static_cast<Completion*>(new CompletionImpl<H>(std::move(handler)));
      {
        std::lock_guard lock(queue->mutex_);
        // The cancellation handler goes in before the waiter becomes visible
        // to wakers: once linked, it may be resumed (and the slot cleared) at
        // once.
        if (slot.is_connected()) {
          if (!queue->anchor_) queue->anchor_ = std::make_shared<QueueAnchor>(queue);
          slot.template emplace<CancelHandler>(CancelHandler{queue->anchor_, waiter});
        }
        Wake now = ready();
        if (now == Wake::Pending) {
          queue->push_back(*waiter);
          return;
        }
        waiter->result_ = now;
      }
      resume(*waiter);
    }
  };
};

WaitQueue::~WaitQueue() {
  // No waker can reach a queue that is being destroyed; only cancellation
  // handlers can, through the anchor. Once it is cleared (waiting out one
  // that is inside the queue now), the queue is this thread's alone.
  if (anchor_) {
    std::lock_guard anchored(anchor_->mutex);
    anchor_->queue = nullptr;
  }
  WakeList wake;
  pop_all(wake, Wake::Closed);
}

void WakeList::push(Waiter& w, Wake result) noexcept {
  w.result_ = result;
  w.next_ = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = &w;
  } else {
    tail_->next_ = &w;
    tail_ = &w;
  }
}

void WakeList::wake_all() noexcept {
  Waiter* w = std::exchange(head_, nullptr);
  tail_ = nullptr;
  while (w != nullptr) {
    // The waiter may be gone as soon as it is resumed.
    Waiter* next = w->next_;
    WaiterAccess::resume(*w);
    w = next;
  }
}

void WaitQueue::push_back(Waiter& w) noexcept {
  w.prev_ = tail_;
  w.next_ = nullptr;
  w.linked_ = true;
  if (tail_ == nullptr) {
    head_ = &w;
  } else {
    tail_->next_ = &w;
  }
  tail_ = &w;
}

void WaitQueue::unlink(Waiter& w) noexcept {
  assert(w.linked_);
  if (w.prev_ != nullptr) w.prev_->next_ = w.next_; else head_ = w.next_;
  if (w.next_ != nullptr) w.next_->prev_ = w.prev_; else tail_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.linked_ = false;
}

void WaitQueue::pop_front(WakeList& wake, Wake result) noexcept {
  Waiter& w = *head_;
  unlink(w);
  wake.push(w, result);
}

void WaitQueue::pop_all(WakeList& wake, Wake result) noexcept {
  while (head_ != nullptr) pop_front(wake, result);
}

asio::awaitable<Wake> park(WaitQueue& queue, Waiter& w, ReadyCheck ready) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Wake)>(
      WaiterAccess::Initiate{&queue, &w, ready}, asio::use_awaitable);
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace vesk::common::detail
