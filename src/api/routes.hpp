// The control API's route table and the handlers of this module. Every
// route is one row of build_router; a handler reads the shared ApiState.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"

namespace vesk::api {

// StateHandler: a handler with the state it reads; `state` outlives the call.
using StateHandler = boost::asio::awaitable<ApiResponse> (*)(ApiState& state, ApiRequest& request,
                                                            const PathParams& params);

// add_route: the one way a row enters the table: `handler` for `method` on
// `pattern`, bound to `state`.
void add_route(Router& router, const ApiStatePtr& state, std::string_view pattern, std::string_view method,
               StateHandler handler);

// build_router: every route of the control API, in registration order,
// behind the secret check; then the web page under "/ui", open to all;
// around everything the CORS layer when a secret is set, else the
// loopback-only guard. A path without a route answers 404, empty.
std::shared_ptr<const Router> build_router(ApiStatePtr state);

// GET /proxies: 200 with {"proxies": {...}} for every entry of the current
// routing snapshot's registry.
boost::asio::awaitable<ApiResponse> get_proxies(ApiState& state, ApiRequest& request, const PathParams& params);
// GET /group: the same for the entries with a member list.
boost::asio::awaitable<ApiResponse> get_group(ApiState& state, ApiRequest& request, const PathParams& params);
// POST /cache/dns/flush: empties the current resolver's cache; 204, nothing
// logged.
boost::asio::awaitable<ApiResponse> flush_dns_cache(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
