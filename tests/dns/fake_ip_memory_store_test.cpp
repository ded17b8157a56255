#include "dns/fake_ip_memory_store.hpp"

#include <gtest/gtest.h>

namespace vesk::dns {
namespace {

using common::IpAddr;

IpAddr v4(std::uint32_t n) { return IpAddr::v4(0xC6120000u + n); }

TEST(MemoryFakeIpStore, EvictsTheLeastRecentlyUsedMappingFromBothMaps) {
  MemoryFakeIpStore s(/*limit=*/3);
  s.put("a", v4(1));
  s.put("b", v4(2));
  s.put("c", v4(3));
  // A hit on either side refreshes the whole mapping.
  EXPECT_EQ(s.get_by_host("a"), v4(1));
  EXPECT_EQ(s.get_by_ip(v4(2)), "b");
  // c is the oldest now; exists does not save it.
  EXPECT_TRUE(s.exists(v4(3)));
  s.put("d", v4(4));
  EXPECT_EQ(s.get_by_host("c"), std::nullopt);
  EXPECT_FALSE(s.exists(v4(3)));
  for (auto [h, n] : {std::pair{"a", 1u}, {"b", 2u}, {"d", 4u}}) {
    EXPECT_EQ(s.get_by_host(h), v4(n)) << h;
    EXPECT_EQ(s.get_by_ip(v4(n)), h);
  }
}

TEST(MemoryFakeIpStore, ForwardMapIsBoundedToo) {
  // A host moved to a new address leaves a stale reverse entry; hosts and
  // addresses then age apart, and each map keeps to the limit.
  MemoryFakeIpStore s(/*limit=*/2);
  s.put("a", v4(1));
  s.put("a", v4(2));  // by_ip: 1 -> a (stale), 2 -> a
  EXPECT_EQ(s.get_by_ip(v4(1)), "a");
  s.put("b", v4(3));  // by_ip over the limit: drops its oldest, 2 -> a
  EXPECT_FALSE(s.exists(v4(2)));
  EXPECT_EQ(s.get_by_host("a"), std::nullopt);  // it mapped to 2: gone with it
  EXPECT_EQ(s.get_by_ip(v4(1)), "a");           // the stale entry stays
  EXPECT_EQ(s.get_by_host("b"), v4(3));
}

TEST(MemoryFakeIpStore, PutOverAnUnreleasedAddressKeepsTheOldForwardEntry) {
  MemoryFakeIpStore s;
  s.put("old", v4(4));
  s.put("new", v4(4));
  EXPECT_EQ(s.get_by_ip(v4(4)), "new");
  EXPECT_EQ(s.get_by_host("old"), v4(4));
  // Releasing the address takes the host it names; the older one keeps its
  // stale entry (the pool never leaves one behind).
  s.del_by_ip(v4(4));
  EXPECT_EQ(s.get_by_host("new"), std::nullopt);
  EXPECT_EQ(s.get_by_host("old"), v4(4));
}

TEST(MemoryFakeIpStore, DeleteFlushAndNoCursor) {
  MemoryFakeIpStore s;
  s.put("a", v4(1));
  s.put("a", v4(2));
  s.del_by_ip(v4(1));  // a no longer maps to 1: the host stays
  EXPECT_EQ(s.get_by_host("a"), v4(2));
  s.del_by_ip(v4(9));
  s.put("b", v4(3));
  s.flush();
  EXPECT_EQ(s.get_by_host("a"), std::nullopt);
  EXPECT_FALSE(s.exists(v4(3)));
  s.save_cursor(v4(3), true);
  EXPECT_EQ(s.load_cursor(), std::nullopt);
  EXPECT_FALSE(s.is_persistent());
  EXPECT_EQ(s.snapshot_path(), std::nullopt);
}

}  // namespace
}  // namespace vesk::dns
