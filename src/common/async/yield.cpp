#include "common/async/yield.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/strand_base.hpp"

namespace vesk::common {
namespace asio = boost::asio;

// The turn is deferred (a continuation of the running handler) on the context
// beneath the strand: the same worker takes it up after what is queued
// instead of waking an idle one, a hand-off that costs a busy stream more
// than the turn itself. Deferring on the strand would not do: from inside
// it, the strand reschedules itself with a plain post.
asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::defer(beneath_strand(ex), asio::use_awaitable);
  co_await std::move(turn);
}

}  // namespace vesk::common
