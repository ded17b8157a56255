// TunListenerHandle: the running TUN listener as the tunnel keeps it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/event.hpp"
#include "common/async/task.hpp"

namespace vesk::tunnel {

struct TunListenerHandle {
  // The listener's task: aborted and awaited when the listener stops.
  common::TaskHandle<void> task;
  // Set by the TUN stack once the core of its TCP/IP stack has finished
  // (also when the stack is destroyed without finishing); null when the
  // listener has no such core.
  std::shared_ptr<common::Event> core_gone;
};

inline constexpr std::chrono::seconds kTunTeardownTimeout{10};

// stop_tun_listener aborts the listener's task, waits for it to end (its
// result ignored), then waits up to `teardown_timeout` for `core_gone`; on
// time-out it warns "timed out waiting for lwIP core teardown; continuing"
// and returns normally.
boost::asio::awaitable<void> stop_tun_listener(TunListenerHandle handle,
                                               std::chrono::steady_clock::duration teardown_timeout =
                                                   kTunTeardownTimeout);

// discard_stale_tun_listener stops a handle left over from an earlier start
// and logs "discarded a stale TUN listener".
boost::asio::awaitable<void> discard_stale_tun_listener(TunListenerHandle handle,
                                                        std::chrono::steady_clock::duration teardown_timeout =
                                                            kTunTeardownTimeout);

}  // namespace vesk::tunnel
