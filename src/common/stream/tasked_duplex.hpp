// TaskedDuplex: a ProxyStream standing in front of a real stream whose
// traffic is moved by two background tasks. The caller's reads come from a
// read pipe that the read task fills; its writes go into a write pipe that
// the write task carries out to the real stream (doing whatever protocol work
// the constructing path gave it). Shutdown drains the write task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "common/stream/byte_pipe.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

// How long shutdown waits for the write task to carry out what was written.
inline constexpr std::chrono::seconds kTaskedDuplexDrainTimeout{30};

class TaskedDuplex final : public ProxyStream {
 public:
  // `read_pipe`: filled by `read_task`, read by this stream. `write_pipe`:
  // written by this stream, drained by `write_task`, which must end normally
  // once it has carried out everything before the pipe's end of stream.
  TaskedDuplex(std::shared_ptr<BytePipe> read_pipe, std::shared_ptr<BytePipe> write_pipe,
               TaskHandle<void> read_task, TaskHandle<void> write_task,
               std::chrono::steady_clock::duration drain_timeout = kTaskedDuplexDrainTimeout);
  // Aborts both tasks.
  ~TaskedDuplex() override;

  boost::asio::awaitable<std::size_t> read(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::size_t> write(boost::asio::const_buffer buf) override;
  // flush completes at once: the write task owns the real stream's flushing.
  boost::asio::awaitable<void> flush() override;
  // shutdown ends the write pipe and waits for the write task to finish.
  // Errors: BrokenPipe "tasked duplex: write task ended before drain
  // completed" when the task failed or was cancelled; TimedOut "tasked
  // duplex: write drain timed out" when it has not finished after the drain
  // timeout (the task is then aborted and what it still held is dropped).
  // A second shutdown succeeds at once.
  boost::asio::awaitable<void> shutdown() override;

 private:
  std::shared_ptr<BytePipe> read_pipe_;
  std::shared_ptr<BytePipe> write_pipe_;
  TaskHandle<void> read_task_;
  TaskHandle<void> write_task_;
  bool write_task_consumed_ = false;
  std::chrono::steady_clock::duration drain_timeout_;
};

// make_tasked_duplex: the plain form over `real`, whose tasks copy bytes each
// way unchanged through pipes of `pipe_size` bytes. The write task shuts the
// real stream's write direction down once the caller's writes are drained.
// An error of the real stream reaches the caller's next read (read side) or
// write and shutdown (write side).
BoxedStream make_tasked_duplex(const boost::asio::any_io_executor& ex, BoxedStream real,
                               std::size_t pipe_size);

}  // namespace vesk::common
