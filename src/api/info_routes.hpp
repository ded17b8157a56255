// The greeting, the version and the log feed of the control API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"

namespace vesk::api {

// GET /: 200 {"hello":"vesk"}.
boost::asio::awaitable<ApiResponse> get_hello(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /version: 200 {"version":"v0.22.0","orvin":true}.
boost::asio::awaitable<ApiResponse> get_version(ApiState& state, ApiRequest& request, const PathParams& params);

// GET /logs: the log entries published from now on, at "level" or above
// ("debug", "info", "warning" or "warn", "error", "silent", any case;
// default "info"; else 400 {"message":"Body invalid"}), as JSON lines
// (structured when "format" is exactly "structured"): over a WebSocket for
// an upgrade request, else as a chunked "application/json" body with one
// line per chunk.
boost::asio::awaitable<ApiResponse> get_logs(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
