// GET /connections for 10,000 tracked connections and GET /metrics for
// 10,000 outbounds and 1,000 rule pairs, each written straight into its
// text as the handlers do, beside building an ordered_json tree of the same
// document and dumping it: the path through a JSON library.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/connections.hpp"
#include "api/metrics.hpp"
#include "common/metadata_json.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "idle_adapter.hpp"

namespace {

using vesk::tunnel::Statistics;

// The written and the tree variant of each document read the same lazily built fixtures below, so
// a change to these sizes moves both sides of a comparison together. kRulePairs counts pairs of
// rule name and hit class, not distinct rule names.
constexpr std::size_t kConnections = 10'000;
constexpr std::size_t kOutbounds = 10'000;
constexpr std::size_t kRulePairs = 1'000;

// Keeps the guard of each inserted connection next to the statistics it was inserted into, so that
// both last as long as the benchmarks read them. The guards are declared second and would
// therefore be destroyed first.
struct Table {
  std::shared_ptr<Statistics> statistics = std::make_shared<Statistics>();
  std::vector<vesk::tunnel::ConnectionGuard> guards;
};

// Filled on the first call and kept until the process ends. The table is allocated with new and
// not deleted, so no destructor walks 10,000 guards at exit.
const Table& table() {
  static const Table* t = [] {
    auto* out = new Table;
    for (std::size_t i = 0; i < kConnections; ++i) {
      vesk::common::Metadata m;
      m.type = i % 3 == 0 ? vesk::common::InboundType::Tun : vesk::common::InboundType::HTTP;
      m.sourceIP = vesk::common::IpAddr::v4({192, 168, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
      // With 10,000 connections the ports run from 40000 to 49999. The modulo only matters for
      // larger tables, where it holds the port at 59999 or less, within 16 bits.
      m.sourcePort = static_cast<std::uint16_t>(40000 + i % 20000);
      m.destinationPort = 443;
      m.host = "host-" + std::to_string(i) + ".example.test";
      auto guard = Statistics::insert_connection(out->statistics, m, "DomainSuffix", "example.test",
                                                 "node-" + std::to_string(i % 100));
      // Different factors give each connection its own pair of counters with varying digit counts:
      // connection 9999 has 69993 up and 1309869 down, connection 0 has zero for both.
      guard.add_upload(i * 7);
      guard.add_download(i * 131);
      out->guards.push_back(std::move(guard));
    }
    return out;
  }();
  return *t;
}

// Unlike the connection table this one depends on health data, which the metrics read for their
// alive and delay families.
const vesk::common::OutboundRegistry& registry() {
  static const auto r = [] {
    vesk::common::OutboundRegistry out;
    for (std::size_t i = 0; i < kOutbounds; ++i) {
      auto p = std::make_shared<vesk::common::PlainProxy>(
          std::make_unique<vesk::bench::IdleAdapter>("node-" + std::to_string(i), vesk::common::AdapterType::Vmess));
      // Only even outbounds get a sample, so half of them keep an empty history and are left out
      // of the delay family. Outbound 250 records 40 + 50 = 90.
      if (i % 2 == 0) p->health().record_delay(static_cast<std::uint16_t>(40 + i % 200));
      out.emplace(std::string(p->name()), p);
    }
    return out;
  }();
  return r;
}

// A Statistics apart from table()'s, with rule hits and no inserted connections, so the metrics
// benchmarks measure rules and outbounds rather than connection records.
const Statistics& rule_statistics() {
  static const auto* s = [] {
    auto* out = new Statistics;
    const vesk::tunnel::RuleHitClass classes[] = {vesk::tunnel::RuleHitClass::Direct,
                                                 vesk::tunnel::RuleHitClass::Reject, vesk::tunnel::RuleHitClass::Proxy};
    // Three consecutive indexes share a rule name and differ in class, so no pair repeats: i = 7
    // counts Rule2 as Reject. The last index, 999, leaves Rule333 with Direct alone.
    for (std::size_t i = 0; i < kRulePairs; ++i)
      out->count_rule_hit(vesk::common::ShortText("Rule" + std::to_string(i / 3)), classes[i % 3]);
    return out;
  }();
  return *s;
}

void BM_ConnectionsWritten(benchmark::State& state) {
  const Statistics& stats = *table().statistics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    // Room for the whole document up front, 6,400,064 bytes for 10,000 connections, to avoid
    // repeated growth. The 640 per connection is an estimate and not a limit, since the string
    // still grows when a record needs more.
    body.reserve(64 + stats.connection_count() * 640);
    // The memory figure is a fixed number, the same one the tree variant uses, so the document
    // does not change from run to run.
    vesk::api::write_connections_response(body, stats, stats.upload_total(), stats.download_total(), 123456789);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConnectionsWritten)->Unit(benchmark::kMillisecond);

// Building the tree is inside the timed loop along with the dump, because a handler would have to
// read the live records anew for each request.
void BM_ConnectionsTreeDumped(benchmark::State& state) {
  const Statistics& stats = *table().statistics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::ordered_json doc;
    doc["uploadTotal"] = stats.upload_total();
    doc["downloadTotal"] = stats.download_total();
    doc["memory"] = 123456789;
    auto list = nlohmann::ordered_json::array();
    for (const auto& record : stats.connections()) {
      nlohmann::ordered_json c;
      c["id"] = vesk::tunnel::fmt_connection_id(record->id);
      c["metadata"] = vesk::common::metadata_to_json(*record->metadata);
      c["upload"] = record->counters->upload.load();
      c["download"] = record->counters->download.load();
      c["start"] = record->start.str();
      auto chains = nlohmann::ordered_json::array();
      for (const auto& name : record->chains) chains.push_back(name.str());
      // Moved rather than copied, here and for each finished subtree; a copy would duplicate the
      // whole subtree and inflate the library's time.
      c["chains"] = std::move(chains);
      c["rule"] = record->rule.str();
      c["rulePayload"] = record->rulePayload.str();
      list.push_back(std::move(c));
    }
    doc["connections"] = std::move(list);
    // -1 asks for compact output, which leaves the indent character unused, and false keeps
    // non-ASCII text unescaped. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the default would throw.
    std::string body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ConnectionsTreeDumped)->Unit(benchmark::kMillisecond);

// Nothing is reserved here, so the time includes the growth of the body.
void BM_MetricsWritten(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    vesk::api::write_metrics(body, rule_statistics(), registry(), 123456789, vesk::common::Mode::Rule);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsWritten)->Unit(benchmark::kMillisecond);

// The same families as a tree: family -> help, type, samples of labels and
// value.
void BM_MetricsTreeDumped(benchmark::State& state) {
  std::size_t bytes = 0;
  // The samples start as an explicit array, so a family that receives none dumps as [] and not as
  // null.
  const auto family = [](const char* help, const char* type) {
    nlohmann::ordered_json f;
    f["help"] = help;
    f["type"] = type;
    f["samples"] = nlohmann::ordered_json::array();
    return f;
  };
  // Takes the labels by value so that the temporaries built at the call sites can be moved into
  // the sample.
  const auto sample = [](nlohmann::ordered_json labels, std::uint64_t value) {
    nlohmann::ordered_json s;
    s["labels"] = std::move(labels);
    s["value"] = value;
    return s;
  };
  for (auto _ : state) {
    const Statistics& stats = rule_statistics();
    nlohmann::ordered_json doc;
    auto traffic = family("Cumulative bytes transferred since process start.", "counter");
    traffic["samples"].push_back(sample({{"direction", "upload"}}, stats.upload_total()));
    traffic["samples"].push_back(sample({{"direction", "download"}}, stats.download_total()));
    doc["vesk_traffic_bytes"] = std::move(traffic);
    auto active = family("Number of currently open connections.", "gauge");
    // An explicit empty object, since a default-constructed value would dump as null instead of
    // {}.
    active["samples"].push_back(sample(nlohmann::ordered_json::object(), stats.connection_count()));
    doc["vesk_connections_active"] = std::move(active);
    auto alive = family("Proxy alive status (1=alive, 0=dead).", "gauge");
    auto delay = family("Last measured proxy round-trip delay in milliseconds.", "gauge");
    // One pass over the registry fills two families. With this registry alive gets 10,000 samples
    // and delay 5,000, because an outbound without history has no last delay to report.
    for (const auto& [name, proxy] : registry()) {
      const std::string type(vesk::common::fmt_adapter_type(proxy->adapter_type()));
      alive["samples"].push_back(sample({{"proxy_name", name}, {"adapter_type", type}}, proxy->alive() ? 1 : 0));
      if (!proxy->delay_history().empty())
        delay["samples"].push_back(sample({{"proxy_name", name}, {"adapter_type", type}}, proxy->last_delay()));
    }
    doc["vesk_proxy_alive"] = std::move(alive);
    doc["vesk_proxy_delay_ms"] = std::move(delay);
    auto rules = family("Cumulative rule matches by type and action.", "counter");
    for (const auto& hit : stats.rule_hits())
      rules["samples"].push_back(
          sample({{"rule_type", hit.rule.str()}, {"action", std::string(vesk::tunnel::fmt_rule_hit_class(hit.action))}},
                 hit.count));
    doc["vesk_rules_matched"] = std::move(rules);
    auto memory = family("Current process RSS in bytes.", "gauge");
    memory["samples"].push_back(sample(nlohmann::ordered_json::object(), 123456789));
    doc["vesk_memory_rss_bytes"] = std::move(memory);
    auto info = family("vesk runtime info.", "gauge");
    // The value is a constant 1 and the information sits in the labels. The mode label matches the
    // Mode::Rule passed to the writer.
    info["samples"].push_back(sample({{"version", "0.22.0"}, {"mode", "rule"}}, 1));
    doc["vesk_info"] = std::move(info);
    std::string body = doc.dump();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsTreeDumped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
