/*
 * Checks how an Event wakes, cancels and abandons its waiters, and how three primitives behave
 * when they are destroyed while coroutines still wait on them. Each test has its own io_context
 * and steps it with drain, so between two drains it can set, abort or destroy in a fixed order
 * before a coroutine reacts. The teardown tests reach the primitives through Doomed, a set of
 * type-erased make, wait, wake and destroy steps, so one test body serves them all.
 */
#include "common/async/event.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "async_util.hpp"
#include "common/async/notify.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"

namespace vesk::common {
namespace {

using testing::drain;
namespace asio = boost::asio;

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
  asio::io_context ctx;
  auto e = std::make_shared<Event>();
  int woken = 0;
  // The coroutine reads its captures from this closure, so the lambda must stay a named local that
  // outlives the tasks made from it.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await e->wait();
    ++woken;
  };
  auto a = spawn(ctx.get_executor(), waiter());
  auto b = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  EXPECT_EQ(woken, 0);
  e->set();
  drain(ctx);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(e->is_set());
  // No further set follows, so a count of 3 shows that waking the first two did not use up the set
  // state.
  auto late = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  EXPECT_EQ(woken, 3);
}

TEST(AsyncEvent, CancelledWaitLeavesTheQueueAndTheOthersStillWake) {
  asio::io_context ctx;
  auto e = std::make_shared<Event>();
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await e->wait();
    ++woken;
  };
  auto a = spawn(ctx.get_executor(), waiter());
  auto b = spawn(ctx.get_executor(), waiter());
  drain(ctx);
  // Aborts the waiter that was spawned first; set must still reach the one behind it, so woken
  // ends at 1.
  a.abort();
  drain(ctx);
  EXPECT_TRUE(a.join_blocking().error().is_cancelled());
  e->set();
  drain(ctx);
  EXPECT_EQ(woken, 1);
}

// The quiet wait ends without an error however it ends: set, cancelled, or
// its Event destroyed.
TEST(AsyncEvent, QuietWaitTellsSetFromCancelledOrGone) {
  asio::io_context ctx;
  auto e = std::make_shared<Event>();
  std::vector<std::string> ends;
  // The name is taken by value, so it lives in the coroutine frame and survives the suspension.
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    const bool set = co_await e->wait_unless_cancelled();
    ends.push_back(name + (set ? " set" : " not set"));
  };
  auto cancelled = spawn(ctx.get_executor(), waiter("cancelled"));
  auto woken = spawn(ctx.get_executor(), waiter("woken"));
  drain(ctx);
  cancelled.abort();
  drain(ctx);
  e->set();
  drain(ctx);
  auto late = spawn(ctx.get_executor(), waiter("late"));
  drain(ctx);
  // A fresh, unset Event is needed because a wait on the old one would return at once. The
  // coroutine reads `e` when it starts, so the drain must come before the reset.
  e = std::make_shared<Event>();
  auto orphan = spawn(ctx.get_executor(), waiter("orphan"));
  drain(ctx);
  e.reset();
  drain(ctx);
  EXPECT_EQ(ends, (std::vector<std::string>{"cancelled not set", "woken set", "late set", "orphan not set"}));
  EXPECT_TRUE(woken.join_blocking().has_value());
  EXPECT_TRUE(orphan.join_blocking().has_value());
}

// A primitive destroyed under its waiters. `wait` awaits it and reports how
// the wait ended; `wake` wakes one waiter by the primitive's own means.
struct Doomed {
  const char* name;
  const char* closed;  // the outcome of a wait whose primitive is destroyed
  // Must run before wait, wake and destroy: the pointer they share is empty until then.
  std::function<void()> make;
  // The coroutine uses the captures of the lambda stored here, so the Doomed must outlive each
  // wait it started.
  std::function<asio::awaitable<const char*>()> wait;
  std::function<void()> wake;
  std::function<void()> destroy;
};

constexpr const char* kWoken = "woken";
constexpr const char* kClosed = "closed";
constexpr const char* kAborted = "aborted";

