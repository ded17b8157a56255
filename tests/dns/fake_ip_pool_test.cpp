/*
 * Checks the pool that hands out fake addresses to host names: which addresses a range offers,
 * their order, and what is forgotten when they are reused. A test typically builds a pool over the
 * plain memory store or CursorStore, allocates hosts, then compares addresses, cursor and store
 * contents. A cursor holds the address given last and whether the range has wrapped, so the next
 * allocation takes the address after it. Tests of restored state fill CursorStore before building
 * the pool, because the build reads the saved cursor and drops entries outside the range.
 */
#include "dns/fake_ip_pool.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/fake_ip_memory_store.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using common::IpNet;

// Dereferences the parse result without a check, so the literals passed here must be valid
// addresses.
IpAddr fake_ip_pool_ip(std::string_view s) { return *common::parse_ip_addr(s); }
IpNet net(std::string_view s) { return *common::parse_ip_net(s); }

// A persistent store kept in memory: counts the calls the pool makes and
// keeps a cursor, as the snapshot store does.
class CursorStore final : public FakeIpStore {
 public:
  std::optional<IpAddr> get_by_host(std::string_view h) override { return ++calls, mem.get_by_host(h); }
  std::optional<std::string> get_by_ip(const IpAddr& a) override { return ++calls, mem.get_by_ip(a); }
  void put(std::string_view h, const IpAddr& a) override { ++calls, mem.put(h, a); }
  // Records the addresses in call order, so a test can tell exactly which owners the pool released
  // and which it left alone.
  void del_by_ip(const IpAddr& a) override {
    ++calls;
    released.push_back(a);
    mem.del_by_ip(a);
  }
  bool exists(const IpAddr& a) override { return ++calls, mem.exists(a); }
  void flush() override {
    mem.flush();
    cursor.reset();
  }
  void save_cursor(const IpAddr& a, bool w) override {
    ++calls;
    cursor = FakeIpCursor{a, w};
  }
  std::optional<FakeIpCursor> load_cursor() override { return cursor; }
  std::size_t remove_outside(const IpAddr& f, const IpAddr& l) override { return mem.remove_outside(f, l); }
  bool is_persistent() const override { return true; }
  std::optional<std::filesystem::path> snapshot_path() const override { return "mem"; }

  MemoryFakeIpStore mem;
  std::optional<FakeIpCursor> cursor;
  std::vector<IpAddr> released;
  int calls = 0;
};

// A build error is recorded as a test failure with its message, and the caller gets null.
FakeIpPoolPtr make_pool(std::string_view range, FakeIpStorePtr store = new_memory_store()) {
  auto pool = new_fake_ip_pool(net(range), std::move(store));
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message());
  return pool ? *pool : nullptr;
}

