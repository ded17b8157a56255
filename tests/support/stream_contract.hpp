// The contract every ProxyStream keeps, as a typed test suite. Every stream
// type and every layer that makes one instantiates it, as part of being done
// (a stream that by design never ends, such as the black hole, is exempt). A
// stream type joins it with a factory and one line:
//
//   struct MyStreamFactory {
//     static boost::asio::awaitable<vesk::test::StreamUnderTest> make(
//         boost::asio::any_io_executor ex);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyStream, StreamContract,
//                                  ::testing::Types<MyStreamFactory>);
//
// `stream` is the stream being checked, `peer` the far end the suite drives
// directly: bytes written on one arrive unchanged on the other, except that
// `stream` first yields `read_prefix` (bytes it holds from the start).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "common/stream/proxy_stream.hpp"
#include "support/async_test.hpp"
#include "support/stream_pipe.hpp"

namespace vesk::test {

struct StreamUnderTest {
  common::BoxedStream stream;
  common::BoxedStream peer;
  std::vector<std::uint8_t> read_prefix;
};

template <class Factory>
class StreamContract : public AsyncTest {
 protected:
  void SetUp() override { s_ = run(Factory::make(io_.get_executor())); }

  // Reads and checks the bytes the stream holds from the start.
  void drain_prefix() {
    if (s_.read_prefix.empty()) return;
    EXPECT_EQ(run(read_exact(*s_.stream, s_.read_prefix.size())), s_.read_prefix);
  }

  std::vector<std::uint8_t> with_prefix(const std::vector<std::uint8_t>& data) const {
    std::vector<std::uint8_t> out = s_.read_prefix;
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  StreamUnderTest s_;
};

TYPED_TEST_SUITE_P(StreamContract);

// send_then_read writes `bytes` on `from` and shuts it down while reading
// `to` to its end (concurrently, so bounded streams do not stall).
inline boost::asio::awaitable<std::vector<std::uint8_t>> send_then_read(
    common::ProxyStream& from, const std::vector<std::uint8_t>& bytes, common::ProxyStream& to) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto send = [](common::ProxyStream& s,
                 const std::vector<std::uint8_t>& b) -> boost::asio::awaitable<void> {
    co_await write_all(s, b);
    co_await s.shutdown();
  };
  co_return co_await (send(from, bytes) && read_to_end(to));
}

// Larger than any buffer on the way, so back-pressure is exercised.
inline constexpr std::size_t kContractPayload = 300 * 1024;

TYPED_TEST_P(StreamContract, ReadsWhatThePeerWroteThenEof) {
  auto& s = this->s_;
  const auto data = pattern_bytes(kContractPayload, 7);
  auto got = this->run([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto bytes = co_await ([&]() -> boost::asio::awaitable<void> {
      co_await write_all(*s.peer, data);
      co_await s.peer->shutdown();
    }() && read_to_end(*s.stream, 1500));
    co_return bytes;
  }());
  EXPECT_EQ(got, this->with_prefix(data));
  // End of stream stays end of stream.
  std::uint8_t b;
  EXPECT_EQ(this->run(s.stream->read(boost::asio::buffer(&b, 1))), 0u);
}

TYPED_TEST_P(StreamContract, WritesReachThePeer) {
  auto& s = this->s_;
  const auto data = pattern_bytes(kContractPayload, 8);
  auto got = this->run([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto bytes = co_await ([&]() -> boost::asio::awaitable<void> {
      co_await write_all(*s.stream, data);
      co_await s.stream->flush();
      co_await s.stream->shutdown();
    }() && read_to_end(*s.peer, 1500));
    co_return bytes;
  }());
  EXPECT_EQ(got, data);
}

TYPED_TEST_P(StreamContract, FullDuplex) {
  auto& s = this->s_;
  this->drain_prefix();
  const auto up = pattern_bytes(kContractPayload, 9);
  const auto down = pattern_bytes(kContractPayload, 10);
  auto [at_peer, at_stream] =
      this->run([&]() -> boost::asio::awaitable<
                          std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto send = [](common::ProxyStream& from,
                       const std::vector<std::uint8_t>& bytes) -> boost::asio::awaitable<void> {
          co_await write_all(from, bytes);
          co_await from.shutdown();
        };
        auto [a, b] = co_await (send(*s.stream, up) && send(*s.peer, down) &&
                                read_to_end(*s.peer) && read_to_end(*s.stream));
        co_return std::tuple{std::move(a), std::move(b)};
      }());
  EXPECT_EQ(at_peer, up);
  EXPECT_EQ(at_stream, down);
}