template <class P>
Doomed doomed(const char* name, const char* closed, std::function<asio::awaitable<const char*>(P&)> wait,
              std::function<void(P&)> wake) {
  // The closures share one slot that owns the primitive. Were P itself held by shared_ptr, the
  // copies in the closures would keep it alive and destroy could not end it.
  auto p = std::make_shared<std::unique_ptr<P>>();
  return Doomed{name, closed, [p] { *p = std::make_unique<P>(); },
                [p, wait]() -> asio::awaitable<const char*> {
                  try {
                    co_return co_await wait(**p);
                  } catch (const boost::system::system_error& e) {
                    EXPECT_EQ(e.code(), asio::error::operation_aborted);
                    co_return kAborted;
                  }
                },
                [p, wake] { wake(**p); }, [p] { p->reset(); }};
}

// doomed() builds P without arguments, so the count of 0, which makes acquire wait, has to be
// fixed in a type.
struct ZeroSemaphore : Semaphore {
  ZeroSemaphore() : Semaphore(0) {}
};

// (AsyncMutex is left out: its waiters imply a holder, whose guard must not
// outlive it.)
std::vector<Doomed> doomed_primitives() {
  return {
      doomed<Notify>(
          "Notify", kAborted,
          [](Notify& n) -> asio::awaitable<const char*> {
            co_await n.notified();
            co_return kWoken;
          },
          [](Notify& n) { n.notify_one(); }),
      doomed<Event>(
          "Event", kAborted,
          [](Event& e) -> asio::awaitable<const char*> {
            co_await e.wait();
            co_return kWoken;
          },
          [](Event& e) { e.set(); }),
      doomed<ZeroSemaphore>(
          "Semaphore", kClosed,
          [](ZeroSemaphore& s) -> asio::awaitable<const char*> {
            auto permit = co_await s.acquire();
            if (!permit) co_return kClosed;
            // When the semaphore was woken and then destroyed, this runs after its end, so the
            // permit must not go back to it.
            permit->forget();
            co_return kWoken;
          },
          [](ZeroSemaphore& s) { s.add_permits(1); }),
  };
}

TEST(AsyncTeardown, PrimitiveDestroyedWithWaitersWakesThemAsClosed) {
  for (Doomed& d : doomed_primitives()) {
    SCOPED_TRACE(d.name);
    asio::io_context ctx;
    d.make();
    std::vector<std::string> outcomes;
    std::vector<TaskHandle<void>> tasks;
    // The lambda is a temporary, so it goes through testing::own: its captures are still needed
    // when the coroutine runs in drain.
    for (int i = 0; i < 3; ++i)
      tasks.push_back(spawn(ctx.get_executor(), testing::own([&]() -> asio::awaitable<void> {
        outcomes.push_back(co_await d.wait());
      })));
    drain(ctx);
    EXPECT_TRUE(outcomes.empty());
    d.destroy();
    drain(ctx);
    EXPECT_EQ(outcomes, (std::vector<std::string>(3, d.closed)));
  }
}

// A cancellation that reaches a waiter after its wake-up but before it ran,
// with the primitive gone in between: the wake-up stands and the cancellation
// touches nothing of the dead primitive (ASan checks the second half).
TEST(AsyncTeardown, CancellationAfterTheWakeFindsNoPrimitive) {
  for (Doomed& d : doomed_primitives()) {
    for (bool woken_first : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (woken_first ? " woken" : " destroyed"));
      asio::io_context ctx;
      d.make();
      asio::cancellation_signal cancel;
      std::optional<std::string> outcome;
      // Uses co_spawn directly so that the test holds the signal and picks the moment to emit it.
      // `wait` turns an abort into kAborted, so no exception is expected in either case.
      asio::co_spawn(ctx, d.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, const char* got) {
                       EXPECT_FALSE(e);
                       outcome = got;
                     }));
      drain(ctx);
      // Nothing runs the context before the next drain, so wake, destruction and cancellation have
      // all happened when the coroutine resumes. The first of them must decide the outcome.
      if (woken_first) d.wake();
      d.destroy();
      cancel.emit(asio::cancellation_type::terminal);
      drain(ctx);
      EXPECT_EQ(outcome, woken_first ? kWoken : d.closed);
    }
  }
}

}  // namespace
}  // namespace vesk::common