TEST(FakeIpPool, AnchorsAndErrorsByRange) {
  struct Case {
    std::string_view range, gateway, first, last, error;
  };
  const Case cases[] = {
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.4", "198.18.255.255", ""},
      {"10.0.0.0/29", "10.0.0.1", "10.0.0.4", "10.0.0.7", ""},
      {"10.1.2.3/8", "10.0.0.1", "10.0.0.4", "10.255.255.255", ""},
      {"0.0.0.0/0", "0.0.0.1", "0.0.0.4", "255.255.255.255", ""},
      {"fd00::/120", "fd00::1", "fd00::4", "fd00::ff", ""},
      {"fd00::1:0/125", "fd00::1:1", "fd00::1:4", "fd00::1:7", ""},
      {"10.0.0.0/30", "", "", "", "fakeip prefix '10.0.0.0/30' is too small: at least 4 host addresses required"},
      {"10.0.0.9/32", "", "", "", "fakeip prefix '10.0.0.9/32' is too small: at least 4 host addresses required"},
      {"fd00::/126", "", "", "", "fakeip prefix 'fd00::/126' is too small: at least 4 host addresses required"},
      // At the top of the address space network + 4 does not fit: still too small.
      {"255.255.255.252/30", "", "", "", "fakeip prefix '255.255.255.252/30' is too small: at least 4 host addresses required"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", "", "", "",
       "fakeip prefix 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127' is too small: at least 4 host addresses required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto pool = new_fake_ip_pool(net(c.range), new_memory_store());
    if (!c.error.empty()) {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error().kind, FakeIpPoolErrorKind::TooSmall);
      EXPECT_EQ(pool.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->gateway(), fake_ip_pool_ip(c.gateway));
    EXPECT_EQ((*pool)->first(), fake_ip_pool_ip(c.first));
    EXPECT_EQ((*pool)->last(), fake_ip_pool_ip(c.last));
    EXPECT_EQ((*pool)->range(), net(c.range));  // host bits kept as written
  }
  const FakeIpPoolError anchors{FakeIpPoolErrorKind::NoAnchors, net("10.0.0.0/8")};
  EXPECT_EQ(anchors.message(), "fakeip prefix '10.0.0.0/8' could not derive anchor addresses");
}

TEST(FakeIpPool, DefaultRangeHandsOutAscendingAndRecyclesOldestFirst) {
  auto pool = make_pool("198.18.0.1/16");
  EXPECT_EQ(pool->allocate_fake_ip("h0"), fake_ip_pool_ip("198.18.0.4"));
  EXPECT_EQ(pool->allocate_fake_ip("h1"), fake_ip_pool_ip("198.18.0.5"));
  EXPECT_EQ(pool->allocate_fake_ip("h0"), fake_ip_pool_ip("198.18.0.4"));  // existing mapping
  // The addresses .0.4 to .255.254 have offsets 4 to 65534, which makes 65531 of them; last itself
  // is not handed out.
  const int capacity = 65535 - 4;  // first .. last - 1
  // Starts at 2 because h0 and h1 already hold addresses and the repeated h0 used none. The final
  // host, h65530, lands on 198.18.255.254.
  for (int i = 2; i < capacity; ++i) pool->allocate_fake_ip("h" + std::to_string(i));
  EXPECT_EQ(pool->cursor(), (FakeIpCursor{fake_ip_pool_ip("198.18.255.254"), false}));
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("198.18.255.254")), "h" + std::to_string(capacity - 1));

  // The next address would be last, so the pool goes back to first, sets the wrapped flag and
  // takes the address from h0. The old forward mapping must go too, or two hosts would resolve to
  // one address.
  EXPECT_EQ(pool->allocate_fake_ip("new"), fake_ip_pool_ip("198.18.0.4"));
  EXPECT_EQ(pool->cursor(), (FakeIpCursor{fake_ip_pool_ip("198.18.0.4"), true}));
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("198.18.0.4")), "new");
  EXPECT_EQ(pool->store()->get_by_host("h0"), std::nullopt);
  // h0 asks again: it takes the next oldest address from h1.
  EXPECT_EQ(pool->allocate_fake_ip("h0"), fake_ip_pool_ip("198.18.0.5"));
  EXPECT_EQ(pool->store()->get_by_host("h1"), std::nullopt);
}

TEST(FakeIpPool, NarrowestRangesWrapAfterTheirLastAddress) {
  struct Case {
    std::string_view range;
    std::vector<std::string_view> sequence;
  };
  // Each range here offers three addresses, since last is excluded, so the fourth host causes the
  // wrap.
  const Case cases[] = {
      {"10.0.0.0/29", {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.4", "10.0.0.5"}},
      {"fd00::/125", {"fd00::4", "fd00::5", "fd00::6", "fd00::4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto pool = make_pool(c.range);
    for (std::size_t i = 0; i < c.sequence.size(); ++i) {
      const std::string host = "host" + std::to_string(i);
      EXPECT_EQ(pool->allocate_fake_ip(host), fake_ip_pool_ip(c.sequence[i])) << host;
    }
    // host0 and host1 lost their addresses to host3 and host4.
    EXPECT_EQ(pool->store()->get_by_host("host0"), std::nullopt);
    EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip(c.sequence[0])), "host3");
    EXPECT_TRUE(pool->cursor().wrapped);
  }
}

TEST(FakeIpPool, Ipv6RangeCarriesAcrossBytes) {
  auto pool = make_pool("fd00::/120");
  // The last byte runs from 0x04 to 0xfe, which is 251 addresses. The host after them wraps
  // because fd00::ff is last.
  for (int i = 0; i < 251; ++i) {
    const IpAddr a = pool->allocate_fake_ip("n" + std::to_string(i));
    if (i == 0) {
      EXPECT_EQ(a, fake_ip_pool_ip("fd00::4"));
    } else if (i == 250) {
      EXPECT_EQ(a, fake_ip_pool_ip("fd00::fe"));
    }
  }
  EXPECT_EQ(pool->allocate_fake_ip("wrap"), fake_ip_pool_ip("fd00::4"));

  // A range whose addresses cross a 64-bit half.
  auto wide = make_pool("fd00::ffff:ffff:ffff:fff0/60");
  // A /60 leaves 68 host bits: the low four bits of the fourth group and the whole lower half.
  // Clearing them turns the written address into fd00::, so first is fd00::4; setting them gives
  // the f in last.
  EXPECT_EQ(wide->first(), fake_ip_pool_ip("fd00::4"));
  EXPECT_EQ(wide->last(), fake_ip_pool_ip("fd00:0:0:f:ffff:ffff:ffff:ffff"));
}

TEST(FakeIpPool, LowerCasesHostsAndLogsTheKey) {
  test::LogCapture logs("debug");
  auto pool = make_pool("198.18.0.1/16");
  EXPECT_EQ(pool->allocate_fake_ip("Example.COM"), fake_ip_pool_ip("198.18.0.4"));
  EXPECT_EQ(pool->allocate_fake_ip("example.com"), fake_ip_pool_ip("198.18.0.4"));
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("198.18.0.4")), "example.com");
  EXPECT_TRUE(logs.contains("fakeip: allocated example.com → 198.18.0.4"));
  // Only the first call allocated.
  int allocated = 0;
  // Adds 1 for each line holding the message. A second one would mean that the two spellings were
  // treated as different hosts.
  for (const std::string& l : logs.lines()) allocated += l.find("fakeip: allocated") != std::string::npos;
  EXPECT_EQ(allocated, 1);
}

