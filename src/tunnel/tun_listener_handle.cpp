/*
 * Shuts a TUN listener down in a fixed order: its task is aborted and joined first, and only then
 * is the end of its core awaited, for a bounded time.
 */
#include "tunnel/tun_listener_handle.hpp"

#include "common/async/timeout.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vesk::tunnel {

namespace {
constexpr std::string_view kTunListenerHandleLogTarget = "vesk_tunnel::tunnel";
}

asio::awaitable<void> stop_tun_listener(TunListenerHandle handle, std::chrono::steady_clock::duration teardown_timeout) {
  // The by-value handle keeps the task and the event alive across both waits; a detached task
  // skips the first one only.
  if (!handle.task.is_detached()) {
    handle.task.abort();
    (void)co_await handle.task.join();
  }
  if (handle.core_gone) {
    auto gone = co_await common::with_timeout(teardown_timeout, handle.core_gone->wait());
    if (!gone) VESK_WARN(kTunListenerHandleLogTarget, "timed out waiting for lwIP core teardown; continuing");
  }
}

asio::awaitable<void> discard_stale_tun_listener(TunListenerHandle handle,
                                                 std::chrono::steady_clock::duration teardown_timeout) {
  co_await stop_tun_listener(std::move(handle), teardown_timeout);
  VESK_INFO(kTunListenerHandleLogTarget, "discarded a stale TUN listener");
}

}  // namespace vesk::tunnel
