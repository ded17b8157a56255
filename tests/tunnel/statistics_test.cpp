/*
 * Exercises the connection statistics: ID and start-time formatting, metadata reduction, and the
 * table of live connections with its counters. Registering a connection yields a guard, and bytes
 * added through that guard reach both the record's own counters and the table's totals. A record
 * leaves the table when its guard is destroyed, when it is removed by ID, or when everything is
 * closed. The tests check that each of these also sets the record's close signal, which is what a
 * waiting relay wakes on.
 */
#include "tunnel/statistics.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/async_test.hpp"

namespace vesk::tunnel {
namespace {

namespace asio = boost::asio;

// Process, sniffing and inbound fields are filled as well as the addresses, so a field that
// survives reduction by mistake shows up as a difference.
common::Metadata full_metadata() {
  common::Metadata m;
  m.network = common::Network::Tcp;
  m.type = common::InboundType::Socks5;
  m.sourceIP = *common::parse_ip_addr("127.0.0.1");
  m.sourcePort = 50000;
  m.destinationIP = *common::parse_ip_addr("192.0.2.7");
  m.destinationPort = 443;
  m.host = "example.com";
  m.dnsMode = common::DnsMode::FakeIp;
  m.process = "curl";
  m.processPath = "/usr/bin/curl";
  m.uid = 1000;
  m.sniffHost = "sniffed.example";
  m.inboundName = "mixed-in";
  m.inboundPort = 7890;
  m.inboundUser = common::ShortText("alice");
  return m;
}

TEST(ConnectionId, IsRandomVersionFourWithTheRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_connection_id();
    // The version sits in the high four bits of byte 6, and the variant in the top two bits of
    // byte 8, which must be binary 10.
    EXPECT_EQ(id.data[6] >> 4, 4);
    EXPECT_EQ(id.data[8] & 0xc0, 0x80);
    auto text = fmt_connection_id(id);
    ASSERT_EQ(text.size(), 36u);
    // Eight digits, a dash, four digits and a dash take positions 0 to 13, so position 14 holds
    // the version digit.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(StartTime, FormatsUtcWholeSecondsAndFallsBackPastYear9999) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_seconds t;
    const char* want;
  };
  // The output has room for a four-digit year: the last second of 9999 still formats in 20
  // characters, while year 10000 yields the epoch text instead of a longer string.
  const Case cases[] = {
      {"example", sys_days{2025y / March / 1} + 8h + 5min + 9s, "2025-03-01T08:05:09Z"},
      {"epoch", sys_seconds{}, "1970-01-01T00:00:00Z"},
      {"last second of 9999", sys_days{year{9999} / December / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
      {"year 10000", sys_days{year{10000} / January / 1}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_start_time(c.t).view(), c.want);
  }
  // A registration at .7 seconds is shown with the whole second.
  auto at = sys_days{2025y / March / 1} + 8h + 5min + 9s + 700ms;
  EXPECT_EQ(format_start_time(floor<seconds>(at)).view(), "2025-03-01T08:05:09Z");
}

TEST(ReducedMetadata, KeepsOnlyTheAddressingFields) {
  auto m = full_metadata();
  auto r = reduced_metadata(m);
  // The expected value starts from defaults, so comparing whole objects also catches a field that
  // should have been left out.
  common::Metadata want;
  want.network = m.network;
  want.type = m.type;
  want.sourceIP = m.sourceIP;
  want.sourcePort = m.sourcePort;
  want.destinationIP = m.destinationIP;
  want.destinationPort = m.destinationPort;
  want.host = m.host;
  want.dnsMode = m.dnsMode;
  EXPECT_EQ(r, want);
  EXPECT_TRUE(r.process.empty());
  EXPECT_TRUE(r.processPath.empty());
}

class StatisticsTest : public vesk::test::AsyncTest {
 protected:
  ConnectionGuard insert(std::string rule = "MATCH") {
    return Statistics::insert_connection(stats_, full_metadata(), rule, "", "DIRECT");
  }
  StatisticsPtr stats_ = std::make_shared<Statistics>();
};

TEST_F(StatisticsTest, RecordCarriesTheRoutingAndIsRemovedWithItsGuard) {
  // The optional lets the test destroy the guard midway while it goes on using the table.
  std::optional<ConnectionGuard> guard = Statistics::insert_connection(stats_, full_metadata(), "DOMAIN-SUFFIX",
                                                                       "example.com", "proxy-a");
  auto rec = stats_->find_connection(guard->id());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->rule.view(), "DOMAIN-SUFFIX");
  EXPECT_EQ(rec->rulePayload.view(), "example.com");
  ASSERT_EQ(rec->chains.size(), 1u);
  EXPECT_EQ(rec->chains[0].view(), "proxy-a");
  EXPECT_TRUE(rec->metadata->process.empty());
  EXPECT_EQ(rec->start.size(), 20u);

  guard->add_upload(300);
  guard->add_download(7);
  // The record was fetched before the bytes were added, so seeing 300 here shows that it shares
  // live counters with the guard.
  EXPECT_EQ(rec->counters->upload.load(), 300u);
  EXPECT_EQ(stats_->upload_total(), 300u);
  EXPECT_EQ(stats_->download_total(), 7u);

  // Holding the counters separately lets the close signal be read after the record has left the
  // table.
  auto counters = rec->counters;
  guard.reset();
  EXPECT_EQ(stats_->connection_count(), 0u);
  EXPECT_TRUE(counters->close_signal.is_set());
}

TEST_F(StatisticsTest, RemoveSignalsTheRelayAndLeavesTheGuardNothingToRemove) {
  auto guard = insert();
  auto other = insert();
  bool woke = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    co_await guard.closed();
    woke = true;
  }, asio::detached);
  // This runs the coroutine up to its wait on the close signal, proving that it really suspends
  // before the removal.
  io_.poll();
  EXPECT_FALSE(woke);
  stats_->remove_connection(guard.id());
  // A context that ran out of work stays stopped, and polling it would then run nothing, so it is
  // restarted before the wake-up is expected.
  io_.restart();
  io_.poll();
  EXPECT_TRUE(woke);
  EXPECT_EQ(stats_->connection_count(), 1u);
  // Unknown id: nothing happens.
  stats_->remove_connection(new_connection_id());
  EXPECT_EQ(stats_->connection_count(), 1u);
  EXPECT_FALSE(other.counters().close_signal.is_set());
}

