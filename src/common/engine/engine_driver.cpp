#include "common/engine/engine_driver.hpp"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"
#include "common/async/timeout.hpp"
#include "common/stream/stream_io.hpp"

#include "common/asio_frame_warning.hpp"

namespace asio = boost::asio;

namespace vesk::common {

asio::awaitable<EngineDriver::ReaderDone> EngineDriver::read_loop() {
  std::array<std::uint8_t, kEngineReadChunk> buf;
  for (;;) {
    auto reading = stream_.read(asio::buffer(buf));
    const std::size_t n = co_await std::move(reading);
    {
      const WakeOnExit wake{wake_};
      const std::lock_guard lock(mutex_);
      if (!engine_.finished()) {
        if (n == 0) {
          engine_.on_input_end(EngineClock::now());
        } else {
          engine_.on_input(std::span<const std::uint8_t>(buf.data(), n), EngineClock::now());
        }
      }
    }
    if (n == 0) co_return ReaderDone{};
  }
}

asio::awaitable<EngineDriver::WriterDone> EngineDriver::write_loop() {
  // The engine's output is swapped out whole, so the engine appends to an
  // empty queue while the bytes taken are written; the two queues trade their
  // allocations instead of growing new ones.
  ByteQueue pending;
  for (;;) {
    const EngineTime now = EngineClock::now();
    std::optional<EngineTime> deadline;
    bool finished = false;
    {
      const std::lock_guard lock(mutex_);
      if (const auto due = engine_.next_deadline(); due && *due <= now) engine_.on_timer(now);
      swap(pending, engine_.output());
      deadline = engine_.next_deadline();
      finished = engine_.finished();
    }
    if (!pending.empty()) {
      auto writing = write_all(stream_, asio::buffer(pending.front().data(), pending.size()));
      co_await std::move(writing);
      pending.clear();
      auto flushing = stream_.flush();
      co_await std::move(flushing);
      continue;
    }
    if (finished) {
      auto closing = stream_.shutdown();
      co_await std::move(closing);
      co_return WriterDone{};
    }
    if (!deadline) {
      auto woken = wake_.notified();
      co_await std::move(woken);
    } else if (*deadline > now) {
      auto woken = with_timeout(*deadline - now, wake_.notified());
      (void)co_await std::move(woken);
    }
  }
}

asio::awaitable<void> EngineDriver::run() {
  // The write side ending, either way, ends the read side; the read side
  // ending at end of stream leaves the write side to finish the engine's
  // output, and ending with an error stops it.
  const auto stop = [](std::size_t side, const std::exception_ptr& e) { return side == 1 || e != nullptr; };
  auto sides = race_when(stop, read_loop(), write_loop());
  auto ended = co_await std::move(sides);
  const auto& [read_end, write_end] = ended.outcomes;
  const std::exception_ptr errors[] = {error_of(read_end), error_of(write_end)};
  // The side that failed first says why; the other one's cancellation is
  // only the consequence.
  for (const std::size_t side : ended.order) {
    const std::exception_ptr& e = errors[side];
    if (e && !(is_operation_aborted(e) && side != ended.order[0])) std::rethrow_exception(e);
  }
}

}  // namespace vesk::common
