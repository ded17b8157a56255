// The routes that steer a group's choice by name: PUT /proxies/{name}
// chooses the member a select, fallback or url-test group uses, DELETE
// /proxies/{name} releases the pinned member of a fallback or url-test
// group. Both act on the group objects of the current routing snapshot; the
// group persists the choice itself (SelectorStore).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"

namespace vesk::api {

// UpdateProxyRequest: the body of PUT /proxies/{name}.
struct UpdateProxyRequest {
  std::string name;
};

// select_proxy (PUT /proxies/{name}): after the extractors, 404 "Resource
// not found" for a name the registry lacks, 400 "Must be a Selector" for an
// entry without a selectable view, 400 "Selector update error: {}" with the
// group's ProxyError text; on success logs "Proxy group '{}' switched to
// '{}'" (target vesk_api::routes) and answers 204. Failures log nothing.
boost::asio::awaitable<ApiResponse> select_proxy(ApiState& state, ApiRequest& request, const PathParams& params);

// unfix_proxy (DELETE /proxies/{name}): 404 "Resource not found" as above;
// 400 "Body invalid" unless the entry is an automatic group (fallback,
// url-test); else clears the pinned member (persisted) and answers 204.
boost::asio::awaitable<ApiResponse> unfix_proxy(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
