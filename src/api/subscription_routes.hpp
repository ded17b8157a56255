// The subscription routes: list the configuration's subscriptions, add one
// (download, merge, apply, write back), refresh one now and delete one. The
// download runs before config_edit_lock is taken; the locked section
// (copy, change, apply_runtime_edit, write back) runs through
// run_config_edit. Failures answer as plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "api/subscription_update.hpp"

namespace vesk::api {

// AddSubscriptionRequest: the body of POST /api/subscriptions.
struct AddSubscriptionRequest {
  std::string name;
  std::string url;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> proxy;
};

// GET /api/subscriptions: 200 with one object per entry, in configuration
// order ("name", "url", "interval", "last_updated", "proxy", "proxy_count",
// "group_count", "rule_count"; absent values as null).
boost::asio::awaitable<ApiResponse> get_subscriptions(ApiState& state, ApiRequest& request, const PathParams& params);
// POST /api/subscriptions.
boost::asio::awaitable<ApiResponse> post_subscription(ApiState& state, ApiRequest& request, const PathParams& params);
// DELETE /api/subscriptions/{name}.
boost::asio::awaitable<ApiResponse> delete_subscription_route(ApiState& state, ApiRequest& request,
                                                              const PathParams& params);
// POST /api/subscriptions/{name}/refresh.
boost::asio::awaitable<ApiResponse> refresh_subscription_route(ApiState& state, ApiRequest& request,
                                                               const PathParams& params);

// The handlers' work over given services:
//   add: 200 change response "subscription added"; 400 the resolver's text,
//     "fetch failed: {}", "{} (strict mode)", "subscription name must not be
//     empty"; 409 "subscription name already exists"; the refusal of
//     apply_runtime_edit; 500 the writer's message (the change is live).
//   refresh: 200 "subscription refreshed"; 404 "subscription not found";
//     409 "subscription changed while refresh was in flight"; the rest as add.
//   remove: 204; 404 "subscription not found"; the refusal; 500.
boost::asio::awaitable<ApiResponse> add_subscription(ApiState& state, AddSubscriptionRequest request,
                                                     SubscriptionServices services);
boost::asio::awaitable<ApiResponse> refresh_subscription(ApiState& state, std::string name,
                                                         SubscriptionServices services);
boost::asio::awaitable<ApiResponse> remove_subscription(ApiState& state, std::string name,
                                                        SubscriptionServices services);

}  // namespace vesk::api
