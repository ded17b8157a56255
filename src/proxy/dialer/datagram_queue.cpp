/*
 * Moves datagrams between two tasks through a bounded, mutex-guarded deque. A successful step
 * changes the deque or a close flag under the lock, releases it, then notifies the other side,
 * whose loop checks the state again.
 */
#include "proxy/dialer/datagram_queue.hpp"

namespace vesk::proxy {

bool DatagramQueue::try_push(Datagram d) {
  {
    std::lock_guard lock(mutex_);
    if (consumer_closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(d));
  }
  readable_.notify_one();
  return true;
}

boost::asio::awaitable<bool> DatagramQueue::push(Datagram d) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (consumer_closed_) co_return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(d));
        break;
      }
    }
    // Waits with the lock released; otherwise pop could not take the mutex to make room.
    co_await writable_.notified();
  }
  readable_.notify_one();
  co_return true;
}

boost::asio::awaitable<std::optional<DatagramQueue::Datagram>> DatagramQueue::pop() {
  for (;;) {
    std::optional<Datagram> out;
    {
      std::lock_guard lock(mutex_);
      // Tested before producer_closed_, so two datagrams queued ahead of the close are still
      // delivered before the nullopt.
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
      } else if (producer_closed_) {
        co_return std::nullopt;
      }
    }
    if (out) {
      writable_.notify_one();
      co_return out;
    }
    co_await readable_.notified();
  }
}

void DatagramQueue::close_producer() {
  {
    std::lock_guard lock(mutex_);
    producer_closed_ = true;
  }
  readable_.notify_one();
}

void DatagramQueue::close_consumer() {
  {
    std::lock_guard lock(mutex_);
    consumer_closed_ = true;
    queue_.clear();
  }
  // Wakes a push waiting for room, which then sees the flag and returns false.
  writable_.notify_one();
}

}  // namespace vesk::proxy
