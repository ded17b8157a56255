// The read routes of single proxies and groups: their ProxyInfo, and the
// delay tests that run URL probes through them and record each outcome in
// the outbound's health state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/extract.hpp"
#include "api/router.hpp"
#include "common/outbound/outbound.hpp"

namespace vesk::api {

// A group delay test runs at most this many member probes at once (each
// also holding one of the process-wide probe permits).
inline constexpr std::size_t kGroupDelayConcurrency = 16;

// DelayQuery: the query of the delay routes, as text.
struct DelayQuery {
  std::optional<std::string> url;
  std::optional<std::string> timeout;
  std::optional<std::string> expected;
};

// DelayParams: a checked DelayQuery. `url` is the text as received.
struct DelayParams {
  std::string url;
  std::chrono::milliseconds timeout{0};
  std::optional<std::string> expected;
};

// read_delay_query: the request's query "url", "timeout" and "expected".
std::expected<DelayQuery, Rejection> read_delay_query(const ApiRequest& request);

// parse_delay_params: "url" present, not blank, and a test URL the probe can
// use; "timeout" a decimal number of 1 to 65535 milliseconds after trimming,
// with an optional "+"; "expected" an expected-status list when given.
// Anything else is 400 {"message":"Body invalid"}: nothing is probed then.
std::expected<DelayParams, ApiResponse> parse_delay_params(const DelayQuery& query);

// group_delay_answer: the group delay test of `group`'s members (`members`,
// in member order) once the parameters are checked: unpins a url-test or
// fallback group, probes the members kGroupDelayConcurrency at a time under
// one deadline of the time limit, and answers 504 "Timeout" when the
// deadline passes or any probe timed out, else 200 with {member: delay}
// (0 for a failed probe; keys in byte order, a repeated name keeps the last
// to finish).
boost::asio::awaitable<ApiResponse> group_delay_answer(common::OutboundProxyPtr group,
                                                       std::vector<common::OutboundProxyPtr> members,
                                                       DelayParams params);

// single_delay_answer: one URL test of `proxy` with checked parameters,
// recorded in its health state: 200 {"delay"}, 504 "Timeout", or 503 "An
// error occurred in the delay test".
boost::asio::awaitable<ApiResponse> single_delay_answer(common::OutboundProxyPtr proxy, DelayParams params);

// GET /proxies/{name}: 200 with the ProxyInfo, or 404 with an empty body.
boost::asio::awaitable<ApiResponse> get_proxy(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /group/{name}: 200 with the group's ProxyInfo, or 404 "Resource not
// found" for a name that is absent or not a group.
boost::asio::awaitable<ApiResponse> get_group_by_name(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /proxies/{name}/delay: the parameters first (400), then the name (404
// "resource not found"); one probe: 200 {"delay"}, 504 "Timeout", or 503
// "An error occurred in the delay test".
boost::asio::awaitable<ApiResponse> get_proxy_delay(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /group/{name}/delay: the name first (404 "resource not found" when
// absent or not a group), then the parameters (400), then
// group_delay_answer.
boost::asio::awaitable<ApiResponse> get_group_delay(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
