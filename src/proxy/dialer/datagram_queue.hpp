// BasicDatagramQueue: a bounded queue of owned datagrams between one producer
// and one consumer running as separate tasks, each side able to close. Used by
// the pumps that turn a front proxy's packet connection into a datagram
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/notify.hpp"

namespace vesk::proxy {

template <class Datagram>
class BasicDatagramQueue {
 public:
  explicit BasicDatagramQueue(std::size_t capacity) : capacity_(capacity) {}

  // try_push queues `d` without waiting; false (dropping it) when the queue
  // is full or the consumer is gone.
  bool try_push(Datagram d) {
    {
      std::lock_guard lock(mutex_);
      if (consumer_closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(d));
    }
    readable_.notify_one();
    return true;
  }

  // push waits for room; false when the consumer is gone.
  boost::asio::awaitable<bool> push(Datagram d) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (consumer_closed_) co_return false;
        if (queue_.size() < capacity_) {
          queue_.push_back(std::move(d));
          break;
        }
      }
      co_await writable_.notified();
    }
    readable_.notify_one();
    co_return true;
  }

  // try_pop takes the next datagram if one is queued, without waiting.
  std::optional<Datagram> try_pop() {
    std::optional<Datagram> out;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return out;
      out = std::move(queue_.front());
      queue_.pop_front();
    }
    writable_.notify_one();
    return out;
  }

  // pop waits for the next datagram; none once the producer is gone and the
  // queue is drained. A pop cancelled before it took a datagram takes none.
  boost::asio::awaitable<std::optional<Datagram>> pop() {
    for (;;) {
      std::optional<Datagram> out;
      {
        std::lock_guard lock(mutex_);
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

  // full: a try_push now would find no room (or no consumer). A snapshot:
  // the consumer may make room at any moment.
  bool full() const {
    std::lock_guard lock(mutex_);
    return consumer_closed_ || queue_.size() >= capacity_;
  }
  bool consumer_closed() const {
    std::lock_guard lock(mutex_);
    return consumer_closed_;
  }

  // close_producer: no more datagrams will come; the consumer drains what is
  // queued, then sees the end.
  void close_producer() {
    {
      std::lock_guard lock(mutex_);
      producer_closed_ = true;
    }
    readable_.notify_one();
  }
  // close_consumer: nothing will be taken any more; queued datagrams are
  // dropped and the producer's pushes fail.
  void close_consumer() {
    {
      std::lock_guard lock(mutex_);
      consumer_closed_ = true;
      queue_.clear();
    }
    writable_.notify_one();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Datagram> queue_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  common::Notify readable_;
  common::Notify writable_;
};

using DatagramQueue = BasicDatagramQueue<std::vector<std::uint8_t>>;

}  // namespace vesk::proxy
