// Connections route and register on several threads while cold reloads and
// routing updates run beside them; run under ThreadSanitizer by the test
// script.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rules/rule_parser.hpp"
#include "support/async_test.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_fakes.hpp"

namespace vesk::tunnel {
namespace {

using common::AdapterType;

// Workers stamp each record with the generation they read before routing, so a record from an
// earlier generation shows itself when the main thread lists the connections after a reload. None
// may remain, whether it was registered before the reload or tried to register during it.
TEST(TunnelStress, NoRecordOfAnOlderGenerationSurvivesAColdReload) {
  auto tunnel = Tunnel::create();
  auto proxy = test::fake_outbound("proxy-a", AdapterType::Socks5);
  auto registry = test::registry_of({proxy.proxy});
  tunnel->update_routing(registry, {}, nullptr);

  constexpr int kWorkers = 4;
  constexpr int kReloads = 200;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> registered{0};
  std::atomic<std::uint64_t> refused{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop variable changes while threads
    // start. The rest is captured by reference, which holds because the threads are joined before
    // these locals end.
    threads.emplace_back([&, w] {
      std::vector<ConnectionGuard> held;
      common::Metadata m;
      m.sourceIP = test::ip("127.0.0.1");
      m.sourcePort = static_cast<std::uint16_t>(40000 + w);
      m.host = "10.0.0.1";
      while (!stop.load(std::memory_order_relaxed)) {
        // A fresh copy each round, since pre-handling rewrites it: the IP-literal host moves into
        // the destination address and the host is cleared.
        auto md = m;
        tunnel->pre_handle_metadata(md);
        // The generation must be read before the routing. Read afterwards, a reload between the
        // two reads could pair old routing with the new generation, and registration could not
        // tell.
        const std::uint64_t gen = tunnel->tcp_generation();
        // The generation travels in the payload so the checker can see it.
        const std::string gen_text = std::to_string(gen);
        auto match = tunnel->resolve_rule_target(tunnel->current_routing(),
                                                 RuleTarget{rules::RuleType::IpCidr, "proxy-a", gen_text});
        if (auto guard = tunnel->new_connection_record(gen, md, match)) {
          registered.fetch_add(1, std::memory_order_relaxed);
          held.push_back(std::move(*guard));
          // The ninth guard pushes out the oldest, so each worker holds at most eight and reloads
          // keep meeting connections in use.
          if (held.size() > 8) held.erase(held.begin());
        } else {
          refused.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // Plain updates swap the routing beside the reloads but must not advance the generation, or the
  // exact count checked at the end would be off.
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) tunnel->update_routing(registry, {}, nullptr);
  });

  // Reloads start once connections flow, or they may all end first.
  while (registered.load() == 0) std::this_thread::yield();
  std::size_t stale = 0;
  for (int i = 0; i < kReloads; ++i) {
    tunnel->cold_reload(build_routing_state(registry, {}, nullptr), common::Mode::Rule);
    // Only this thread reloads, so the generation cannot move during the walk below. After the
    // third reload it is 3, and a record with payload "2" counts as stale.
    const std::string now = std::to_string(tunnel->tcp_generation());
    for (auto& rec : tunnel->statistics()->connections())
      if (rec->rulePayload.view() != now) ++stale;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0u);
  EXPECT_GT(registered.load(), 0u);
  EXPECT_EQ(tunnel->tcp_generation(), static_cast<std::uint64_t>(kReloads));
  // Every worker round resolves one target and then adds to exactly one of the two counters, so
  // the hits equal their sum. This also needs the hit counts to survive reloads, and the workers
  // to be joined before the counters are read.
  EXPECT_EQ(tunnel->statistics()->rule_hit_count("IP-CIDR", RuleHitClass::Proxy),
            registered.load() + refused.load());
}

// The same through compiled rules: every connection is resolved lazily for
// its address rule, on its own thread's io_context.
TEST(TunnelStress, MatchConnectionBesideColdReloadsAndUpdates) {
  constexpr int kReloads = 100;
  auto resolver = std::make_shared<test::FakeResolver>();
  // The bound is inclusive: generations run from 0 to 100, and workers may still look up g100.test
  // after the last reload.
  for (int g = 0; g <= kReloads; ++g) resolver->forward["g" + std::to_string(g) + ".test"] = "10.0.0.1";
  auto slot = std::make_shared<ResolverSlot>();
  slot->store(resolver);
  TunnelOptions options;
  options.resolver = slot;
  auto tunnel = Tunnel::create(std::move(options));
  auto proxy = test::fake_outbound("proxy-a", AdapterType::Socks5);
  auto registry = test::registry_of({proxy.proxy});
  const auto rules = [] {
    const rules::GeodataIndexes indexes;
    RuleList out;
    for (const char* line : {"DOMAIN-SUFFIX,example,DIRECT", "IP-CIDR,10.0.0.0/8,proxy-a", "MATCH,DIRECT"})
      out.push_back(*rules::parse_rule(line, indexes));
    return out;
  };
  tunnel->update_routing(registry, rules(), nullptr);

  constexpr int kWorkers = 4;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> registered{0};
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      boost::asio::io_context io;
      std::vector<ConnectionGuard> held;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint64_t gen = tunnel->tcp_generation();
        common::Metadata m;
        m.sourceIP = test::ip("127.0.0.1");
        m.sourcePort = static_cast<std::uint16_t>(40000 + w);
        m.destinationPort = 443;
        // The generation travels in the host so the checker can see it.
        m.host = common::ShortText("g" + std::to_string(gen) + ".test");
        if (tunnel->pre_handle_metadata(m)) continue;
        auto match = vesk::test::run_awaitable(io, tunnel->match_connection(m));
        // Matching also writes the looked-up address into the metadata, so both the outbound and
        // the address are checked.
        if (match.outbound != proxy.proxy || m.destinationIP != test::ip("10.0.0.1")) wrong.fetch_add(1);
        if (auto guard = tunnel->new_connection_record(gen, m, match)) {
          registered.fetch_add(1, std::memory_order_relaxed);
          held.push_back(std::move(*guard));
          if (held.size() > 8) held.erase(held.begin());
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) tunnel->update_routing(registry, rules(), nullptr);
  });

  // Reloads start once connections flow, or they may all end first.
  while (registered.load() == 0) std::this_thread::yield();
  std::size_t stale = 0;
  for (int i = 0; i < kReloads; ++i) {
    tunnel->cold_reload(build_routing_state(registry, rules(), nullptr), common::Mode::Rule);
    const std::string now = "g" + std::to_string(tunnel->tcp_generation()) + ".test";
    for (auto& rec : tunnel->statistics()->connections())
      if (rec->metadata->host.view() != now) ++stale;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(registered.load(), 0u);
}

}  // namespace
}  // namespace vesk::tunnel
