// ManualClock drives a ClockEngine with time that moves only when the test
// says so: no timer, no sleep, no real time. advance() fires every deadline
// it passes, each at its own time, in order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/engine/clock_engine.hpp"

namespace vesk::test {

class ManualClock {
 public:
  explicit ManualClock(common::ClockEngine& engine, common::EngineTime start = common::EngineTime{})
      : engine_(engine), now_(start) {}

  common::EngineTime now() const { return now_; }

  void deliver(std::span<const std::uint8_t> bytes) { engine_.on_input(bytes, now_); }
  void deliver(std::string_view text) {
    deliver({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void deliver_end() { engine_.on_input_end(now_); }

  // advance moves the clock forward by `d`, calling on_timer at every
  // deadline up to and including the new time.
  void advance(common::EngineClock::duration d) {
    const common::EngineTime target = now_ + d;
    // An engine that keeps asking for the same past deadline would spin.
    constexpr int kMaxFirings = 100000;
    for (int i = 0; i < kMaxFirings; ++i) {
      const auto due = engine_.next_deadline();
      if (!due || *due > target) {
        now_ = target;
        return;
      }
      if (*due > now_) now_ = *due;
      engine_.on_timer(now_);
    }
    ADD_FAILURE() << "the engine's deadline did not move past " << now_.time_since_epoch().count();
    now_ = target;
  }

  // take_output drains what the engine has written so far.
  std::vector<std::uint8_t> take_output() {
    common::ByteQueue& out = engine_.output();
    std::vector<std::uint8_t> bytes(out.front().begin(), out.front().end());
    out.clear();
    return bytes;
  }

 private:
  common::ClockEngine& engine_;
  common::EngineTime now_;
};

}  // namespace vesk::test
