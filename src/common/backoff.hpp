// The pause that accept and receive loops take after a failed accept or
// receive: transient socket errors retry at once, any other error waits a
// delay that starts at 10 ms, doubles per failure up to 1 s, and goes back to
// 10 ms after a success (the loop resets it).
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"

namespace vesk::common {

// The loop's delay starts here and returns here after every success.
inline constexpr std::chrono::nanoseconds kBackoffInitial = std::chrono::milliseconds(10);
// The delay never grows beyond this.
inline constexpr std::chrono::nanoseconds kBackoffMax = std::chrono::seconds(1);

// is_transient_socket_error is true for errors after which a loop should
// retry at once: connection refused, reset or aborted, host or network
// unreachable, interrupted; and the OS codes EMSGSIZE, ENETRESET and
// EHOSTDOWN, which the loops' peers cause rather than the socket itself.
bool is_transient_socket_error(const IoError& err);

// next_backoff_delay doubles `delay`, capped at exactly kBackoffMax.
std::chrono::nanoseconds next_backoff_delay(std::chrono::nanoseconds delay);

// backoff_wait: for a transient error, returns false at once and leaves
// `delay` alone. Otherwise sleeps for `delay` on the calling coroutine's
// executor, sets `delay` to next_backoff_delay(delay) and returns true. The
// caller owns `delay` and awaits the call directly; a cancelled sleep ends the
// wait with the cancellation error and leaves `delay` unchanged.
boost::asio::awaitable<bool> backoff_wait(std::chrono::nanoseconds& delay, const IoError& err);

}  // namespace vesk::common