TEST(FakeIpPool, ReverseLookupNeverAnswersForGatewayOrBroadcast) {
  auto store = new_memory_store();
  // The pool is built before the two puts below, because building over a store can remove entries
  // on the gateway and last address.
  auto pool = make_pool("10.0.0.0/29", store);
  // Even a mapping planted there is not answered.
  store->put("gw", fake_ip_pool_ip("10.0.0.1"));
  store->put("bc", fake_ip_pool_ip("10.0.0.7"));
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("10.0.0.1")), std::nullopt);
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("10.0.0.7")), std::nullopt);
  EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip("10.0.0.4")), std::nullopt);
}

TEST(FakeIpPool, RestoredCursorContinuesAndReleasesPreviousOwners) {
  auto store = std::make_shared<CursorStore>();
  store->mem.put("old.example", fake_ip_pool_ip("198.18.0.10"));
  store->mem.put("kept.example", fake_ip_pool_ip("198.18.0.8"));
  store->cursor = FakeIpCursor{fake_ip_pool_ip("198.18.0.9"), true};
  auto pool = make_pool("198.18.0.1/16", store);
  EXPECT_EQ(pool->cursor(), (FakeIpCursor{fake_ip_pool_ip("198.18.0.9"), true}));

  // Forgets any calls made while building, so the limit below covers one allocation, including the
  // release of the old owner and the saved cursor.
  store->calls = 0;
  EXPECT_EQ(pool->allocate_fake_ip("fresh.example"), fake_ip_pool_ip("198.18.0.10"));
  EXPECT_LE(store->calls, 5);
  EXPECT_EQ(store->released, std::vector<IpAddr>{fake_ip_pool_ip("198.18.0.10")});
  EXPECT_EQ(store->mem.get_by_host("old.example"), std::nullopt);
  EXPECT_EQ(store->mem.get_by_host("kept.example"), fake_ip_pool_ip("198.18.0.8"));
  EXPECT_EQ(store->cursor, (FakeIpCursor{fake_ip_pool_ip("198.18.0.10"), true}));
}

TEST(FakeIpPool, RestoredOwnerIsReleasedBeforeTheWrapToo) {
  auto store = std::make_shared<CursorStore>();
  store->mem.put("restored", fake_ip_pool_ip("10.0.0.4"));
  // The store has no saved cursor, so the pool starts at first with the wrapped flag clear. It
  // still has to look for an owner there: entries restored from a store can occupy addresses the
  // cursor has not reached.
  auto pool = make_pool("10.0.0.0/29", store);
  EXPECT_EQ(pool->allocate_fake_ip("next"), fake_ip_pool_ip("10.0.0.4"));
  EXPECT_EQ(store->released, std::vector<IpAddr>{fake_ip_pool_ip("10.0.0.4")});
  EXPECT_EQ(store->mem.get_by_host("restored"), std::nullopt);
  EXPECT_EQ(pool->allocate_fake_ip("other"), fake_ip_pool_ip("10.0.0.5"));
  EXPECT_EQ(store->released.size(), 1u);  // nothing to release there
}