TYPED_TEST_P(StreamContract, HalfCloseKeepsTheOtherDirection) {
  auto& s = this->s_;
  this->drain_prefix();
  const auto late = pattern_bytes(5000, 11);
  this->run(s.stream->shutdown());
  EXPECT_TRUE(this->run(read_to_end(*s.peer)).empty());
  EXPECT_EQ(this->run(send_then_read(*s.peer, late, *s.stream)), late);
}

TYPED_TEST_P(StreamContract, EmptyReadConsumesNothing) {
  auto& s = this->s_;
  const auto data = pattern_bytes(3000, 12);
  EXPECT_EQ(this->run(s.stream->read(boost::asio::mutable_buffer())), 0u);
  EXPECT_EQ(this->run(send_then_read(*s.peer, data, *s.stream)), this->with_prefix(data));
}

TYPED_TEST_P(StreamContract, VectoredWrite) {
  auto& s = this->s_;
  const std::string hello = "hello", world = "world";
  const boost::asio::const_buffer bufs[] = {boost::asio::const_buffer(),
                                            boost::asio::buffer(hello),
                                            boost::asio::buffer(world)};
  const std::size_t n = this->run(s.stream->write_vectored(bufs));
  ASSERT_GE(n, 1u);
  if (!s.stream->is_write_vectored()) {
    EXPECT_LE(n, hello.size());
  }
  const boost::asio::const_buffer empties[] = {boost::asio::const_buffer(),
                                               boost::asio::const_buffer()};
  EXPECT_EQ(this->run(s.stream->write_vectored(empties)), 0u);
  this->run(s.stream->shutdown());
  const auto got = this->run(read_to_end(*s.peer));
  EXPECT_EQ(std::string(got.begin(), got.end()), (hello + world).substr(0, n));
}

TYPED_TEST_P(StreamContract, CancelledReadLosesNothing) {
  auto& s = this->s_;
  this->drain_prefix();
  auto& io = this->io_;
  std::vector<std::uint8_t> buf(64);
  boost::asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  std::size_t got = 0;
  boost::asio::co_spawn(io, s.stream->read(boost::asio::buffer(buf)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, std::size_t n) {
                              error = e;
                              got = n;
                              done = true;
                            }));
  io.restart();
  io.poll();
  ASSERT_FALSE(done) << "read completed with no data written";
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!done) io.run_one();
  ASSERT_TRUE(error) << "cancelled read returned " << got;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  const auto data = pattern_bytes(3000, 13);
  EXPECT_EQ(this->run(send_then_read(*s.peer, data, *s.stream)), data);
}

// Spawns `op` bound to `cancel`; reports its end in `done`.
template <class T>
struct Spawned {
  boost::asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  T value{};

  void start(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    boost::asio::co_spawn(io, std::move(op),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, T v) {
                            error = e;
                            value = std::move(v);
                            done = true;
                          }));
    io.restart();
    io.poll();
  }
};

inline void expect_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    EXPECT_EQ(err.code(), boost::asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "a cancelled operation threw something else than operation_aborted";
  }
}

// Bytes offered by the cancelled-write cases: more than any stream on the way
// can hold while its peer does not read.
inline constexpr std::size_t kBackPressureLimit = 24 * 1024 * 1024;

