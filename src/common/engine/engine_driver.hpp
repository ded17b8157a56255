// EngineDriver: the one coroutine that runs any ClockEngine over a stream.
// It reads the peer's bytes into the engine, writes the engine's output, and
// calls on_timer when next_deadline() comes, on a steady timer. Other tasks
// (the streams of a mux session, say) reach the engine through with_engine,
// which also wakes the driver to write what they queued.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async/notify.hpp"
#include "common/engine/clock_engine.hpp"
#include "common/stream/proxy_stream.hpp"

namespace vesk::common {

// How much the driver reads from the stream at a time.
inline constexpr std::size_t kEngineReadChunk = 16 * 1024;

class EngineDriver {
 public:
  // Both are borrowed for the driver's life.
  EngineDriver(ClockEngine& engine, ProxyStream& stream) noexcept : engine_(engine), stream_(stream) {}
  EngineDriver(const EngineDriver&) = delete;
  EngineDriver& operator=(const EngineDriver&) = delete;

  // run drives the engine until it is finished and its output is written
  // (then the stream's write direction is shut down). A stream failure ends
  // it with the IoError; cancelling it ends it with operation_aborted. Run
  // once at a time.
  boost::asio::awaitable<void> run();

  // with_engine calls f(engine) under the driver's lock, from any thread, and
  // wakes the driver so that new output and a new deadline take effect. f
  // must not suspend.
  template <class F>
  decltype(auto) with_engine(F&& f) {
    const WakeOnExit wake{wake_};
    const std::lock_guard lock(mutex_);
    return std::forward<F>(f)(engine_);
  }

 private:
  struct WakeOnExit {
    Notify& notify;
    ~WakeOnExit() { notify.notify_one(); }
  };
  struct ReaderDone {};
  struct WriterDone {};

  boost::asio::awaitable<ReaderDone> read_loop();
  boost::asio::awaitable<WriterDone> write_loop();

  ClockEngine& engine_;
  ProxyStream& stream_;
  // Guards the engine between the read side, the write side and with_engine;
  // never held across a suspension.
  std::mutex mutex_;
  Notify wake_;
};

}  // namespace vesk::common
