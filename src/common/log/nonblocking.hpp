// NonBlockingWriter: hands lines to one dedicated writer thread through a
// bounded queue, so that logging never waits for the disk. When the queue is
// full further lines are dropped, not waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log/sink.hpp"

namespace vesk::common::log {

// Lines that may wait for the writer thread.
inline constexpr std::size_t kLogQueueCapacity = 128'000;
// How long shutdown waits for room to queue its signal behind pending lines.
inline constexpr std::chrono::milliseconds kLogShutdownSignalTimeout{100};
// How long shutdown then waits for the thread to write them and finish.
inline constexpr std::chrono::milliseconds kLogShutdownDrainTimeout{1000};

class NonBlockingWriter final : public LogSink {
 public:
  // Starts the writer thread, which alone writes to `inner`.
  explicit NonBlockingWriter(LogSinkPtr inner, std::size_t capacity = kLogQueueCapacity);
  // Shuts down (see shutdown) when that has not happened yet.
  ~NonBlockingWriter() override;

  // write queues `line`, or drops it when the queue is full. Never blocks on
  // the writer thread's I/O.
  void write(std::string line) override;

  // shutdown queues the stop signal behind the pending lines, waiting up to
  // kLogShutdownSignalTimeout for room, then gives the thread up to
  // kLogShutdownDrainTimeout to write them and finish. A signal that cannot
  // be queued is reported on standard output as "Failed to send shutdown
  // signal to logging worker. Error: {}". A thread that does not finish in
  // time is left to end with the process. Lines written after shutdown are
  // dropped. Idempotent.
  void shutdown();

  // dropped counts the lines lost to a full queue (or written after shutdown).
  std::uint64_t dropped() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::common::log
