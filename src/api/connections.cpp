/*
 * Turns the statistics' connection table into JSON, for a single GET /connections answer or for
 * each tick of a WebSocket feed. The request's interval is settled first. After that both routes
 * go through connections_snapshot, which reads the totals, awaits a memory sample and then lets
 * the writers fill one string: the document writer visits the table and calls the record writer,
 * which calls the metadata writer. The writers only append to the caller's buffer and keep no
 * state of their own, so the order of the calls is the order of the keys.
 */
#include "api/connections.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/api_error.hpp"
#include "api/connection_routes.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "api/process_memory.hpp"
#include "common/log.hpp"
#include "common/parse_int.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vesk_api::routes";
constexpr std::string_view kInternalError = "internal error";

struct IntervalQuery {
  std::optional<std::string> interval;
};

// ",\"key\":" (the first key of an object is written by hand).
void key(std::string& out, std::string_view name) {
  // The comma is written unconditionally, so the object must already hold its first member. `name`
  // goes in unescaped, which is fine for the plain literals passed here but not for text from a
  // request.
  out.append(",\"").append(name).append("\":");
}

void append_ip_or_null(std::string& out, const std::optional<common::IpAddr>& ip) {
  if (ip)
    append_json_string(out, ip->to_string());
  else
    out.append("null");
}

// Takes any range whose elements convert to std::string_view. An empty one gives [], never null.
void append_text_list(std::string& out, const auto& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& text : list) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, std::string_view(text));
  }
  out.push_back(']');
}

}  // namespace

std::expected<std::chrono::milliseconds, ApiResponse> parse_connections_interval(const ApiRequest& request) {
  auto q = query<IntervalQuery>(request, field("interval", &IntervalQuery::interval));
  if (!q) return std::unexpected(rejection_response(q.error()));
  // An absent interval takes the default, but one that is present and unreadable does not fall
  // back to it: it is refused below.
  if (!q->interval) return kConnectionsIntervalDefault;
  const auto ms = common::parse_int<std::uint64_t>(*q->interval);
  // Zero is refused here rather than raised to the minimum, while 1 passes and becomes 100 ms
  // below.
  if (!ms || *ms == 0) return std::unexpected(api_error_response(400, kBodyInvalid));
  // Clamped while still unsigned: a value above the signed range, such as 18446744073709551615,
  // would turn negative if cast first. Here it becomes 315360000000, which the cast on the next
  // line holds.
  const auto clamped = std::clamp<std::uint64_t>(*ms, kConnectionsIntervalMin.count(), kConnectionsIntervalMax.count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(clamped));
}

// Clients see two kinds of absence, and a new field has to pick one: the addresses and uid keep
// their key with null, whereas dscp and inboundUser drop the key altogether.
void append_metadata_json(std::string& out, const common::Metadata& m) {
  out.append("{\"network\":");
  append_json_string(out, common::fmt_network(m.network));
  key(out, "type");
  append_json_string(out, common::serialised_inbound_type(m.type));
  key(out, "sourceIP");
  append_ip_or_null(out, m.sourceIP);
  key(out, "destinationIP");
  append_ip_or_null(out, m.destinationIP);
  key(out, "sourcePort");
  append_json_uint(out, m.sourcePort);
  key(out, "destinationPort");
  append_json_uint(out, m.destinationPort);
  key(out, "host");
  append_json_string(out, m.host.view());
  key(out, "dnsMode");
  append_json_string(out, common::fmt_dns_mode(m.dnsMode));
  key(out, "process");
  append_json_string(out, m.process.view());
  key(out, "processPath");
  append_json_string(out, m.processPath.view());
  key(out, "uid");
  if (m.uid)
    append_json_uint(out, *m.uid);
  else
    out.append("null");
  if (m.dscp) {
    key(out, "dscp");
    append_json_uint(out, *m.dscp);
  }
  key(out, "sourceGeoIP");
  append_text_list(out, m.sourceGeoIP);
  key(out, "destinationGeoIP");
  append_text_list(out, m.destinationGeoIP);
  key(out, "sniffHost");
  append_json_string(out, m.sniffHost.view());
  key(out, "inboundName");
  append_json_string(out, m.inboundName.view());
  key(out, "inboundPort");
  append_json_uint(out, m.inboundPort);
  // Tests presence, not content: a user name that is set but empty is still written, as "".
  if (m.inboundUser) {
    key(out, "inboundUser");
    append_json_string(out, m.inboundUser->view());
  }
  key(out, "specialProxy");
  append_json_string(out, m.specialProxy.view());
  out.push_back('}');
}

