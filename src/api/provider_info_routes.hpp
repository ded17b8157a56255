// The read routes of proxy providers and inbound listeners: GET
// /providers/proxies, GET /providers/proxies/{name} and GET /listeners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "config/proxy_provider.hpp"

namespace vesk::api {

// format_updated_at: whole seconds since 1970 as RFC 3339 in UTC
// ("2024-05-06T07:08:09Z"); none for 0 and for times past the year 9999.
std::optional<std::string> format_updated_at(std::uint64_t seconds);

// write_provider_info appends the ProviderInfo of `provider`, keys in
// declared order: "name", "type" ("Proxy"), "vehicleType", "proxies" (a
// ProxyInfo per node of a snapshot of its list), "testUrl" and
// "expectedStatus" ("" without a health check), "updatedAt" (left out
// when format_updated_at gives none).
void write_provider_info(std::string& out, const config::ProxyProvider& provider);

// write_listener appends the listener object of `listener`, keys in byte
// order; "firewall", "udp" and "udp-timeout" for tproxy listeners only.
void write_listener(std::string& out, const config::ListenerConfig& listener);

// GET /providers/proxies: 200 {"providers": {name: ProviderInfo}}, every
// object's keys in byte order.
boost::asio::awaitable<ApiResponse> list_proxy_providers(ApiState& state, ApiRequest& request,
                                                         const PathParams& params);
// GET /providers/proxies/{name}: 200 with the ProviderInfo, or 404
// {"message":"resource not found"}.
boost::asio::awaitable<ApiResponse> get_proxy_provider(ApiState& state, ApiRequest& request,
                                                       const PathParams& params);
// GET /listeners: 200 with the start-up listeners in list order.
boost::asio::awaitable<ApiResponse> list_listeners(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
