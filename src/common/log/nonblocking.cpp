#include "common/log/nonblocking.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk::common::log {
namespace {

// One queue entry: a line, or the stop signal (which takes a slot too, so a
// full queue can hold the signal back).
struct Message {
  std::string line;
  bool stop = false;
};

}  // namespace

struct NonBlockingWriter::State {
  State(LogSinkPtr inner_sink, std::size_t cap) : inner(std::move(inner_sink)), capacity(cap) {}

  void run() {
    std::deque<Message> batch;
    while (true) {
      {
        std::unique_lock lock(mutex);
        have_work.wait(lock, [&] { return !queue.empty(); });
        batch.swap(queue);
        has_room.notify_all();
      }
      for (auto& m : batch) {
        if (m.stop) {
          std::lock_guard lock(mutex);
          finished = true;
          done.notify_all();
          return;
        }
        inner->write(std::move(m.line));
      }
      batch.clear();
    }
  }

  LogSinkPtr inner;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable have_work;
  std::condition_variable has_room;
  std::condition_variable done;
  std::deque<Message> queue;
  bool closed = false;    // shutdown has begun; no more lines
  bool finished = false;  // the thread has written everything before the signal
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;
};

NonBlockingWriter::NonBlockingWriter(LogSinkPtr inner, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(inner), capacity == 0 ? 1 : capacity)) {
  // The thread shares the state, so it may safely outlive this object.
  state_->thread = std::thread([s = state_] { s->run(); });
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::write(std::string line) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed && state_->queue.size() < state_->capacity) {
      state_->queue.push_back(Message{std::move(line), false});
      // Waking only on the empty->non-empty edge keeps the hot path cheap;
      // the thread drains everything that is queued when it wakes.
      if (state_->queue.size() == 1) state_->have_work.notify_one();
      return;
    }
  }
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
}

void NonBlockingWriter::shutdown() {
  auto& s = *state_;
  if (!s.thread.joinable()) return;
  std::unique_lock lock(s.mutex);
  s.closed = true;
  const bool queued = s.has_room.wait_for(lock, kLogShutdownSignalTimeout,
                                          [&] { return s.queue.size() < s.capacity; });
  if (!queued) {
    lock.unlock();
    const auto msg = fmt::format(
        "Failed to send shutdown signal to logging worker. Error: {}\n",
        "timed out waiting on send operation");
    (void)::write(STDOUT_FILENO, msg.data(), msg.size());
    s.thread.detach();
    return;
  }
  s.queue.push_back(Message{{}, true});
  s.have_work.notify_one();
  const bool finished = s.done.wait_for(lock, kLogShutdownDrainTimeout, [&] { return s.finished; });
  lock.unlock();
  if (finished)
    s.thread.join();
  else
    s.thread.detach();
}

std::uint64_t NonBlockingWriter::dropped() const noexcept {
  return state_->dropped.load(std::memory_order_relaxed);
}

}  // namespace vesk::common::log
