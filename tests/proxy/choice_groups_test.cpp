// The select, fallback and url-test groups: which member each operation
// answers with, the user's choice and its persistence, the accounted dial
// with its failure window and deadline guard, and use counting.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "group_fakes.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::Metadata;
using common::ProxyError;
using test::member;
using test::Member;

constexpr const char* kUrl = "http://probe.test/generate_204";

// A null pick becomes "(none)", so a missing member shows as a readable mismatch, not as a null
// dereference.
std::string name_of(const common::OutboundProxyPtr& p) { return p ? std::string(p->name()) : "(none)"; }

std::vector<Member> members(std::initializer_list<const char*> names) {
  std::vector<Member> out;
  for (auto n : names) out.push_back(member(n));
  return out;
}

// The fixed name "g" is also the key under which the tests read and write the store, and it
// appears in the expected log line.
AutoGroupOptions auto_options(const std::vector<Member>& ms, std::optional<GroupStore> store = std::nullopt) {
  return {.name = "g", .members = test::sources(ms), .test_url = kUrl, .expected_status = {}, .store = std::move(store)};
}

class Groups : public vesk::test::AsyncTest {
 protected:
  // Opens the store on first use and then hands out the same pointer, so what one group records a
  // later group of the same name can read, as after a rebuild. store_ stays null until this has
  // run, so a test must call it before touching store_ directly.
  GroupStore store() {
    if (!store_) store_ = open_selector_store(dir_ / kSelectorStoreFileName);
    return {store_, io_.get_executor()};
  }
  std::string dial(common::OutboundProxy& g, Metadata m = {}) {
    auto r = run(g.dial_tcp(m, ctx_));
    return r ? "ok" : r.error().to_string();
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // the store first, and the directory holding its file goes afterwards.
  vesk::test::TempDir dir_{"vesk-groups"};
  SelectorStorePtr store_;
  common::DialContext ctx_;
};

TEST_F(Groups, SelectorFollowsItsSelection) {
  auto ms = members({"a", "b"});
  auto view = std::make_shared<ProviderMembers>();
  auto c = member("c");
  view->proxies.push_back(c.proxy);
  SelectorGroup g({.name = "sel", .members = MemberSources(test::handles(ms), {view}), .store = store()});
  EXPECT_EQ(g.now(), "a");
  EXPECT_EQ(g.member_names(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(run(g.select("c")));
  EXPECT_EQ(g.now(), "c");
  EXPECT_EQ(store_->get("sel"), "c");
  EXPECT_EQ(dial(g), "ok");
  EXPECT_EQ(c.adapter->dials, 1);
  // A provider refresh drops the selected node: the first member stands in.
  {
    std::unique_lock lock(view->mutex);
    view->proxies.clear();
  }
  EXPECT_EQ(g.now(), "a");
  EXPECT_EQ(g.fixed(), std::nullopt);
  EXPECT_EQ(g.selection(), "c");
  auto bad = run(g.select("zz"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Proxy error: proxy not exist");
  EXPECT_EQ(g.selection(), "c");
  // Clearing is a no-op for a selector.
  g.set_fixed(std::nullopt);
  EXPECT_EQ(store_->get("sel"), "c");
  // A rebuild takes the stored selection whatever it names.
  store_->record("sel2", "nobody");
  // The constructor does not check the stored name against the members: "nobody" is kept as the
  // selection, and now() falls back to "a" as it did for the vanished node.
  SelectorGroup rebuilt({.name = "sel2", .members = test::sources(ms), .store = store()});
  EXPECT_EQ(rebuilt.selection(), "nobody");
  EXPECT_EQ(rebuilt.now(), "a");

  SelectorGroup empty({.name = "e", .members = {}, .store = {}});
  EXPECT_EQ(dial(empty), "Proxy error: no proxy selected");
  EXPECT_FALSE(empty.alive());
  EXPECT_EQ(empty.now(), std::nullopt);
  EXPECT_EQ(g.as_any(), &g);
  EXPECT_FALSE(g.is_auto_select());
  // One dial through g succeeded above and the count is still zero: a selector does not count use,
  // unlike the fallback group in the accounted dial test.
  EXPECT_EQ(g.use_count(), 0u);
}

TEST_F(Groups, FallbackPick) {
  auto ms = members({"a", "b", "c"});
  FallbackGroup g(auto_options(ms));
  EXPECT_EQ(name_of(g.pick()), "a");
  ms[0].measured(0);
  EXPECT_EQ(name_of(g.pick()), "b");
  // A forced member alive for the test URL wins over order.
  g.set_fixed("c");
  EXPECT_EQ(name_of(g.pick()), "c");
  EXPECT_EQ(g.fixed(), "c");
  // Dead: the first alive one, and the forced member is gone for good.
  ms[2].measured(0);
  // pick() itself drops the dead forced member, so asking changes state. That is why "b" stays the
  // answer after "c" comes back with a delay of 30.
  EXPECT_EQ(name_of(g.pick()), "b");
  EXPECT_EQ(g.fixed(), std::nullopt);
  ms[2].measured(30);
  EXPECT_EQ(name_of(g.pick()), "b");
  // None alive: the first member.
  for (auto& m : ms) m.measured(0);
  EXPECT_EQ(name_of(g.pick()), "a");
  EXPECT_FALSE(g.alive());

  FallbackGroup empty(auto_options({}));
  EXPECT_EQ(dial(empty), "Proxy error: no proxy available");
  EXPECT_EQ(empty.test_url(), kUrl);
  EXPECT_EQ(empty.expected_status(), "");
  EXPECT_EQ(empty.as_any(), nullptr);
}

TEST_F(Groups, FallbackSelectProbesADeadMember) {
  auto ms = members({"a", "b"});
  // The scripted 204 reply lets the probe inside select() succeed, which is what turns the dead
  // member alive again below.
  ms[1].adapter->on_dial = test::reply_with("HTTP/1.1 204 No Content\r\n");
  ms[1].measured(0);
  FallbackGroup g(auto_options(ms, store()));
  ASSERT_TRUE(run(g.select("b")));
  EXPECT_EQ(ms[1].adapter->dials, 1);
  EXPECT_EQ(ms[1].adapter->seen[0].host.view(), "probe.test");
  EXPECT_TRUE(ms[1].proxy->alive());
  EXPECT_EQ(name_of(g.pick()), "b");
  EXPECT_EQ(store_->get("g"), "b");
  EXPECT_EQ(g.use_count(), 0u);  // the probe is no use
  // An alive member is not probed again.
  ASSERT_TRUE(run(g.select("b")));
  EXPECT_EQ(ms[1].adapter->dials, 1);
}

// An entry of zero leaves the member as it was and does not reset an earlier measurement; a dead
// member is written as measured(0). There must be at least as many delays as members.
void set_delays(const std::vector<Member>& ms, const std::vector<int>& delays) {
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (delays[i] < 0) ms[i].measured(0);
    else if (delays[i] > 0) ms[i].measured(static_cast<std::uint16_t>(delays[i]));
  }
}

TEST_F(Groups, UrlTestHysteresis) {
  // delays: -1 dead, 0 alive and not measured, else the measured delay.
  struct Case {
    const char* name;
    std::vector<int> before;  // the first computation caches its pick
    std::vector<int> after;
    const char* first_pick;
    const char* second_pick;
  };
  // The first two rows pin the tolerance from both sides. With "b" cached at 200, "c" at 60 is 140
  // faster and is passed over, while at 40 it is 160 faster and takes over. When the cached member
  // has no measurement, even a delay of 5 elsewhere does not displace it; when it is dead, the
  // best remaining one replaces it.
  const Case cases[] = {
      {"within tolerance keeps the cached", {300, 200, 0}, {300, 200, 60}, "b", "b"},
      {"beyond tolerance replaces it", {300, 200, 0}, {300, 200, 40}, "b", "c"},
      {"no delay anywhere caches the first", {0, 0, 0}, {0, 0, 0}, "a", "a"},
      {"unmeasured cached stays", {0, 0, 0}, {0, 5, 0}, "a", "a"},
      {"dead cached gives way", {50, 100, 0}, {-1, 100, 0}, "a", "b"},
      {"equal delays keep the earlier", {80, 80, 0}, {80, 80, 0}, "a", "a"},
      {"65535 is never best", {0, 65535, 0}, {0, 65535, 0}, "a", "a"},
      {"all dead: the first", {-1, -1, -1}, {-1, -1, -1}, "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = members({"a", "b", "c"});
    UrlTestGroup g(auto_options(ms));
    set_delays(ms, c.before);
    EXPECT_EQ(name_of(g.fastest()), c.first_pick);
    set_delays(ms, c.after);
    // Status reads never move the cache.
    EXPECT_EQ(g.now(), c.first_pick);
    // fastest() recomputes and may move the cache, so it has to come after the now() check. In the
    // dead-member row now() still says "a" while this call returns "b".
    EXPECT_EQ(name_of(g.fastest()), c.second_pick);
    EXPECT_EQ(g.cached_fastest(), c.second_pick);
  }
}

TEST_F(Groups, UrlTestForcedMemberWaitsWhileDead) {
  auto ms = members({"a", "b", "c"});
  UrlTestGroup g(auto_options(ms, store()));
  set_delays(ms, {100, 50, 300});
  g.set_fixed("c");
  EXPECT_EQ(name_of(g.fastest()), "c");
  ms[2].measured(0);
  EXPECT_EQ(name_of(g.fastest()), "b");
  // Unlike the fallback group, this one keeps a dead forced member on hold: "b" at 50 stands in,
  // and "c" returns once it is alive again, with no new choice made.
  EXPECT_EQ(g.fixed(), "c");
  ms[2].measured(300);
  EXPECT_EQ(name_of(g.fastest()), "c");
  EXPECT_EQ(g.now(), "c");
  // select checks the name and does not probe.
  ASSERT_TRUE(run(g.select("a")));
  EXPECT_EQ(ms[0].adapter->dials, 0);
  EXPECT_FALSE(run(g.select("x")));

  // A cleared choice is persisted empty and a rebuild starts without one.
  g.set_fixed(std::nullopt);
  EXPECT_EQ(store_->get("g"), "");
  UrlTestGroup rebuilt(auto_options(ms, store()));
  EXPECT_EQ(rebuilt.fixed(), std::nullopt);
  store_->record("g", "b");
  UrlTestGroup with_choice(auto_options(ms, store()));
  EXPECT_EQ(with_choice.fixed(), "b");
  // The choice is looked up by group name, so a fallback group named "g" picks up what was
  // recorded for a url-test group of that name.
  FallbackGroup fallback_choice(auto_options(ms, store()));
  EXPECT_EQ(fallback_choice.fixed(), "b");
}

// The tracker is handed the time of each failure, so the window can be tested to the millisecond
// without sleeping.
TEST(FailureWindow, CountsOnAFakeClock) {
  using T = GroupClock::time_point;
  const T t0{};
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;
    std::vector<bool> dead;  // the answer per failure
  };
  // In the third row the window opens at 0 and the failure at 6 s falls outside it. That failure
  // clears the count and is not itself counted, so counting restarts at 6100 ms and the fifth
  // failure is the one at 6500 ms, not 6400 ms. After a kill the count restarts too: the failure
  // at 5 ms is the first of a new run.
  const Case cases[] = {
      {"five within 5 s", {0ms, 1s, 2s, 3s, 4900ms}, {false, false, false, false, true}},
      {"exactly 5 s still counts", {0ms, 1s, 2s, 3s, 5s}, {false, false, false, false, true}},
      {"a late failure resets and is not carried",
       {0ms, 1s, 6s, 6100ms, 6200ms, 6300ms, 6400ms, 6500ms},
       {false, false, false, false, false, false, false, true}},
      {"the window restarts after a kill", {0ms, 1ms, 2ms, 3ms, 4ms, 5ms}, {false, false, false, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberFailureTracker w;
    for (std::size_t i = 0; i < c.at.size(); ++i) EXPECT_EQ(w.record_failure(t0 + c.at[i]), c.dead[i]) << i;
  }
  // Four failures are one short of a kill, so clear() has to drop both the count and the start
  // time, or the next failure could still tip the member over.
  MemberFailureTracker w;
  for (int i = 0; i < 4; ++i) (void)w.record_failure(t0);
  w.clear();
  EXPECT_EQ(w.count(), 0u);
  EXPECT_EQ(w.window_start(), std::nullopt);
}

TEST(FailureAccounting, WhatCounts) {
  const auto t0 = GroupClock::time_point{};
  const auto io = [](common::IoErrorKind k, std::string text = "x") {
    return ProxyError::io(common::IoError(k, std::move(text)));
  };
  struct Case {
    const char* name;
    common::AdapterType type;
    ProxyError error;
    bool counts;
    bool dead_at_once;
  };
  // There are three outcomes: counted in the window, dead at once without being counted, or
  // ignored. A refusal is recognised by errno and also by its text inside a relay error, yet the
  // adapter type comes first, as the DIRECT row shows. The other ignored errors tell of a missing
  // feature or of this host running short of memory, buffers or descriptors, not of a broken
  // member.
  const Case cases[] = {
      {"plain failure", common::AdapterType::Socks5, ProxyError::proxy("handshake"), true, false},
      {"refused", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(ECONNREFUSED)), false, true},
      {"refused inside a relay", common::AdapterType::Http,
       ProxyError::relay_chain_failed(1, ProxyError::proxy("connection refused")), false, true},
      {"DIRECT", common::AdapterType::Direct, ProxyError::proxy("refused"), false, false},
      {"REJECT", common::AdapterType::Reject, ProxyError::proxy("x"), false, false},
      {"COMPATIBLE", common::AdapterType::Compatible, ProxyError::proxy("x"), false, false},
      {"not supported", common::AdapterType::Socks5, ProxyError::not_supported("udp"), false, false},
      {"udp not supported", common::AdapterType::Socks5, ProxyError::udp_not_supported(), false, false},
      {"io unsupported", common::AdapterType::Socks5, io(common::IoErrorKind::Unsupported), false, false},
      {"out of memory", common::AdapterType::Socks5, io(common::IoErrorKind::OutOfMemory), false, false},
      {"ENOMEM", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(ENOMEM)), false, false},
      {"EMFILE", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(EMFILE)), false, false},
      {"ENFILE in a relay", common::AdapterType::Socks5,
       ProxyError::relay_chain_failed(0, ProxyError::io(common::IoError::from_errno(ENFILE))), false, false},
      {"ENOBUFS", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(ENOBUFS)), false, false},
      // 8 and 14 are Windows' out-of-memory codes; on Linux they are other errors.
      {"errno 8", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(8)), true, false},
      {"errno 14", common::AdapterType::Socks5, ProxyError::io(common::IoError::from_errno(14)), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = member("m", c.type);
    MemberFailureTracker w;
    account_dial_failure("g", w, *m.proxy, c.error, t0);
    EXPECT_EQ(w.count(), c.counts ? 1u : 0u);
    EXPECT_EQ(!m.proxy->alive(), c.dead_at_once);
  }
}

TEST_F(Groups, AccountedDialMarksDeadAndSuccessClears) {
  vesk::test::LogCapture log("debug");
  auto ms = members({"a", "b"});
  FallbackGroup g(auto_options(ms));
  ms[0].adapter->fail = ProxyError::proxy("handshake");
  // One short of the five that mark a member dead. These dials run on the real clock, so the later
  // run of five relies on finishing within the window.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dial(g), "Proxy error: handshake");
  ms[0].adapter->fail.reset();
  EXPECT_EQ(dial(g), "ok");
  EXPECT_EQ(g.failure_window().count(), 0u);
  EXPECT_TRUE(ms[0].proxy->alive());
  ms[0].adapter->fail = ProxyError::proxy("handshake");
  for (int i = 0; i < 5; ++i) (void)dial(g);
  EXPECT_FALSE(ms[0].proxy->alive());
  EXPECT_TRUE(log.contains("proxy-group 'g': marking member 'a' dead after repeated dial failures"));
  EXPECT_EQ(name_of(g.pick()), "b");
  // Four failures, one success and five more failures make ten: a failed dial counts as use too.
  EXPECT_EQ(g.use_count(), 10u);

  // Probe dials (inbound Tunnel, or marked by a relay) are not use.
  Metadata probe;
  probe.type = common::InboundType::Tunnel;
  (void)dial(g, probe);
  Metadata relayed;
  relayed.probe_origin = true;
  (void)dial(g, relayed);
  (void)g.unwrap(relayed, true);
  EXPECT_EQ(g.use_count(), 10u);
  (void)g.unwrap(Metadata{}, false);
  EXPECT_EQ(g.use_count(), 10u);
  (void)g.unwrap(Metadata{}, true);
  EXPECT_EQ(g.use_count(), 11u);
}

TEST_F(Groups, AbandonedDialCountsOnlyAfterItsDeadline) {
  for (bool past_deadline : {true, false}) {
    SCOPED_TRACE(past_deadline);
    auto ms = members({"a"});
    UrlTestGroup g(auto_options(ms));
    // The dial parks on a one-hour timer, so in this test it ends by being aborted and never
    // reaches its own error.
    ms[0].adapter->on_dial = [](const Metadata&)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
      co_return std::unexpected(ProxyError::proxy("late"));
    };
    // Parameters, not captures: the lambda object is gone once spawn returns.
    auto task = common::spawn(io_.get_executor(), [](UrlTestGroup& grp, bool past) -> asio::awaitable<void> {
      common::DialContext ctx;
      const auto deadline = past ? GroupClock::now() - 1s : GroupClock::now() + 1h;
      // The scope carries the deadline on ctx, so it must outlast the awaited dial.
      auto scope = ctx.enter_dial_scope(deadline);
      // Named because the dial is awaited in a later statement; a temporary bound by reference
      // would be gone by then.
      const Metadata metadata;
      auto dial = grp.dial_tcp(metadata, ctx);
      (void)co_await std::move(dial);
    }(g, past_deadline));
    // Runs whatever is ready until the dial is suspended on its timer. poll() does not wait, so
    // the hour is not spent here.
    while (io_.poll() > 0) {
    }
    task.abort();
    (void)run(task.join());
    // Read after the join, once the aborted dial has been torn down. An abort past the deadline is
    // held against the member like a timeout; one with an hour left leaves the window empty.
    EXPECT_EQ(g.failure_window().count(), past_deadline ? 1u : 0u);
  }
}

TEST_F(Groups, ConnectOverFails) {
  auto ms = members({"a"});
  FallbackGroup f(auto_options(ms));
  SelectorGroup s({.name = "s", .members = test::sources(ms), .store = {}});
  for (common::OutboundProxy* g : std::initializer_list<common::OutboundProxy*>{&f, &s}) {
    // Both groups answer with an error that carries their own name, so a null stream will do as
    // input.
    auto r = run(g->connect_over(nullptr, Metadata{}, ctx_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Not supported: {}: connect_over not supported", g->name()));
  }
}

}  // namespace
}  // namespace vesk::proxy
