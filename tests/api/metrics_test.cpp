// The exposition text byte for byte: family order, HELP and TYPE lines,
// "_total" on counters, label order and escapes, the delay sample only for
// probed outbounds, and the route's content type and live mode.
#include "api/metrics.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "common/log/broadcast.hpp"
#include "proxy/builtin/builtins.hpp"
#include "support/api_requests.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

// Looks through the list of builtins by exact name and gives a null pointer when none matches, so
// callers must pass a name that exists.
common::OutboundProxyPtr builtin(std::string_view name) {
  for (auto& b : proxy::make_builtin_outbounds(proxy::DirectOptions{}))
    if (b->name() == name) return b;
  return nullptr;
}

// Memory size and mode are passed in and the counters start at zero, so the whole text can be
// compared exactly.
TEST(Metrics, FreshProcessLayout) {
  tunnel::Statistics statistics;
  common::OutboundRegistry registry;
  registry.emplace("DIRECT", builtin("DIRECT"));  // never probed: no delay sample
  std::string out;
  write_metrics(out, statistics, registry, 4096, common::Mode::Rule);
  // A family without samples still gets its HELP and TYPE lines, as the delay and rule families
  // show here. Those lines name a counter without _total; only its samples carry the suffix. The
  // version is part of the text, so this must change along with the program's.
  EXPECT_EQ(out,
            "# HELP vesk_traffic_bytes Cumulative bytes transferred since process start.\n"
            "# TYPE vesk_traffic_bytes counter\n"
            "vesk_traffic_bytes_total{direction=\"upload\"} 0\n"
            "vesk_traffic_bytes_total{direction=\"download\"} 0\n"
            "# HELP vesk_connections_active Number of currently open connections.\n"
            "# TYPE vesk_connections_active gauge\n"
            "vesk_connections_active 0\n"
            "# HELP vesk_proxy_alive Proxy alive status (1=alive, 0=dead).\n"
            "# TYPE vesk_proxy_alive gauge\n"
            "vesk_proxy_alive{proxy_name=\"DIRECT\",adapter_type=\"Direct\"} 1\n"
            "# HELP vesk_proxy_delay_ms Last measured proxy round-trip delay in milliseconds.\n"
            "# TYPE vesk_proxy_delay_ms gauge\n"
            "# HELP vesk_rules_matched Cumulative rule matches by type and action.\n"
            "# TYPE vesk_rules_matched counter\n"
            "# HELP vesk_memory_rss_bytes Current process RSS in bytes.\n"
            "# TYPE vesk_memory_rss_bytes gauge\n"
            "vesk_memory_rss_bytes 4096\n"
            "# HELP vesk_info vesk runtime info.\n"
            "# TYPE vesk_info gauge\n"
            "vesk_info{version=\"0.22.0\",mode=\"rule\"} 1\n"
            "# EOF\n");
}

TEST(Metrics, CountersDelaysAndEscapes) {
  auto statistics = std::make_shared<tunnel::Statistics>();
  statistics->add_upload(1024);
  // The largest 64-bit unsigned value, reached from zero in one step without wrapping. It must be
  // printed in full, neither as a negative number nor rounded as a floating-point one would be.
  statistics->add_download(18'446'744'073'709'551'615ull);
  statistics->count_rule_hit(common::ShortText("DomainSuffix"), tunnel::RuleHitClass::Proxy);
  // The second hit has the same type and class, so both must add up to one sample with the value
  // 2.
  statistics->count_rule_hit(common::ShortText("DomainSuffix"), tunnel::RuleHitClass::Proxy);
  // Kept in a named variable until the text is written: the active gauge is expected to show 1
  // while the guard exists.
  auto guard = tunnel::Statistics::insert_connection(statistics, common::Metadata{}, "Final", "", "DIRECT");

  auto probed = builtin("REJECT");
  // A recorded 0 is not the same as no record: it yields a sample of 0, whereas the unprobed
  // outbound in the test above yields none.
  probed->health().record_delay(0);  // a failed probe still makes a sample
  probed->health().set_alive(false);
  common::OutboundRegistry registry;
  registry.emplace("we\"ird\\name\nx", probed);

  std::string out;
  write_metrics(out, *statistics, registry, 1, common::Mode::Global);
  // Fragments looked up one by one, so their order is not checked here. Those that begin with a
  // TYPE line also prove that the sample follows it directly.
  const std::vector<std::string> lines{
      "vesk_traffic_bytes_total{direction=\"upload\"} 1024\n",
      "vesk_traffic_bytes_total{direction=\"download\"} 18446744073709551615\n",
      "vesk_connections_active 1\n",
      "vesk_proxy_alive{proxy_name=\"we\\\"ird\\\\name\\nx\",adapter_type=\"Reject\"} 0\n",
      "# TYPE vesk_proxy_delay_ms gauge\n"
      "vesk_proxy_delay_ms{proxy_name=\"we\\\"ird\\\\name\\nx\",adapter_type=\"Reject\"} 0\n",
      "# TYPE vesk_rules_matched counter\n"
      "vesk_rules_matched_total{rule_type=\"DomainSuffix\",action=\"PROXY\"} 2\n",
      "vesk_info{version=\"0.22.0\",mode=\"global\"} 1\n# EOF\n",
  };
  for (const auto& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
}

TEST(Metrics, RouteAnswersTheLiveMode) {
  auto state = std::make_shared<ApiState>(common::log::make_log_broadcast());
  state->tunnel = tunnel::Tunnel::create();
  auto registry = std::make_shared<common::OutboundRegistry>();
  registry->emplace("DIRECT", builtin("DIRECT"));
  state->tunnel->update_routing(registry, {}, nullptr);
  // Built once, before a mode is set. Each pass of the loop below changes the mode on the tunnel
  // alone, so the route must read it anew for each request.
  auto router = build_router(state);
  boost::asio::io_context io;
  for (const auto& [mode, text] : {std::pair{common::Mode::Rule, "rule"}, std::pair{common::Mode::Direct, "direct"}}) {
    state->tunnel->set_mode(mode);
    ApiRequest request = test::loopback_api_request("GET", "/metrics");
    const ApiResponse res = test::run_awaitable(io, router->dispatch(std::move(request)));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // Matches through the end marker, so the mode has to be in the last sample of the text.
    EXPECT_NE(res.body.find(std::string("mode=\"") + text + "\"} 1\n# EOF\n"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("vesk_proxy_alive{proxy_name=\"DIRECT\",adapter_type=\"Direct\"} 1\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::api