// Reads the record through its pointers, either of which may be null. A record without metadata
// gets the object of a default Metadata, so "metadata" is an object in every row.
void append_connection_json(std::string& out, const tunnel::ConnectionRecord& record) {
  out.append("{\"id\":");
  append_json_string(out, tunnel::fmt_connection_id(record.id));
  key(out, "metadata");
  if (record.metadata)
    append_metadata_json(out, *record.metadata);
  else
    append_metadata_json(out, common::Metadata{});
  // A record always has counters once registered; a bare one counts 0.
  const auto load = [](const std::atomic<std::uint64_t>& n) { return n.load(std::memory_order_relaxed); };
  key(out, "upload");
  // The two counters are loaded separately and relaxed, so traffic may be counted between the
  // loads; the pair is a display value, not a consistent cut.
  append_json_uint(out, record.counters ? load(record.counters->upload) : 0);
  key(out, "download");
  append_json_uint(out, record.counters ? load(record.counters->download) : 0);
  key(out, "start");
  append_json_string(out, record.start.view());
  key(out, "chains");
  append_text_list(out, record.chains);
  key(out, "rule");
  append_json_string(out, record.rule.view());
  key(out, "rulePayload");
  append_json_string(out, record.rulePayload.view());
  out.push_back('}');
}

// Appends to `out` without clearing it. The totals come from the caller and are not summed from
// the records, so they need not match the rows listed.
void write_connections_response(std::string& out, const tunnel::Statistics& statistics, std::uint64_t upload_total,
                                std::uint64_t download_total, std::uint64_t memory) {
  out.append("{\"uploadTotal\":");
  append_json_uint(out, upload_total);
  key(out, "downloadTotal");
  append_json_uint(out, download_total);
  key(out, "memory");
  append_json_uint(out, memory);
  key(out, "connections");
  out.push_back('[');
  bool first = true;
  // The callback runs with a shard's read lock held, so it should only format text, without
  // waiting or changing the table. `first` lives outside it because one comma sequence spans all
  // shards.
  statistics.visit_connections([&](const tunnel::ConnectionRecord& record) {
    if (!first) out.push_back(',');
    first = false;
    append_connection_json(out, record);
  });
  out.append("]}");
}

// Needs a tunnel in `state`, as it is dereferenced at once. Traffic that passes while the memory
// sample is awaited can show in the rows but not in the totals, which were read before.
asio::awaitable<std::optional<std::string>> connections_snapshot(const ApiState& state) {
  const tunnel::Statistics& statistics = *state.tunnel->statistics();
  const std::uint64_t upload = statistics.upload_total();
  const std::uint64_t download = statistics.download_total();
  auto sample = sample_process_memory();
  const std::uint64_t memory = co_await std::move(sample);
  // Covers only the building of the text, with no suspension inside, so the shard locks taken by
  // the visit are never held across a co_await. An exception from the memory sample is not caught
  // here.
  try {
    std::string out;
    // About what one record takes, so that the buffer seldom grows.
    out.reserve(64 + statistics.connection_count() * 640);
    // The count used for the reservation may be stale by now. With 10 connections 6464 bytes are
    // reserved; if more have joined, the string simply grows.
    write_connections_response(out, statistics, upload, download, memory);
    co_return out;
  } catch (const std::exception& e) {
    VESK_ERROR(kTarget, "connections snapshot failed: {}", e.what());
    co_return std::nullopt;
  }
}

asio::awaitable<ApiResponse> get_connections(ApiState& state, ApiRequest& request, const PathParams&) {
  // Comes before the upgrade test so that a bad interval is still answered as plain HTTP, with no
  // feed started.
  auto interval = parse_connections_interval(request);
  if (!interval) co_return std::move(interval.error());
  if (is_websocket_request(request)) {
    // 101, then the feed runs on the upgraded connection.
    ApiResponse upgrade;
    // The handler runs after this coroutine has returned, so the period is copied into it; a
    // reference to `interval` would dangle. `state` is captured by reference and must outlive the
    // feed.
    upgrade.websocket = [&state, period = *interval](WebSocketChannel& channel) {
      return connections_push_feed(channel, state, period);
    };
    co_return upgrade;
  }
  auto snapshot = connections_snapshot(state);
  std::optional<std::string> body = co_await std::move(snapshot);
  if (!body) co_return api_error_response(500, kInternalError);
  co_return json_response(std::move(*body));
}

}  // namespace vesk::api
