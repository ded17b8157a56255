/*
 * Builds the metrics text by appending to one string, family by family, with each family's header
 * lines ahead of its samples. A labelled sample needs its helpers called in order: open_labels,
 * label with the first flag set for the first one, then close_labels, which ends the line. The
 * handler awaits the memory sample before it reads the routing state, statistics and mode, so
 * those are as fresh as the answer, and then fills the body in one go.
 */
#include "api/metrics.hpp"

#include <utility>

#include "api/json_text.hpp"
#include "api/process_memory.hpp"
#include "common/outbound/dial_context.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

enum class Kind { Counter, Gauge };

// The help text is passed without its full stop, which is added here. Name and help are written
// unescaped, so they must hold no backslash or line feed. The TYPE line carries the bare name even
// for a counter: "# TYPE vesk_traffic_bytes counter" heads samples named vesk_traffic_bytes_total.
void family(std::string& out, std::string_view name, Kind kind, std::string_view help) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).append(".\n# TYPE ").append(name);
  out.append(kind == Kind::Counter ? " counter\n" : " gauge\n");
}

// Opens a sample line: the name ("_total" for counters) and "{".
void open_labels(std::string& out, std::string_view name, Kind kind) {
  out.append(name);
  if (kind == Kind::Counter) out.append("_total");
  out.push_back('{');
}

// Passing first suppresses the comma, so it must be set on the label right after open_labels and
// on no later one. The value is escaped; the label name is not.
void label(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out.push_back(',');
  out.append(name).append("=\"");
  append_label_value(out, value);
  out.push_back('"');
}

void close_labels(std::string& out, std::uint64_t value) {
  out.append("} ");
  append_json_uint(out, value);
  out.push_back('\n');
}

// Does for a sample without labels what open_labels and close_labels do together, with no braces:
// "vesk_connections_active 3".
void unlabelled(std::string& out, std::string_view name, Kind kind, std::uint64_t value) {
  out.append(name);
  if (kind == Kind::Counter) out.append("_total");
  out.push_back(' ');
  append_json_uint(out, value);
  out.push_back('\n');
}

void proxy_sample(std::string& out, std::string_view family_name, const std::string& proxy,
                  std::string_view adapter_type, std::uint64_t value) {
  open_labels(out, family_name, Kind::Gauge);
  label(out, "proxy_name", proxy, true);
  label(out, "adapter_type", adapter_type);
  close_labels(out, value);
}

}  // namespace

// Copies the stretches between special characters whole: for a"b it appends a, then the escaped
// quote, and the final append adds b. With nothing to escape, that last append copies the entire
// value.
void append_label_value(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value.substr(run, i - run));
    out.append(c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n");
    run = i + 1;
  }
  out.append(value.substr(run));
}

void write_metrics(std::string& out, const tunnel::Statistics& statistics, const common::OutboundRegistry& registry,
                   std::uint64_t memory, common::Mode mode) {
  constexpr std::string_view kTraffic = "vesk_traffic_bytes";
  family(out, kTraffic, Kind::Counter, "Cumulative bytes transferred since process start");
  open_labels(out, kTraffic, Kind::Counter);
  label(out, "direction", "upload", true);
  close_labels(out, statistics.upload_total());
  open_labels(out, kTraffic, Kind::Counter);
  label(out, "direction", "download", true);
  close_labels(out, statistics.download_total());

  constexpr std::string_view kConnections = "vesk_connections_active";
  family(out, kConnections, Kind::Gauge, "Number of currently open connections");
  unlabelled(out, kConnections, Kind::Gauge, statistics.connection_count());

  // Both proxy families from one pass: the delay lines wait in their own
  // buffer, since the alive family is written whole first.
  constexpr std::string_view kAlive = "vesk_proxy_alive";
  constexpr std::string_view kDelay = "vesk_proxy_delay_ms";
  family(out, kAlive, Kind::Gauge, "Proxy alive status (1=alive, 0=dead)");
  std::string delays;
  for (const auto& [name, proxy] : registry) {
    // A name registered without an outbound gets no sample in either family.
    if (!proxy) continue;
    const std::string_view type = common::fmt_adapter_type(proxy->adapter_type());
    proxy_sample(out, kAlive, name, type, proxy->alive() ? 1 : 0);
    // An outbound that was never measured has no delay to report, and a sample of 0 would read as
    // a measurement. Its alive line is still written.
    if (!proxy->delay_history().empty()) proxy_sample(delays, kDelay, name, type, proxy->last_delay());
  }
  family(out, kDelay, Kind::Gauge, "Last measured proxy round-trip delay in milliseconds");
  out.append(delays);

  constexpr std::string_view kRules = "vesk_rules_matched";
  family(out, kRules, Kind::Counter, "Cumulative rule matches by type and action");
  for (const tunnel::RuleHit& hit : statistics.rule_hits()) {
    open_labels(out, kRules, Kind::Counter);
    label(out, "rule_type", hit.rule.view(), true);
    label(out, "action", tunnel::fmt_rule_hit_class(hit.action));
    close_labels(out, hit.count);
  }

  constexpr std::string_view kMemory = "vesk_memory_rss_bytes";
  family(out, kMemory, Kind::Gauge, "Current process RSS in bytes");
  unlabelled(out, kMemory, Kind::Gauge, memory);

  constexpr std::string_view kInfo = "vesk_info";
  family(out, kInfo, Kind::Gauge, "vesk runtime info");
  open_labels(out, kInfo, Kind::Gauge);
  label(out, "version", kMetricsVersion, true);
  label(out, "mode", common::fmt_mode(mode));
  // The value is a constant 1, as the information lies in the labels.
  close_labels(out, 1);
  // This marker ends the exposition, so a new family has to be added above it.
  out.append("# EOF\n");
}

asio::awaitable<ApiResponse> get_metrics(ApiState& state, ApiRequest&, const PathParams&) {
  auto sample = sample_process_memory();
  const std::uint64_t memory = co_await std::move(sample);
  // Held in a local until the body is written, because the registry reference below points into
  // this state.
  const tunnel::RoutingStatePtr routing = state.tunnel->current_routing();
  // Static, so that the reference below can bind to it when there is no routing state or registry
  // yet. The two proxy families then consist of their header lines alone.
  static const common::OutboundRegistry kEmpty;
  const common::OutboundRegistry& registry = routing && routing->registry ? *routing->registry : kEmpty;
  ApiResponse res;
  res.content_type = std::string(kMetricsContentType);
  write_metrics(res.body, *state.tunnel->statistics(), registry, memory, state.tunnel->current_mode());
  co_return res;
}

}  // namespace vesk::api
