// The provider routes: rule providers shown and refreshed now, proxy
// providers reloaded now and URL-tested node by node, and one node of a
// proxy provider shown or tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "config/provider_refresh.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/rule_provider.hpp"

namespace vesk::api {

// A provider health check runs at most this many node tests at once (each
// also holding one of the process-wide probe permits).
inline constexpr std::size_t kProviderHealthCheckConcurrency = 10;

// write_rule_provider_info appends the RuleProviderInfo of `provider`,
// fields in order: "name", "type" ("Rule"), "behavior", "format" (`format`
// as configured, else "yaml"), "ruleCount", "updatedAt" (RFC 3339 UTC to
// the second; empty for 0 and from the year 10000 on), "vehicleType"
// ("HTTP", "File" or "Inline").
void write_rule_provider_info(std::string& out, const config::RuleProvider& provider,
                              std::optional<std::string_view> format);

// GET /providers/rules: 200 {"providers": {name: RuleProviderInfo}}.
boost::asio::awaitable<ApiResponse> get_rule_providers(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /providers/rules/{name}: 200 RuleProviderInfo, or 404 with an empty
// body.
boost::asio::awaitable<ApiResponse> get_rule_provider(ApiState& state, ApiRequest& request, const PathParams& params);
// PUT /providers/rules/{name}: refresh_rule_provider_now.
boost::asio::awaitable<ApiResponse> put_rule_provider(ApiState& state, ApiRequest& request, const PathParams& params);
// PUT /providers/proxies/{name}: refresh_proxy_provider_now.
boost::asio::awaitable<ApiResponse> put_proxy_provider(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /providers/proxies/{name}/healthcheck: 404 "resource not found"; 204
// at once without an enabled health check; else every node of a snapshot
// URL-tested (kProviderHealthCheckConcurrency at a time, no overall
// deadline), then 204.
boost::asio::awaitable<ApiResponse> get_proxy_provider_healthcheck(ApiState& state, ApiRequest& request,
                                                                   const PathParams& params);
// GET /providers/proxies/{provider_name}/{proxy_name}: the first node of
// that name: 200 ProxyInfo, or 404 "Resource not found".
boost::asio::awaitable<ApiResponse> get_provider_proxy(ApiState& state, ApiRequest& request,
                                                       const PathParams& params);
// GET /providers/proxies/{provider_name}/{proxy_name}/healthcheck: the
// delay parameters first (400 "Body invalid", nothing recorded), then the
// lookup (404 "Resource not found"), then one URL test as GET
// /proxies/{name}/delay.
boost::asio::awaitable<ApiResponse> get_provider_proxy_healthcheck(ApiState& state, ApiRequest& request,
                                                                   const PathParams& params);

// refresh_rule_provider_now: 404 (empty) for an unknown name; 204 at once
// for an inline provider; else `fetch`, then the generation, the parse and
// the install of the periodic refresh: 204, also when a newer result is
// installed already; a failure warns "rule-provider refresh failed: {}"
// and answers 503 with an empty body.
boost::asio::awaitable<ApiResponse> refresh_rule_provider_now(ApiState& state, std::string name,
                                                              config::RuleRefreshFetch fetch);
// refresh_proxy_provider_now: 404 "resource not found"; the reload under
// the provider's load lock: 204, or 503 with the failure's text.
boost::asio::awaitable<ApiResponse> refresh_proxy_provider_now(ApiState& state, std::string name,
                                                               config::ProviderLoadEnv env);

}  // namespace vesk::api
