// The rule routes: the running rule list, and the replacement of one line of
// the stored "rules" list applied warm.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "config/runtime_config.hpp"
#include "tunnel/routing_state.hpp"

namespace vesk::api {

// UpdateRuleRequest: the body of PUT /rules.
struct UpdateRuleRequest {
  std::uint64_t index = 0;
  std::string rule;
};

// write_rules_response: {"rules": [RuleInfo...]} for the rules of `routing`
// in matching order; each RuleInfo is {"index", "type", "payload", "proxy",
// "size": -1}.
void write_rules_response(std::string& out, const tunnel::RoutingState* routing);

// GET /rules: 200 with the rules of the current routing snapshot; no lock.
boost::asio::awaitable<ApiResponse> get_rules(ApiState& state, ApiRequest& request, const PathParams& params);

// replace_rule: entry `index` of the stored "rules" list (none counts as
// empty) becomes `rule` unchanged, applied warm: 204; 400 "index out of
// range", or apply_runtime_edit's refusal, as plain text.
boost::asio::awaitable<ApiResponse> replace_rule(ApiState& state, UpdateRuleRequest request,
                                                 config::RuntimeBuildServices services);
// PUT /rules: the body, then replace_rule.
boost::asio::awaitable<ApiResponse> put_rules(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
