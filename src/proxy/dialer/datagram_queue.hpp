// DatagramQueue: a bounded queue of owned datagrams between one producer and
// one consumer running as separate tasks, each side able to close. Used by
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

class DatagramQueue {
 public:
  using Datagram = std::vector<std::uint8_t>;

  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}

  // try_push queues `d` without waiting; false (dropping it) when the queue
  // is full or the consumer is gone.
  bool try_push(Datagram d);
  // push waits for room; false when the consumer is gone.
  boost::asio::awaitable<bool> push(Datagram d);
  // pop waits for the next datagram; none once the producer is gone and the
  // queue is drained.
  boost::asio::awaitable<std::optional<Datagram>> pop();

  // close_producer: no more datagrams will come; the consumer drains what is
  // queued, then sees the end.
  void close_producer();
  // close_consumer: nothing will be taken any more; queued datagrams are
  // dropped and the producer's pushes fail.
  void close_consumer();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<Datagram> queue_;
  bool producer_closed_ = false;
  bool consumer_closed_ = false;
  common::Notify readable_;
  common::Notify writable_;
};

}  // namespace vesk::proxy
