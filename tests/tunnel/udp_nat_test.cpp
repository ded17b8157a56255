/*
 * Checks when UDP sessions leave the NAT table and what happens to their relay tasks. Sessions
 * leave through an idle sweep, a removal, a binding change or the end of the table itself. Idle
 * times are passed in as plain numbers where possible, so only the sweeper test depends on real
 * time. Relay tests must poll the io_context before cancelling, so that the relay is already
 * waiting on its timer.
 */
#include "tunnel/udp_nat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

UdpSessionPtr session_at(std::uint64_t last_active_ms) {
  auto s = std::make_shared<UdpSession>();
  s->last_active_ms.store(last_active_ms);
  return s;
}

TEST(UdpNatTable, SweepEvictsAtOrPastTheIdleTime) {
  struct Case {
    const char* name;
    std::uint64_t last_active;
    bool evicted;
  };
  // At now = 100000 ms with a 60 s idle time-out.
  const Case cases[] = {
      {"exactly 60 s idle", 40000, true},
      {"59.999 s idle", 40001, false},
      {"long idle", 0, true},
      {"touched just now", 100000, false},
      {"touched after now was read", 100005, false},
  };
  UdpNatTable table;
  // The case names serve as keys, so they must be unique.
  for (const auto& c : cases) table.insert(c.name, session_at(c.last_active));
  // 100000 - 40000 is 60000 ms and is evicted; 100000 - 40001 is 59999 and stays. A session active
  // at 100005 is ahead of the clock, and a plain unsigned difference would wrap to a huge idle
  // time.
  EXPECT_EQ(table.sweep_idle(100000, 60s), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.get(c.name) == nullptr, c.evicted);
  }
  // The one 59.999 s old goes at the next sweep, 15 s later.
  EXPECT_EQ(table.sweep_idle(115000, 60s), 1u);
  EXPECT_FALSE(table.get("59.999 s idle"));
}

// Cancellation arrives as an exception from the wait; it is noted and passed on. The flag is held
// by reference and must outlive the coroutine.
asio::awaitable<void> relay_until_cancelled(bool& aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    aborted = true;
    throw;
  }
}

TEST(UdpNatTable, RemovedSessionReleasesItsConnectionAndAbortsItsTask) {
  asio::io_context io;
  UdpNatTable table;
  auto s = session_at(0);
  bool aborted = false;
  s->relay = table.spawn_relay(io.get_executor(), relay_until_cancelled(aborted));
  std::weak_ptr<UdpSession> weak = s;
  // Moving the session in leaves the table as its only owner, so removal must free it at once.
  table.insert("k", std::move(s));
  io.poll();
  EXPECT_TRUE(table.remove("k"));
  EXPECT_FALSE(table.remove("k"));
  EXPECT_TRUE(weak.expired());
  io.restart();
  // One second is far less than the relay's hour, so the flag can only come from cancellation.
  io.run_for(1s);
  EXPECT_TRUE(aborted);
}

TEST(UdpNatTable, DroppingTheTableCancelsRelaysOfSessionsHeldElsewhere) {
  asio::io_context io;
  auto table = std::make_shared<UdpNatTable>();
  auto s = session_at(0);
  bool aborted = false;
  s->relay = table->spawn_relay(io.get_executor(), relay_until_cancelled(aborted));
  io.poll();
  EXPECT_FALSE(s->relay.is_finished());
  // The session is still held here, so its own destruction cannot stop the relay; the table has
  // to.
  table.reset();
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(s->relay.is_finished());
}

TEST(UdpNatTable, BindingChangeClearSignalsCloseHandlesAndCounts) {
  UdpNatTable table;
  EXPECT_EQ(table.clear_on_binding_change(), 0u);
  auto with_handle = session_at(0);
  with_handle->close_handle = std::make_shared<common::Event>();
  // Copied first, because the session is moved into the table below.
  auto handle = with_handle->close_handle;
  table.insert("a", std::move(with_handle));
  table.insert("b", session_at(0));
  EXPECT_EQ(table.clear_on_binding_change(), 2u);
  EXPECT_TRUE(handle->is_set());
  EXPECT_EQ(table.size(), 0u);
}

TEST(UdpNatSweeper, EvictsIdleSessionsLogsOnlyEvictionsAndExitsWhenTheTableGoes) {
  vesk::test::LogCapture logs("debug");
  asio::io_context io;
  auto table = std::make_shared<UdpNatTable>();
  table->insert("idle", session_at(0));
  // Last active in the future: never idle during the test.
  table->insert("busy", session_at(udp_now_ms() + 3'600'000));

  bool ended = false;
  asio::co_spawn(io, udp_nat_sweeper(table, 5ms, 1ms), [&](std::exception_ptr e) {
    // A null exception pointer means that the sweeper returned normally.
    EXPECT_FALSE(e);
    ended = true;
  });
  // The first tick is consumed: nothing is swept at once.
  io.poll();
  EXPECT_EQ(table->size(), 2u);

  while (table->size() != 1) io.run_one();
  EXPECT_TRUE(table->get("busy"));
  // Further sweeps evict nothing and log nothing.
  for (int i = 0; i < 3; ++i) io.run_one_for(50ms);
  int evict_lines = 0;
  for (auto& e : logs.events())
    if (e.find("UDP NAT sweeper: evicted") != std::string::npos) ++evict_lines;
  EXPECT_EQ(evict_lines, 1);
  EXPECT_TRUE(logs.contains("UDP NAT sweeper: evicted 1 idle sessions (remaining 1)"));

  // This must be the last owner: if the sweeper kept the table alive, the loop below would not
  // end.
  table.reset();
  while (!ended) io.run_one();
  EXPECT_TRUE(logs.contains("UDP NAT sweeper: table dropped, exiting"));
}

}  // namespace
}  // namespace vesk::tunnel
