// The shape of a clock-driven engine, shown by a small keep-alive protocol,
// driven once by the manual clock (no real time) and once by EngineDriver
// over an in-memory stream.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/exception_info.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/engine/clock_engine.hpp"
#include "common/engine/engine_driver.hpp"
#include "common/io_error.hpp"
#include "common/stream/frame_reader.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_pipe.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Frames: a type byte and a u16-prefixed body.
enum FrameType : std::uint8_t { kPing = 1, kPong = 2, kData = 3, kGoAway = 4 };
// One type byte and two length bytes. Both the parser and put() size their work by it, so it must
// change together with the frame layout.
constexpr std::size_t kFrameHeader = 3;

// Builds the expected or incoming frame independently of the engine's own put(); "x" as a pong
// gives 02 00 01 78. The unchecked dereference requires a body of at most 65535 bytes.
Bytes frame(FrameType type, std::string_view body) {
  ByteWriter w;
  w.put_u8(type);
  w.put_u16_prefixed([&](ByteWriter& w) { w.put_bytes(body); });
  return *w.finish();
}

// KeepAlive: answers pings, collects data, and pings the peer after every
// `interval` without input; `max_missed` unanswered pings end it.
class KeepAlive final : public ClockEngine {
 public:
  // The first deadline counts from construction, so a peer that never sends anything is still
  // pinged and timed out.
  KeepAlive(EngineTime now, EngineClock::duration interval, int max_missed)
      : interval_(interval), max_missed_(max_missed), deadline_(now + interval) {}

  // Any call counts as a sign of life, even one that brings part of a frame, since the deadline
  // and the missed count are reset before parsing.
  void on_input(std::span<const std::uint8_t> bytes, EngineTime now) override {
    in_.append(bytes);
    deadline_ = now + interval_;
    missed_ = 0;
    // The reader lives for one call, so in_ alone carries an unfinished frame over to the next.
    FrameReader reader(in_);
    for (;;) {
      // Tells the reader how long the body is once the header is there: skip the type byte, then
      // take the u16, which counts the body without the header.
      const FrameStep step = reader.next(kFrameHeader, [](ByteReader& h, std::size_t& len) {
        std::uint16_t n = 0;
        if (!h.skip(1) || !h.read_u16(n)) return ReadResult(ReadError::Truncated);
        len = n;
        return ReadResult();
      });
      if (!step.ready()) return;
      const std::span<const std::uint8_t> body = step.frame.body();
      switch (step.frame.header()[0]) {
        case kPing: put(kPong, body); break;
        case kData: received_.append(reinterpret_cast<const char*>(body.data()), body.size()); break;
        // Only sets the flag; the loop goes on and still handles frames that arrived behind this
        // one.
        case kGoAway: finished_ = true; break;
        // A pong lands here with the unknown types. It needs no action, because its arrival has
        // already cleared missed_.
        default: break;
      }
      // Must come after the switch, since body is a view of the frame and not a copy.
      reader.consume(step.frame);
    }
  }
  void on_input_end(EngineTime) override { finished_ = true; }
  void on_timer(EngineTime now) override {
    // A call before the deadline changes nothing, while one exactly at the deadline acts.
    if (finished_ || now < deadline_) return;
    // Tested before sending, so the engine waits a full interval after its last ping. With an
    // interval of 10 ms and max_missed of 1, it pings at 10 ms and gives up at 20 ms.
    if (missed_ == max_missed_) {
      timed_out_ = true;
      finished_ = true;
      return;
    }
    ++missed_;
    put(kPing, {});
    // Counted from the actual call, so a late timer does not shorten the peer's time to answer.
    deadline_ = now + interval_;
  }
  std::optional<EngineTime> next_deadline() const override {
    // Without a deadline there is nothing left to wake a finished engine for.
    if (finished_) return std::nullopt;
    return deadline_;
  }
  ByteQueue& output() override { return out_; }
  bool finished() const override { return finished_; }

