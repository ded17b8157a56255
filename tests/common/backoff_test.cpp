/*
 * Covers a retry policy in three parts: which socket errors count as transient, how the delay
 * grows, and the coroutine that combines the two. backoff_wait skips the pause for a transient
 * error and otherwise waits and enlarges the caller's delay, which is passed by reference and so
 * carries over between attempts. The coroutine runs to its end through run_wait.
 */
#include "common/backoff.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vesk::common {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, TransientErrors) {
  // Errors are built both from a kind and from an errno value, since some codes, such as EMSGSIZE,
  // are given here just as numbers. Running out of file descriptors is not transient: an immediate
  // retry would meet the same shortage.
  const struct {
    const char* name;
    IoError err;
    bool transient;
  } cases[] = {
      {"refused", IoError(IoErrorKind::ConnectionRefused), true},
      {"reset", IoError(IoErrorKind::ConnectionReset), true},
      {"host unreachable", IoError(IoErrorKind::HostUnreachable), true},
      {"network unreachable", IoError(IoErrorKind::NetworkUnreachable), true},
      {"aborted", IoError(IoErrorKind::ConnectionAborted), true},
      {"interrupted", IoError(IoErrorKind::Interrupted), true},
      {"reset from errno", IoError::from_errno(ECONNRESET), true},
      {"message size", IoError::from_errno(EMSGSIZE), true},
      {"network reset", IoError::from_errno(ENETRESET), true},
      {"host down", IoError::from_errno(EHOSTDOWN), true},
      {"too many files", IoError::from_errno(EMFILE), false},
      {"timed out", IoError(IoErrorKind::TimedOut), false},
      {"other without code", IoError(IoErrorKind::Other, "boom"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_socket_error(c.err), c.transient);
  }
}

TEST(BackoffTest, DelayDoublesToExactlyOneSecond) {
  const milliseconds expected[] = {milliseconds(20),  milliseconds(40),  milliseconds(80),
                                   milliseconds(160), milliseconds(320), milliseconds(640),
                                   milliseconds(1000), milliseconds(1000)};
  std::chrono::nanoseconds delay = kBackoffInitial;
  EXPECT_EQ(delay, milliseconds(10));
  for (milliseconds want : expected) {
    // The result is fed back in as the next input, so the first value checked is 20 ms, not the
    // initial 10. After 640 doubling would give 1280, which is cut to 1000 and stays there.
    delay = next_backoff_delay(delay);
    EXPECT_EQ(delay, want);
  }
}

// Runs backoff_wait to completion on its own io_context.
std::optional<bool> run_wait(std::chrono::nanoseconds& delay, const IoError& err) {
  boost::asio::io_context io;
  // Stays empty if the coroutine ends without assigning, which then compares unequal to both true
  // and false.
  std::optional<bool> waited;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { waited = co_await backoff_wait(delay, err); },
      [](std::exception_ptr e) {
        // Thrown from a completion handler, the exception leaves through io.run() and reaches the
        // calling test.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return waited;
}

TEST(BackoffTest, WaitSkipsTransientErrorsAndGrowsOtherwise) {
  std::chrono::nanoseconds delay = milliseconds(640);
  // False means that no wait took place, and the delay must then keep its value for the next real
  // failure.
  EXPECT_EQ(run_wait(delay, IoError(IoErrorKind::ConnectionReset)), false);
  EXPECT_EQ(delay, milliseconds(640));

  // A one millisecond start keeps the real wait short while still showing the doubling.
  delay = milliseconds(1);
  EXPECT_EQ(run_wait(delay, IoError::from_errno(EMFILE)), true);
  EXPECT_EQ(delay, milliseconds(2));
}

}  // namespace
}  // namespace vesk::common
