/*
 * Sorts socket errors into those a loop retries at once and those it pauses for, and runs the
 * pause on an Asio timer. backoff_wait classifies the error first and stores the doubled delay
 * only after a completed sleep.
 */
#include "common/backoff.hpp"

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::common {

bool is_transient_socket_error(const IoError& err) {
  switch (err.kind()) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::Interrupted:
      return true;
    default:
      break;
  }
  // The Linux counterparts of the Windows Sockets codes 10040, 10052, 10064.
  if (auto code = err.os_code()) return *code == EMSGSIZE || *code == ENETRESET || *code == EHOSTDOWN;
  return false;
}

std::chrono::nanoseconds next_backoff_delay(std::chrono::nanoseconds delay) {
  // Testing against half the cap before doubling keeps delay * 2 from overflowing: 320 ms gives
  // 640 ms, and 640 ms, being over 500 ms, gives exactly 1 s.
  return delay >= kBackoffMax / 2 ? kBackoffMax : delay * 2;
}

boost::asio::awaitable<bool> backoff_wait(std::chrono::nanoseconds& delay, const IoError& err) {
  if (is_transient_socket_error(err)) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  delay = next_backoff_delay(delay);
  co_return true;
}

}  // namespace vesk::common
