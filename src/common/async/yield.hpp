// yield_now: a cooperative turn for coroutines that could otherwise keep a
// worker thread busy as long as their I/O stays ready.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vesk::common {

// yield_now lets every handler already queued on the io_context run before
// the calling coroutine goes on, then resumes it on its own executor (its
// strand, if it has one).
boost::asio::awaitable<void> yield_now();

}  // namespace vesk::common
