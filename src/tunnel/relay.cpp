#include "tunnel/relay.hpp"

#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/exception_info.hpp"
#include "common/async/race.hpp"
#include "common/async/yield.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWriteZeroText = "write zero bytes to writer";

// What the two directions and the linger watch share. All three run on the
// caller's strand, so none of it needs a lock.
struct RelayShared {
  explicit RelayShared(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}

  // The linger watch sleeps on it; a direction that finishes cancels it so
  // the watch looks at the state again.
  asio::steady_timer wake;
  // Exactly one direction is done: writes of the other note their time.
  bool lingering = false;
  Clock::time_point last_progress{};
};

enum class Direction : std::uint8_t { Up, Down };

asio::awaitable<void> copy_direction(common::ProxyStream& src, common::ProxyStream& dst, CopyDirection& d,
                                     Direction direction, ConnectionGuard& guard, RelayShared& shared) {
  std::size_t turn_steps = 0;
  std::size_t turn_bytes = 0;
  while (!d.done) {
    if (d.pos == d.cap && !d.read_done) {
      if (d.amount >= kRelayHeapBufferAfter && !d.heap_buffer) {
        d.heap_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayHeapBuffer);
      }
      // The read may wait: what was written must not sit in the
      // destination's buffers meanwhile.
      if (d.need_flush) {
        auto flush = dst.flush();
        co_await std::move(flush);
        d.need_flush = false;
      }
      const auto buf = d.buffer();
      auto read = src.read(asio::buffer(buf.data(), buf.size()));
      const std::size_t n = co_await std::move(read);
      if (n == 0) {
        d.read_done = true;
      } else {
        d.pos = 0;
        d.cap = n;
      }
    }
    while (d.pos < d.cap) {
      const auto buf = d.buffer();
      auto write = dst.write(asio::buffer(buf.data() + d.pos, d.cap - d.pos));
      const std::size_t n = co_await std::move(write);
      if (n == 0) throw common::IoError(common::IoErrorKind::WriteZero, std::string(kWriteZeroText));
      d.pos += n;
      d.amount += n;
      if (direction == Direction::Up) {
        guard.add_upload(n);
      } else {
        guard.add_download(n);
      }
      d.need_flush = true;
      turn_bytes += n;
      if (shared.lingering) shared.last_progress = Clock::now();
    }
    if (d.read_done) {
      auto flush = dst.flush();
      co_await std::move(flush);
      d.need_flush = false;
      auto shutdown = dst.shutdown();
      co_await std::move(shutdown);
      d.done = true;
      shared.wake.cancel();
      co_return;
    }
    if (++turn_steps >= kRelayTurnSteps || turn_bytes >= kRelayTurnBytes) {
      auto yield = common::yield_now();
      co_await std::move(yield);
      turn_steps = 0;
      turn_bytes = 0;
    }
  }
}

// linger_watch completes (true) when both directions are done, or when one
// is done and the other wrote nothing for `linger`.
asio::awaitable<bool> linger_watch(const RelayState& state, RelayShared& shared, Clock::duration linger) {
  for (;;) {
    if (state.up.done && state.down.done) co_return true;
    if (state.up.done || state.down.done) {
      if (!shared.lingering) {
        shared.lingering = true;
        shared.last_progress = Clock::now();
      }
      const auto expiry = shared.last_progress + linger;
      if (Clock::now() >= expiry) co_return true;
      shared.wake.expires_at(expiry);
    }
    boost::system::error_code ec;
    auto wait = shared.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    // A direction's wake-up aborts the wait too; only the relay's own
    // cancellation ends the watch.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// A direction that finished waits for the rest; a failed one stops the
// others; the linger watch (child 2) ends the relay whichever way it finished.
struct RelayEnd {
  bool operator()(std::size_t child, const std::exception_ptr& e) const { return e || child == 2; }
};

}  // namespace

asio::awaitable<std::expected<RelayAmounts, common::IoError>> relay_streams(common::ProxyStream& client,
                                                                            common::ProxyStream& remote,
                                                                            RelayState& state, ConnectionGuard& guard,
                                                                            RelayOptions options) {
  auto ex = co_await asio::this_coro::executor;
  RelayShared shared(ex);
  auto parts = common::race_when(RelayEnd{}, copy_direction(client, remote, state.up, Direction::Up, guard, shared),
                                 copy_direction(remote, client, state.down, Direction::Down, guard, shared),
                                 linger_watch(state, shared, options.linger));
  auto ended = co_await std::move(parts);
  const auto& [up_end, down_end, linger_end] = ended.outcomes;
  const std::exception_ptr up_error = common::error_of(up_end);
  const std::exception_ptr down_error = common::error_of(down_end);
  const std::exception_ptr linger_error = common::error_of(linger_end);

  // The first direction to fail decides the error.
  std::optional<common::IoError> failure;
  for (const std::size_t i : ended.order) {
    const std::exception_ptr& e = i == 0 ? up_error : i == 1 ? down_error : linger_error;
    if (!e || common::is_operation_aborted(e)) continue;
    try {
      std::rethrow_exception(e);
    } catch (const common::IoError& io) {
      failure = io;
    }
    break;
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // The watch was cancelled without a failing direction: the caller was.
  if (linger_error) std::rethrow_exception(linger_error);
  co_return RelayAmounts{state.up.amount, state.down.amount};
}

}  // namespace vesk::tunnel
