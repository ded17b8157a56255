// The geodata updater's cycles (download, rule rebuild on the blocking
// pool, DNS republish, rule swap) run back to back beside connections
// routing on other threads and edits of the configuration; run under
// ThreadSanitizer by the test script.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/geodata_fakes.hpp"
#include "app/geodata_fetch.hpp"
#include "config/raw_config_reader.hpp"
#include "rules/rule_parser.hpp"
#include "support/async_test.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
using Clock = GeodataServices::Clock;

// What the updater's fakes share with the test's threads.
struct UpdaterStressState {
  std::atomic<int> rebuilds{0};
  std::atomic<int> reconciles{0};
  std::atomic<Clock::rep> now{0};
};

tunnel::RuleList geodata_stress_rules(int variant) {
  // Both forms send x.test to proxy-a; only the rule that does it differs.
  const rules::GeodataIndexes indexes;
  tunnel::RuleList out;
  for (const char* line : {variant % 2 ? "DOMAIN-SUFFIX,test,proxy-a" : "DOMAIN,x.test,proxy-a", "MATCH,DIRECT"})
    out.push_back(*rules::parse_rule(line, indexes));
  return out;
}

asio::awaitable<std::expected<void, std::string>> geodata_stress_download() { co_return std::expected<void, std::string>{}; }

// Every tick comes at once: cycles run back to back.
asio::awaitable<void> geodata_stress_sleep() { co_return; }

asio::awaitable<config::ConfigResult<config::DnsConfig>> geodata_stress_dns() { co_return config::DnsConfig{}; }

asio::awaitable<void> geodata_stress_reconcile(UpdaterStressState* st) {
  ++st->reconciles;
  co_return;
}

GeodataServices geodata_stress_services(UpdaterStressState* st) {
  GeodataServices s;
  s.download = [](std::string, std::filesystem::path, common::OutboundProxyPtr) { return geodata_stress_download(); };
  s.rebuild_rules = [st](const config::RawConfig&,
                         config::ParserContextInputs) -> std::expected<config::ParserContext, std::string> {
    config::ParserContext built;
    built.rules = geodata_stress_rules(++st->rebuilds);
    return built;
  };
  s.build = test::geodata_build_services([](const config::DnsBuildInput&) { return geodata_stress_dns(); });
  s.reconcile_dns = [st](api::DnsHandles, api::NewResolver) { return geodata_stress_reconcile(st); };
  s.now = [st] { return Clock::time_point(Clock::duration(st->now.load())); };
  s.sleep_until = [st](Clock::time_point when) {
    st->now.store(when.time_since_epoch().count());
    return geodata_stress_sleep();
  };
  return s;
}

TEST(GeodataUpdaterStress, RuleSwapsBesideRoutingConnectionsAndEdits) {
  constexpr int kRebuilds = 150;
  auto proxy = tunnel::test::fake_outbound("proxy-a", common::AdapterType::Socks5);
  const auto registry = tunnel::test::registry_of({proxy.proxy});
  auto tunnel = tunnel::Tunnel::create();
  tunnel->update_routing(registry, geodata_stress_rules(0), nullptr);
  const std::weak_ptr<tunnel::Tunnel> weak = tunnel;

  const char* const documents[] = {"proxies: [{name: proxy-a, type: direct}]\nrules: ['MATCH,DIRECT']\n",
                                   "proxies: []\nrules: ['DOMAIN,x.test,DIRECT', 'MATCH,DIRECT']\n"};
  auto raw = config::parse_raw_config(documents[0]);
  ASSERT_TRUE(raw.has_value());
  config::RunRecords records = test::geodata_run_records(*raw, tunnel);
  config::GeoDataConfig geodata;
  geodata.auto_update_interval_hours = 1;
  geodata.asn_url = "http://127.0.0.1:1/asn";
  geodata.geosite_url = "http://127.0.0.1:1/geosite";
  test::TempDir home{"vesk-geostress"};
  geodata.asn_path = home.path() / "GeoLite2-ASN.mmdb";
  geodata.geosite_path = home.path() / "geosite.dat";

  UpdaterStressState st;
  std::thread updater([&, in = GeodataTaskInputs{records, geodata, home.path()}]() mutable {
    asio::io_context io;
    asio::co_spawn(io, geodata_auto_update(std::move(in), geodata_stress_services(&st)), asio::detached);
    io.run();
  });
  records.tunnel.reset();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> routed{0};
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      asio::io_context io;
      std::vector<tunnel::RuleMatch> held;  // snapshots outliving swaps
      while (!stop.load(std::memory_order_relaxed)) {
        common::Metadata m;
        m.sourceIP = tunnel::test::ip("127.0.0.1");
        m.sourcePort = static_cast<std::uint16_t>(40000 + w);
        m.destinationPort = 443;
        m.host = common::ShortText("x.test");
        auto match = test::run_awaitable(io, tunnel->match_connection(m));
        if (match.outbound != proxy.proxy) wrong.fetch_add(1);
        routed.fetch_add(1, std::memory_order_relaxed);
        held.push_back(std::move(match));
        if (held.size() > 8) held.erase(held.begin());
      }
    });
  }
  // Control-API edits: the whole document replaced under its write lock.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      auto next = config::parse_raw_config(documents[i % 2]);
      std::unique_lock lock(records.editable->mutex);
      records.editable->raw = std::move(*next);
    }
  });

  while (st.rebuilds.load() < kRebuilds) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(routed.load(), 0u);
  // The swaps kept the outbounds.
  EXPECT_EQ(tunnel->current_routing()->registry, registry);

  tunnel.reset();
  updater.join();  // ends once a cycle finds the tunnel gone
  EXPECT_TRUE(weak.expired());
  EXPECT_GE(st.reconciles.load(), kRebuilds - 1);
}

}  // namespace
}  // namespace vesk::app
