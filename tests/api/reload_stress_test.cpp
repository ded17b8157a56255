// Connections route and register on several threads while PUT /configs
// commits cold reloads on a multi-threaded runtime; run under
// ThreadSanitizer by the test script. A record set up under an older
// generation must never survive a commit.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/reload.hpp"
#include "common/async/runtime.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"

namespace vesk::api {
namespace {

// Each worker reads a generation, resolves a target, then registers with that generation. A commit
// can land between any two of these steps, and those gaps are what the test exercises.
TEST(ReloadStress, DialsRacingColdCommitsNeverRegisterUnderAnOldGeneration) {
  auto runtime = *common::Runtime::build({.worker_threads = 2});
  auto state = std::make_shared<ApiState>(common::log::make_log_broadcast());
  state->tunnel = tunnel::Tunnel::create();
  state->raw_config = std::make_shared<config::EditableRawConfig>(config::RawConfig{});
  state->proxy_providers = std::make_shared<config::ProxyProviderTable>();
  state->rule_providers = std::make_shared<config::RuleProviderRefreshState>();
  state->rule_provider_tasks = std::make_shared<config::ProviderRefreshTasks>();
  state->proxy_provider_tasks = std::make_shared<config::ProviderRefreshTasks>();
  state->dns_server = std::make_shared<config::DnsServerSlot>();
  state->resolver = std::make_shared<dns::DnsResolverSlot>(nullptr);
  auto services = config::default_runtime_build_services();
  services.test_mode = true;

  // Blocks the calling thread until the reload coroutine has finished, so the commit is over once
  // the status comes back.
  const auto reload = [&](const std::string& yaml) {
    PutConfigsBody body{std::nullopt, common::base64_encode(yaml)};
    return runtime->block_on(reload_config(*state, ReloadQuery{}, std::move(body), services)).status;
  };
  ASSERT_EQ(reload("rules: ['MATCH,DIRECT']\n"), 204);

  constexpr int kWorkers = 3;
  constexpr int kReloads = 40;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> registered{0};
  std::vector<std::thread> dials;
  for (int w = 0; w < kWorkers; ++w) {
    dials.emplace_back([&, w] {
      std::vector<tunnel::ConnectionGuard> held;
      common::Metadata m;
      m.host = "site.test";
      m.destinationPort = static_cast<std::uint16_t>(1000 + w);
      while (!stop.load(std::memory_order_relaxed)) {
        // Routed under the generation read first; the generation travels in
        // the payload so the checker can see it.
        const std::uint64_t generation = state->tunnel->tcp_generation();
        // The rule payload doubles as a tag: a record routed under generation 7 carries "7", which
        // the check after a commit compares as text.
        const std::string payload = std::to_string(generation);
        auto match = state->tunnel->resolve_rule_target(
            state->tunnel->current_routing(), tunnel::RuleTarget{rules::RuleType::Match, "DIRECT", payload});
        // An empty result is a normal outcome here: the generation moved on after it was read, and
        // the loop dials again with a fresh one.
        if (auto guard = state->tunnel->new_connection_record(generation, m, match)) {
          registered.fetch_add(1, std::memory_order_relaxed);
          held.push_back(std::move(*guard));
          // Caps what a worker holds: the ninth guard pushes out the oldest.
          if (held.size() > 8) held.erase(held.begin());
        }
      }
    });
  }

  while (registered.load() == 0) std::this_thread::yield();
  std::size_t stale = 0;
  for (int i = 0; i < kReloads; ++i) {
    // Even rounds send mode rule with REJECT and odd rounds mode global with DIRECT, so two
    // reloads in a row never carry the same document.
    ASSERT_EQ(reload(i % 2 ? "mode: global\nrules: ['MATCH,DIRECT']\n" : "mode: rule\nrules: ['MATCH,REJECT']\n"),
              204);
    // Only this thread commits, so the generation cannot move while the records are compared, even
    // though the workers go on registering.
    const std::string now = std::to_string(state->tunnel->tcp_generation());
    for (const auto& record : state->tunnel->statistics()->connections())
      if (record->rulePayload.view() != now) ++stale;
  }
  // The workers leave their loops only on this flag, so it has to be set before the joins.
  stop = true;
  for (auto& t : dials) t.join();
  EXPECT_EQ(stale, 0u);
  EXPECT_GT(registered.load(), 0u);
  // The reload before the threads started counts as one commit, so 40 rounds end at generation 41.
  EXPECT_EQ(state->tunnel->tcp_generation(), static_cast<std::uint64_t>(kReloads + 1));
  runtime->shutdown();
}

}  // namespace
}  // namespace vesk::api
