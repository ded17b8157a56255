// GET /metrics: the Prometheus text exposition (format 0.0.4) of the
// running system, written by hand from the live statistics, the routing
// snapshot's registry and one memory sample; nothing is kept between
// scrapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "common/metadata.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "tunnel/statistics.hpp"

namespace vesk::api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// The version the info family reports.
inline constexpr std::string_view kMetricsVersion = "0.22.0";

// append_label_value: `value` as the exposition's label text requires:
// backslash, double quote and line feed escaped (quotes not included).
void append_label_value(std::string& out, std::string_view value);

// write_metrics: every family in registration order (traffic, connections,
// proxy alive, proxy delay, rule matches, memory, info), then "# EOF".
// A delay sample is written only for an outbound with a delay history.
void write_metrics(std::string& out, const tunnel::Statistics& statistics, const common::OutboundRegistry& registry,
                   std::uint64_t memory, common::Mode mode);

// GET /metrics: 200 with the exposition.
boost::asio::awaitable<ApiResponse> get_metrics(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
