// ClockEngine: the shape of a protocol engine that keeps time (a mux
// session's keep-alives and window updates, KCP's retransmissions, a QUIC
// connection's loss timers). The engine does no I/O and reads no clock: bytes
// from the peer go in, bytes for the peer come out of its output queue, and
// time is an argument of every call. One driver (engine_driver.hpp) runs any
// engine over a stream and a timer; tests drive it with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "common/stream/byte_queue.hpp"

namespace vesk::common {

using EngineClock = std::chrono::steady_clock;
using EngineTime = EngineClock::time_point;

class ClockEngine {
 public:
  virtual ~ClockEngine() = default;

  // on_input takes bytes the peer sent, received at `now`.
  virtual void on_input(std::span<const std::uint8_t> bytes, EngineTime now) = 0;
  // on_input_end: the peer closed its write direction at `now`.
  virtual void on_input_end(EngineTime now) = 0;
  // on_timer: `now` has reached (or passed) next_deadline().
  virtual void on_timer(EngineTime now) = 0;
  // next_deadline: when on_timer is next due; nothing while no timer runs.
  virtual std::optional<EngineTime> next_deadline() const = 0;
  // output: the bytes waiting for the peer. The driver takes them from the
  // front; the engine appends at the back (framing in place is welcome).
  virtual ByteQueue& output() = 0;
  // finished: the engine wants nothing more; once its output is written the
  // driver closes the write direction and ends. Input after this is dropped.
  virtual bool finished() const = 0;
};

}  // namespace vesk::common