TEST_F(StatisticsTest, HeadlessModeOnlyOnceAndOnlyOnAnEmptyTable) {
  {
    auto guard = insert();
    // The refusal must leave the mode unchanged, so the same table can still enter it once the
    // guard's scope ends.
    EXPECT_THROW(stats_->enter_headless_mode(), std::logic_error);
    EXPECT_FALSE(stats_->is_headless());
  }
  stats_->enter_headless_mode();
  EXPECT_TRUE(stats_->is_headless());
  EXPECT_THROW(stats_->enter_headless_mode(), std::logic_error);
}

TEST_F(StatisticsTest, CloseAllCountsAndSignalsEveryRecord) {
  EXPECT_EQ(stats_->close_all_connections(), 0u);
  auto a = insert();
  auto b = insert();
  auto c = insert();
  EXPECT_EQ(stats_->close_all_connections(), 3u);
  for (auto* g : {&a, &b, &c}) EXPECT_TRUE(g->counters().close_signal.is_set());
  // The three guards are still alive here, so it is the close itself that emptied the table.
  EXPECT_EQ(stats_->connection_count(), 0u);
  // A later wait completes at once.
  run([&]() -> asio::awaitable<void> { co_await a.closed(); }());
}

TEST_F(StatisticsTest, TrafficSampleGivesDeltasSinceThePreviousSample) {
  auto g = insert();
  g.add_upload(100);
  g.add_download(40);
  auto s1 = stats_->traffic_sample();
  EXPECT_EQ(s1.up_delta, 100u);
  EXPECT_EQ(s1.down_delta, 40u);
  auto s2 = stats_->traffic_sample();
  EXPECT_EQ(s2.up_delta, 0u);
  EXPECT_EQ(s2.down_delta, 0u);
  // The total is now 105 and the last sample was taken at 100, so the next delta is 5.
  g.add_upload(5);
  EXPECT_EQ(stats_->traffic_sample().up_delta, 5u);
}

TEST_F(StatisticsTest, RuleHitsCountPerRuleAndClass) {
  stats_->count_rule_hit("DOMAIN", RuleHitClass::Proxy);
  stats_->count_rule_hit("DOMAIN", RuleHitClass::Proxy);
  stats_->count_rule_hit("DOMAIN", RuleHitClass::Reject);
  EXPECT_EQ(stats_->rule_hit_count("DOMAIN", RuleHitClass::Proxy), 2u);
  EXPECT_EQ(stats_->rule_hit_count("DOMAIN", RuleHitClass::Reject), 1u);
  EXPECT_EQ(stats_->rule_hit_count("MATCH", RuleHitClass::Direct), 0u);
  // The two entries are DOMAIN with Proxy and DOMAIN with Reject; asking for the MATCH count above
  // did not create a third.
  EXPECT_EQ(stats_->rule_hits().size(), 2u);
}

}  // namespace
}  // namespace vesk::tunnel