// write_until_cancelled writes `data` in 64 KiB pieces, each piece starting
// after what the stream reported written, while the peer does not read, until
// one write stays pending; that write is cancelled. Returns the count reported
// written, the cancelled write's included (it may report the bytes it had
// accepted, or throw operation_aborted having accepted none).
inline std::size_t write_until_cancelled(boost::asio::io_context& io, common::ProxyStream& s,
                                         const std::vector<std::uint8_t>& data) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t written = 0;
  while (written < data.size()) {
    Spawned<std::size_t> w;
    w.start(io, s.write(boost::asio::buffer(data.data() + written, std::min(kPiece, data.size() - written))));
    const bool pending = !w.done;
    if (pending) {
      w.cancel.emit(boost::asio::cancellation_type::terminal);
      while (!w.done) io.run_one();
    }
    if (w.error) {
      EXPECT_TRUE(pending) << "a write failed";
      expect_aborted(w.error);
    } else {
      written += w.value;
    }
    if (pending) return written;
  }
  ADD_FAILURE() << "no write waited for the peer within " << data.size() << " bytes";
  return written;
}

TYPED_TEST_P(StreamContract, CancelledWriteKeepsTheCountReported) {
  auto& s = this->s_;
  const auto data = pattern_bytes(kBackPressureLimit, 14);
  const std::size_t written = write_until_cancelled(this->io_, *s.stream, data);
  // What the peer gets is exactly what the writes reported, nothing more.
  auto got = this->run([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await ([&]() -> boost::asio::awaitable<void> { co_await s.stream->shutdown(); }() &&
                        read_to_end(*s.peer));
  }());
  ASSERT_EQ(got.size(), written);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TYPED_TEST_P(StreamContract, WriteAfterACancelledWrite) {
  auto& s = this->s_;
  const auto data = pattern_bytes(kBackPressureLimit, 15);
  std::size_t written = write_until_cancelled(this->io_, *s.stream, data);
  // The next write continues after the count reported, whatever the
  // cancelled write had left queued.
  const std::size_t more = std::min<std::size_t>(5000, data.size() - written);
  auto got = this->run([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto send = [&]() -> boost::asio::awaitable<void> {
      co_await write_all(*s.stream, std::span(data.data() + written, more));
      co_await s.stream->shutdown();
    };
    co_return co_await (send() && read_to_end(*s.peer));
  }());
  written += more;
  ASSERT_EQ(got.size(), written);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

TYPED_TEST_P(StreamContract, ShutdownWhileAReadIsPending) {
  auto& s = this->s_;
  this->drain_prefix();
  std::vector<std::uint8_t> buf(64);
  Spawned<std::size_t> r;
  r.start(this->io_, s.stream->read(boost::asio::buffer(buf)));
  ASSERT_FALSE(r.done) << "read completed with no data written";
  // Closing the write direction neither waits for the read nor ends it.
  this->run(s.stream->shutdown());
  EXPECT_TRUE(this->run(read_to_end(*s.peer)).empty());
  EXPECT_FALSE(r.done);
  const auto late = pattern_bytes(3000, 16);
  auto rest = this->run([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto send = [&]() -> boost::asio::awaitable<void> {
      co_await write_all(*s.peer, late);
      co_await s.peer->shutdown();
    };
    auto collect = [&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
      while (!r.done) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      if (r.error) std::rethrow_exception(r.error);
      co_return co_await read_to_end(*s.stream);
    };
    co_return co_await (send() && collect());
  }());
  std::vector<std::uint8_t> got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, late);
}

TYPED_TEST_P(StreamContract, PeerGoneEndsReads) {
  auto& s = this->s_;
  this->drain_prefix();
  s.peer.reset();
  // Either a clean end or an I/O error; never a hang.
  try {
    EXPECT_TRUE(this->run(read_to_end(*s.stream)).empty());
  } catch (const common::IoError&) {
  }
}

REGISTER_TYPED_TEST_SUITE_P(StreamContract, ReadsWhatThePeerWroteThenEof, WritesReachThePeer,
                            FullDuplex, HalfCloseKeepsTheOtherDirection, EmptyReadConsumesNothing,
                            VectoredWrite, CancelledReadLosesNothing, CancelledWriteKeepsTheCountReported,
                            WriteAfterACancelledWrite, ShutdownWhileAReadIsPending, PeerGoneEndsReads);

}  // namespace vesk::test
