// The proxy-group routes of the stored document: list the configured groups
// with their running state, create, change and delete one (each applied
// warm, connections kept), and switch a running group's selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "config/raw_config.hpp"
#include "config/runtime_config.hpp"

namespace vesk::api {

// CreateProxyGroupRequest: the body of POST /api/proxy-groups and of PUT
// /api/proxy-groups/{name}.
struct CreateProxyGroupRequest {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint16_t> tolerance;
};

// write_proxy_group_infos: the JSON array of ProxyGroupInfo ("name",
// "type", "proxies", "now", "url", "interval", "tolerance") for the groups
// of `document`, with "now" and the member names of the running entry of
// the same name in `routing` where it reports them.
void write_proxy_group_infos(std::string& out, const config::RawConfig& document,
                             const tunnel::RoutingState* routing);

// remove_group_rules: drops the rule lines that send traffic to `group`:
// those whose target field (rule_target_field) or whose last
// comma-separated field equals it, both trimmed.
void remove_group_rules(config::CompactLines& rules, std::string_view group);

// GET /api/proxy-groups: 200 with write_proxy_group_infos under the stored
// document's read lock.
boost::asio::awaitable<ApiResponse> get_proxy_groups(ApiState& state, ApiRequest& request, const PathParams& params);

// create_proxy_group: 200 {"message":"group created","name"}; 409 "group
// name already exists"; apply_runtime_edit's refusal as plain text.
boost::asio::awaitable<ApiResponse> create_proxy_group(ApiState& state, CreateProxyGroupRequest request,
                                                       config::RuntimeBuildServices services);
// change_proxy_group: the first group named `name` takes the body's type,
// proxies and optional fields (absent ones cleared) and keeps its name and
// other fields: 204; 404 "group not found"; a refusal as plain text.
boost::asio::awaitable<ApiResponse> change_proxy_group(ApiState& state, std::string name,
                                                       CreateProxyGroupRequest request,
                                                       config::RuntimeBuildServices services);
// delete_proxy_group: every group named `name` and its rule lines
// (remove_group_rules) go: 204; 404 "no groups", 404 "group not found"; a
// refusal as plain text.
boost::asio::awaitable<ApiResponse> delete_proxy_group(ApiState& state, std::string name,
                                                       config::RuntimeBuildServices services);

boost::asio::awaitable<ApiResponse> post_proxy_groups(ApiState& state, ApiRequest& request, const PathParams& params);
boost::asio::awaitable<ApiResponse> put_proxy_group(ApiState& state, ApiRequest& request, const PathParams& params);
boost::asio::awaitable<ApiResponse> delete_proxy_group_route(ApiState& state, ApiRequest& request,
                                                             const PathParams& params);
// PUT /api/proxy-groups/{name}/select: 204 once the running group selected
// the body's "name"; 404 (no such outbound) or 400 (not selectable, or the
// member refused), both with empty bodies.
boost::asio::awaitable<ApiResponse> select_proxy_group_member(ApiState& state, ApiRequest& request,
                                                              const PathParams& params);

}  // namespace vesk::api