  // What the application side calls (through the driver's with_engine).
  void send(std::string_view data) {
    put(kData, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  const std::string& received() const { return received_; }
  bool timed_out() const { return timed_out_; }

 private:
  // Frames in place at the back of the output queue.
  void put(FrameType type, std::span<const std::uint8_t> body) {
    ByteWriter w(out_.append_space(kFrameHeader + body.size()));
    w.put_u8(type);
    w.put_u16_prefixed([&](ByteWriter& w) { w.put_bytes(body); });
    // A body over 65535 bytes overflows the prefix. The space was already appended, so all of it
    // is taken back and no broken frame stays in the queue.
    if (!w.ok()) out_.drop_back(kFrameHeader + body.size());
  }

  EngineClock::duration interval_;
  int max_missed_;
  EngineTime deadline_;
  // Pings sent since the last input.
  int missed_ = 0;
  bool finished_ = false;
  bool timed_out_ = false;
  ByteQueue in_;
  ByteQueue out_;
  std::string received_;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClockEngine, ManualClockFiresEachDeadlineAtItsTime) {
  KeepAlive engine(EngineTime{}, 30s, 2);
  test::ManualClock clock(engine);
  clock.advance(29s);
  EXPECT_TRUE(clock.take_output().empty());
  // Lands exactly on the deadline, which is enough for the ping.
  clock.advance(1s);
  EXPECT_EQ(clock.take_output(), frame(kPing, ""));
  // Ninety seconds at once: the second ping at 60 s, the time-out at 90 s.
  clock.advance(90s);
  // Just one ping: at 90 s the missed count has reached two, so the engine ends without sending a
  // third.
  EXPECT_EQ(clock.take_output(), frame(kPing, ""));
  EXPECT_TRUE(engine.timed_out());
  EXPECT_TRUE(engine.finished());
  EXPECT_FALSE(engine.next_deadline());
}

TEST(ClockEngine, InputKeepsItAliveAndFramesSplitAnywhere) {
  KeepAlive engine(EngineTime{}, 30s, 1);
  test::ManualClock clock(engine);
  const Bytes in = frame(kData, "hello ") + frame(kPing, "p1") + frame(kData, "world");
  // The 22 bytes arrive one at a time over 440 s, far beyond the interval, yet no gap reaches 30
  // s.
  for (std::uint8_t b : in) {
    clock.advance(20s);  // never a full interval without input
    clock.deliver(std::span(&b, 1));
  }
  EXPECT_EQ(engine.received(), "hello world");
  EXPECT_EQ(clock.take_output(), frame(kPong, "p1"));
  EXPECT_FALSE(engine.timed_out());
  clock.advance(30s);
  EXPECT_EQ(clock.take_output(), frame(kPing, ""));
  clock.deliver(frame(kPong, ""));
  // One second short of the end: after the pong the next ping goes out at 30 s and the time-out
  // would follow at 60 s.
  clock.advance(59s);
  EXPECT_FALSE(engine.timed_out());
  clock.deliver(frame(kGoAway, ""));
  EXPECT_TRUE(engine.finished());
  EXPECT_FALSE(engine.timed_out());
}

class EngineDriverTest : public test::AsyncTest {
 protected:
  // Starts driver.run() and records how it ended.
  void start(EngineDriver& driver) {
    // The handler writes to the fixture and the run uses the test's local engine and driver, so
    // each test keeps running io_ until ended_ is set before those locals go away.
    asio::co_spawn(io_, driver.run(), [this](std::exception_ptr e) {
      ended_ = true;
      error_ = e;
    });
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io_, d);
    auto waiting = t.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }

  bool ended_ = false;
  std::exception_ptr error_;
};

// Input, output from another task, a timer, and the end the peer asks for.
TEST_F(EngineDriverTest, RunsTheEngineOverAStream) {
  auto [ours, peer] = test::make_pipe();
  KeepAlive engine(EngineClock::now(), 20ms, 5);
  EngineDriver driver(engine, *ours);
  start(driver);
  run([&]() -> asio::awaitable<void> {
    const Bytes hello = frame(kData, "hi") + frame(kPing, "x");
    auto w = test::write_all(*peer, hello);
    co_await std::move(w);
    auto pong = test::read_exact(*peer, frame(kPong, "x").size());
    EXPECT_EQ(co_await std::move(pong), frame(kPong, "x"));
    // send() only queues a frame; going through the driver lets it write that output without
    // waiting for input. The cast holds because this driver was built on a KeepAlive.
    driver.with_engine([](ClockEngine& e) { static_cast<KeepAlive&>(e).send("yo"); });
    auto data = test::read_exact(*peer, frame(kData, "yo").size());
    EXPECT_EQ(co_await std::move(data), frame(kData, "yo"));
    // Silence: the engine's timer sends a ping.
    auto ping = test::read_exact(*peer, frame(kPing, "").size());
    EXPECT_EQ(co_await std::move(ping), frame(kPing, ""));
    const Bytes go_away = frame(kGoAway, "");
    auto bye = test::write_all(*peer, go_away);
    co_await std::move(bye);
    // Returns only once our side has ended the stream, and the empty result shows that go-away
    // produced no reply.
    auto rest = test::read_to_end(*peer);
    EXPECT_TRUE((co_await std::move(rest)).empty());
  }());
  while (!ended_) io_.run_one();
  EXPECT_FALSE(error_);
  EXPECT_EQ(engine.received(), "hi");
  EXPECT_TRUE(ours->is_shutdown());
}

// A silent peer: the engine's own time-out ends the run and the stream.
TEST_F(EngineDriverTest, EngineTimeOutEndsTheRun) {
  auto [ours, peer] = test::make_pipe();
  KeepAlive engine(EngineClock::now(), 10ms, 1);
  EngineDriver driver(engine, *ours);
  start(driver);
  const Bytes got = run(test::read_to_end(*peer));
  while (!ended_) io_.run_one();
  EXPECT_FALSE(error_);
  EXPECT_EQ(got, frame(kPing, ""));
  EXPECT_TRUE(engine.timed_out());
}

TEST_F(EngineDriverTest, StreamFailureEndsTheRunWithIt) {
  auto [ours, peer] = test::make_pipe();
  // An hour's interval keeps the engine's timer out of the test, so only the reset can end the
  // run.
  KeepAlive engine(EngineClock::now(), 1h, 1);
  EngineDriver driver(engine, *ours);
  start(driver);
  // Runs io_ for a moment so that the driver is already under way when the reset comes.
  run(sleep(1ms));
  peer->reset();
  while (!ended_) io_.run_one();
  ASSERT_TRUE(error_);
  try {
    // An exception_ptr can be examined only by rethrowing it; any type other than IoError escapes
    // and fails the test.
    std::rethrow_exception(error_);
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::ConnectionReset);
  }
}

// Cancelling the run (the connection closing) ends both sides.
TEST_F(EngineDriverTest, CancellationEndsTheRun) {
  auto [ours, peer] = test::make_pipe();
  KeepAlive engine(EngineClock::now(), 1h, 1);
  EngineDriver driver(engine, *ours);
  // Must outlive the operation bound to its slot, which the wait for ended_ below ensures.
  asio::cancellation_signal stop;
  asio::co_spawn(io_, driver.run(), asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e) {
                   ended_ = true;
                   error_ = e;
                 }));
  run(sleep(1ms));
  // A coroutine started by co_spawn accepts only terminal cancellation by default, so a weaker
  // type would be filtered out.
  stop.emit(asio::cancellation_type::terminal);
  while (!ended_) io_.run_one();
  ASSERT_TRUE(error_);
  EXPECT_TRUE(is_operation_aborted(error_));
}

}  // namespace
}  // namespace vesk::common