TEST(FakeIpPool, SavedCursorOutsideTheRangeIsReported) {
  struct Case {
    std::string_view saved;
    bool wrapped;
    bool warned;
    std::string_view cursor;
  };
  const Case cases[] = {
      {"198.18.0.3", false, false, "198.18.0.3"},  // first - 1, as a flush saves
      {"198.18.0.4", false, false, "198.18.0.4"},
      {"198.18.255.254", true, false, "198.18.255.254"},
      {"198.18.255.255", false, true, "198.18.0.3"},  // last is exclusive
      {"198.18.0.2", false, true, "198.18.0.3"},
      {"198.19.0.9", true, true, "198.18.0.3"},
      {"::ffff:198.18.0.9", true, true, "198.18.0.3"},  // other family
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    test::LogCapture logs("warn");
    auto store = std::make_shared<CursorStore>();
    store->cursor = FakeIpCursor{fake_ip_pool_ip(c.saved), c.wrapped};
    auto pool = make_pool("198.18.0.1/16", store);
    EXPECT_EQ(logs.contains(fmt::format("fakeip: persisted offset {} outside range; resetting", c.saved)),
              c.warned);
    EXPECT_EQ(pool->cursor(), (FakeIpCursor{fake_ip_pool_ip(c.cursor), c.warned ? false : c.wrapped}));
  }
}

TEST(FakeIpPool, BuildDropsEntriesOutsideTheRange) {
  auto store = std::make_shared<CursorStore>();
  store->mem.put("in.example", fake_ip_pool_ip("10.0.0.5"));
  // The gateway and the top address are inside the prefix but outside the span handed out, so they
  // are dropped like foreign ones.
  store->mem.put("gateway.example", fake_ip_pool_ip("10.0.0.1"));
  store->mem.put("broadcast.example", fake_ip_pool_ip("10.0.0.7"));
  store->mem.put("elsewhere.example", fake_ip_pool_ip("198.18.0.4"));
  store->mem.put("v6.example", fake_ip_pool_ip("fd00::5"));
  auto pool = make_pool("10.0.0.0/29", store);
  EXPECT_EQ(store->mem.get_by_host("in.example"), fake_ip_pool_ip("10.0.0.5"));
  for (std::string_view gone : {"gateway.example", "broadcast.example", "elsewhere.example", "v6.example"}) {
    EXPECT_EQ(store->mem.get_by_host(gone), std::nullopt) << gone;
  }
  EXPECT_FALSE(store->mem.exists(fake_ip_pool_ip("198.18.0.4")));
}

TEST(FakeIpPool, FlushForgetsEverythingAndRestartsAtFirst) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    auto cursor_store = std::make_shared<CursorStore>();
    FakeIpStorePtr store = persistent ? FakeIpStorePtr(cursor_store) : new_memory_store();
    auto pool = make_pool("10.0.0.0/29", store);
    for (std::string_view h : {"a", "b", "c", "d"}) pool->allocate_fake_ip(h);
    pool->flush_fake_ip_pool();
    for (std::string_view a : {"10.0.0.4", "10.0.0.5", "10.0.0.6"})
      EXPECT_EQ(pool->fake_ip_host_by_ip(fake_ip_pool_ip(a)), std::nullopt);
    EXPECT_EQ(pool->cursor(), (FakeIpCursor{fake_ip_pool_ip("10.0.0.3"), false}));
    // CursorStore drops its cursor on flush, so finding one here shows that the pool saved the
    // restart point afterwards.
    if (persistent) {
      EXPECT_EQ(cursor_store->cursor, (FakeIpCursor{fake_ip_pool_ip("10.0.0.3"), false}));
    }
    EXPECT_EQ(pool->allocate_fake_ip("d"), fake_ip_pool_ip("10.0.0.4"));
    EXPECT_EQ(pool->allocate_fake_ip("a"), fake_ip_pool_ip("10.0.0.5"));
  }
}

}  // namespace
}  // namespace vesk::dns
