/*
 * Checks a stream whose data passes through in-memory pipes, with background tasks copying between
 * these and the real stream. Most of the attention goes to shutdown, which waits until the write
 * task has drained what was already accepted: here the wait times out or the task dies first.
 * Where a test needs its own tasks or timeout it assembles a TaskedDuplex from BytePipes and
 * spawned coroutines; elsewhere make_tasked_duplex does so. The result is also run through the
 * shared stream contract.
 */
#include "common/stream/tasked_duplex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/stream_contract.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::common {
namespace {
namespace asio = boost::asio;

// Larger than the payloads of the tests below, so their writes are accepted in full even while
// nothing is drained.
constexpr std::size_t kPipeSize = 32 * 1024;

struct TaskedDuplexFactory {
  static asio::awaitable<test::StreamUnderTest> make(asio::any_io_executor ex) {
    auto p = test::make_pipe(ex);
    co_return test::StreamUnderTest{make_tasked_duplex(ex, std::move(p.a), kPipeSize),
                                    std::move(p.b),
                                    {}};
  }
};

class TaskedDuplexTest : public test::AsyncTest {};

TEST_F(TaskedDuplexTest, DrainTimesOutWhenThePeerReadsNothing) {
  // Only the value of the default is checked; the duplex below is given 20 ms, so the test does
  // not wait half a minute.
  EXPECT_EQ(kTaskedDuplexDrainTimeout, std::chrono::seconds(30));
  // The real stream buffers 16 bytes and its peer never reads.
  auto p = test::make_pipe(io_.get_executor(), {.capacity = 16, .max_read_chunk = SIZE_MAX,
                                                .max_write_chunk = SIZE_MAX, .fault = {}});
  std::shared_ptr<ProxyStream> real = std::move(p.a);
  auto ex = io_.get_executor();
  auto read_pipe = std::make_shared<BytePipe>(kPipeSize);
  auto write_pipe = std::make_shared<BytePipe>(kPipeSize);
  // The lambda takes its pointers as parameters and captures nothing. A coroutine keeps its
  // parameters in its own frame, while captures would die with the lambda object.
  auto copy = [](std::shared_ptr<ProxyStream> out,
                 std::shared_ptr<BytePipe> in) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1024);
    // A read of 0 bytes marks the end of the pipe and ends the loop.
    for (std::size_t n; (n = co_await in->read(asio::buffer(buf))) != 0;)
      co_await test::write_all(*out, std::span(buf).first(n));
  };
  // The read task finishes at once, because this test looks only at the write side.
  TaskedDuplex d(read_pipe, write_pipe, spawn(ex, [](std::shared_ptr<BytePipe>) -> asio::awaitable<void> {
                   co_return;
                 }(read_pipe)),
                 spawn(ex, copy(real, write_pipe)), std::chrono::milliseconds(20));
  // All 1000 bytes fit into the write pipe, so this succeeds. The copy task can pass on only 16 of
  // them before it blocks, which leaves shutdown with a drain that cannot complete.
  run(test::write_all(d, test::pattern_bytes(1000)));
  test::LogCapture logs("info");
  try {
    run(d.shutdown());
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(e.message(), "tasked duplex: write drain timed out");
  }
  EXPECT_TRUE(logs.contains("tasked duplex: write drain timed out after 20ms; accepted payload dropped"));
  // The handle is consumed: a second shutdown does not wait again.
  run(d.shutdown());
}

TEST_F(TaskedDuplexTest, WriteTaskFailures) {
  struct Case {
    const char* name;
    bool panic;  // otherwise the real stream fails
    const char* log;
  };
  const Case cases[] = {
      {"real stream reset", false, nullptr},
      {"panic", true, "tasked duplex write task panicked: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = io_.get_executor();
    // The reset after 10 bytes hits the write task partway through the 100-byte payload. The panic
    // case builds its own pipes and does not use this stream.
    auto p = test::make_pipe(ex, {.capacity = 1 << 20, .max_read_chunk = SIZE_MAX,
                                  .max_write_chunk = SIZE_MAX,
                                  .fault = test::PipeFault::reset_after(10)});
    BoxedStream d;
    if (c.panic) {
      auto read_pipe = std::make_shared<BytePipe>(kPipeSize);
      auto write_pipe = std::make_shared<BytePipe>(kPipeSize);
      // The task waits in a read before it throws, so it does not fail before the duplex has been
      // built and written to.
      auto boom = [](std::shared_ptr<BytePipe> in) -> asio::awaitable<void> {
        std::uint8_t b;
        co_await in->read(asio::buffer(&b, 1));
        throw std::runtime_error("boom");
      };
      // The read side gets an empty handle, so the write task is the only one that can fail.
      d = std::make_unique<TaskedDuplex>(read_pipe, write_pipe, TaskHandle<void>(),
                                         spawn(ex, boom(write_pipe)));
    } else {
      d = make_tasked_duplex(ex, std::move(p.a), kPipeSize);
    }
    run(test::write_all(*d, test::pattern_bytes(100)));
    // Capturing starts after the write, so the panic line must be logged while shutdown runs.
    test::LogCapture logs("info");
    try {
      run(d->shutdown());
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      // Both cases expect the same kind and message: the reset of the real stream is not passed on
      // as ConnectionReset, and a panic is told apart only by its log line.
      EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
      EXPECT_EQ(e.message(), "tasked duplex: write task ended before drain completed");
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    } else {
      EXPECT_FALSE(logs.contains("panicked"));
    }
  }
}

TEST_F(TaskedDuplexTest, DroppingItAbortsBothTasks) {
  auto p = test::make_pipe(io_.get_executor());
  auto d = make_tasked_duplex(io_.get_executor(), std::move(p.a), kPipeSize);
  // poll() runs what is ready without blocking. Without it the duplex would be dropped before
  // either task had reached its wait, and the abort of waiting tasks would go untested.
  io_.poll();  // both tasks now wait: one on the real stream, one on the write pipe
  d.reset();
  // Aborted tasks release the real stream, which closes it: its peer sees the end.
  EXPECT_TRUE(run(test::read_to_end(*p.b)).empty());
}

}  // namespace
}  // namespace vesk::common

namespace vesk::test {
// The instantiation reopens vesk::test because StreamContract is named there without a qualifier.
INSTANTIATE_TYPED_TEST_SUITE_P(TaskedDuplex, StreamContract,
                               ::testing::Types<common::TaskedDuplexFactory>);
}  // namespace vesk::test
