// GET /connections: the tracked connections with the traffic totals and the
// process's memory, as one ConnectionsResponse document written straight
// from the statistics' table into one buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "common/metadata.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::api {

// The push period without "interval", and the bounds a given one is
// clamped to (ten years at most).
inline constexpr std::chrono::milliseconds kConnectionsIntervalDefault{1000};
inline constexpr std::chrono::milliseconds kConnectionsIntervalMin{100};
inline constexpr std::chrono::milliseconds kConnectionsIntervalMax{315'360'000'000};

// parse_connections_interval: the push period of a GET /connections
// request: the query's "interval" in milliseconds, clamped, or the default
// without it. A query the extractor cannot read is refused with its plain
// text; an "interval" that is not a positive integer with 400
// {"message": "Body invalid"}.
std::expected<std::chrono::milliseconds, ApiResponse> parse_connections_interval(const ApiRequest& request);

// append_metadata_json: the "metadata" object of a connection, keys in
// field order; absent addresses and uid are null, absent dscp and
// inboundUser are left out, "type" is the serialised name ("Http").
void append_metadata_json(std::string& out, const common::Metadata& m);

// append_connection_json: one connection object ("id", "metadata",
// "upload", "download", "start", "chains", "rule", "rulePayload").
void append_connection_json(std::string& out, const tunnel::ConnectionRecord& record);

// write_connections_response: the whole document for the given totals and
// memory, the records written while each shard of `statistics` is read
// locked, in table order.
void write_connections_response(std::string& out, const tunnel::Statistics& statistics, std::uint64_t upload_total,
                                 std::uint64_t download_total, std::uint64_t memory);

// connections_snapshot: one ConnectionsResponse of the tunnel's statistics:
// the totals read first, then one memory sample, then the table. None when
// writing failed (logged as an error).
boost::asio::awaitable<std::optional<std::string>> connections_snapshot(const ApiState& state);

// GET /connections: 200 with one snapshot ("interval" checked first, also
// without an upgrade); 500 {"message": "internal error"} when writing it
// failed. A WebSocket request is answered 101 and followed by
// connections_push_feed at the interval.
boost::asio::awaitable<ApiResponse> get_connections(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
