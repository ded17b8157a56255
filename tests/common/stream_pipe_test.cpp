// The test pipe's own behaviour: later tests rely on its faults being exact.
#include "support/stream_pipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"

namespace vesk::test {
namespace {
namespace asio = boost::asio;
using common::IoError;
using common::IoErrorKind;

// AsyncTest supplies io_ and run(), which drives one awaitable to its end and returns its value or
// throws its error.
class StreamPipeTest : public AsyncTest {};

TEST_F(StreamPipeTest, ChunksAndBackPressure) {
  auto p = make_pipe(io_.get_executor(),
                     {.capacity = 10, .max_read_chunk = 3, .max_write_chunk = 4, .fault = {}});
  const auto data = pattern_bytes(25);
  // The write chunk of 4 limits the first two calls. The third is limited by the space left, 10 -
  // 8 = 2, and reports a short write instead of waiting.
  EXPECT_EQ(run(p.a->write(asio::buffer(data))), 4u);
  EXPECT_EQ(run(p.a->write(asio::buffer(data.data() + 4, 21))), 4u);
  EXPECT_EQ(run(p.a->write(asio::buffer(data.data() + 8, 17))), 2u);  // buffer full at 10
  std::uint8_t buf[8];
  // Ten bytes are buffered and eight requested, but the read chunk limits the result to 3.
  EXPECT_EQ(run(p.b->read(asio::buffer(buf))), 3u);
  // Seven bytes are still buffered and 15 remain to be written, more than the 3 free places can
  // take. Writer and reader must therefore run together, or the writer would wait forever.
  auto rest = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await ([&]() -> asio::awaitable<void> {
      co_await write_all(*p.a, std::span(data).subspan(10));
      // The shutdown gives read_to_end its end of stream; without it the reader would never
      // finish.
      co_await p.a->shutdown();
    }() && read_to_end(*p.b));
  }());
  EXPECT_EQ(rest, std::vector<std::uint8_t>(data.begin() + 3, data.end()));
}

TEST_F(StreamPipeTest, FaultsAfterNBytes) {
  struct Case {
    const char* name;
    PipeFault fault;
    std::size_t accepted_by_first_write;
    std::optional<IoErrorKind> read_error;  // after the first 5 bytes; none = end of stream
  };
  const Case cases[] = {
      {"eof", PipeFault::eof_after(5), 5, std::nullopt},
      {"reset", PipeFault::reset_after(5), 5, IoErrorKind::ConnectionReset},
      {"error", PipeFault::error_after(5, IoError(IoErrorKind::TimedOut)), 5, IoErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pipe(io_.get_executor(), {.capacity = 100, .max_read_chunk = SIZE_MAX,
                                            .max_write_chunk = SIZE_MAX, .fault = c.fault});
    const auto data = pattern_bytes(12);
    EXPECT_EQ(run(p.a->write(asio::buffer(data))), c.accepted_by_first_write);
    // The 5 bytes accepted before the fault must still arrive intact; the fault shows only on the
    // reads after them.
    EXPECT_EQ(run(read_exact(*p.b, 5)), std::vector<std::uint8_t>(data.begin(), data.begin() + 5));
    if (c.read_error) {
      try {
        run(read_to_end(*p.b));
        ADD_FAILURE() << "no error";
      } catch (const IoError& e) {
        EXPECT_EQ(e.kind(), *c.read_error);
      }
      // After a reset or an error further writes throw, whereas after an end-of-stream fault they
      // report all 12 bytes as accepted.
      EXPECT_THROW(run(p.a->write(asio::buffer(data))), IoError);
    } else {
      EXPECT_TRUE(run(read_to_end(*p.b)).empty());
      EXPECT_EQ(run(p.a->write(asio::buffer(data))), data.size());  // dropped
    }
  }
}

TEST_F(StreamPipeTest, WriteZeroAfterNBytes) {
  auto p = make_pipe(io_.get_executor(), {.capacity = 100, .max_read_chunk = SIZE_MAX,
                                          .max_write_chunk = SIZE_MAX,
                                          .fault = PipeFault::write_zero_after(3)});
  const auto data = pattern_bytes(8);
  EXPECT_EQ(run(p.a->write(asio::buffer(data))), 3u);
  // The second write returns 0 without throwing, which lets other tests check how a caller treats
  // a write that makes no progress.
  EXPECT_EQ(run(p.a->write(asio::buffer(data))), 0u);
  EXPECT_EQ(run(read_exact(*p.b, 3)), std::vector<std::uint8_t>(data.begin(), data.begin() + 3));
}

TEST_F(StreamPipeTest, HalfCloseAndResetAndDrop) {
  auto p = make_pipe(io_.get_executor());
  run(p.a->shutdown());
  EXPECT_TRUE(p.a->is_shutdown());
  EXPECT_TRUE(run(read_to_end(*p.b)).empty());
  EXPECT_THROW(run(p.a->write(asio::buffer("x", 1))), IoError);
  EXPECT_EQ(run(p.b->write(asio::buffer("y", 1))), 1u);  // the other direction still works
  EXPECT_EQ(run(read_exact(*p.a, 1)), std::vector<std::uint8_t>{'y'});

  // The arrow calls the stream's own reset(), so the peer sees ConnectionReset. The dot in
  // q.a.reset() below destroys the stream instead, after which the peer reads a plain end and gets
  // BrokenPipe only when it writes.
  p.a->reset();
  try {
    std::uint8_t b;
    run(p.b->read(asio::buffer(&b, 1)));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
  }

  auto q = make_pipe(io_.get_executor());
  q.a.reset();
  EXPECT_TRUE(run(read_to_end(*q.b)).empty());
  try {
    run(q.b->write(asio::buffer("z", 1)));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::BrokenPipe);
  }
}

}  // namespace
}  // namespace vesk::test
