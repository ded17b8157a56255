// The rule-list edits that keep connections open: POST /rules replaces the
// list, POST /rules/reorder moves one rule, DELETE /rules/{index} removes
// one. Each edits a copy of the stored document under config_edit_lock and
// applies it with apply_runtime_edit; a refusal leaves everything as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "config/compact_lines.hpp"

namespace vesk::api {

// ReplaceRulesRequest: the body of POST /rules.
struct ReplaceRulesRequest {
  std::vector<std::string> rules;
};

// ReorderRulesRequest: the body of POST /rules/reorder (zero-based).
struct ReorderRulesRequest {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// move_rule takes the rule at `from` out and inserts it at `to` of the
// shortened list ([a, b, c, d] from 0 to 2 gives [b, c, a, d]). False, and
// `rules` unchanged, unless both positions are below the list's size.
bool move_rule(config::CompactLines& rules, std::uint64_t from, std::uint64_t to);

// remove_rule removes the rule at `index`; false, and `rules` unchanged,
// when there is none.
bool remove_rule(config::CompactLines& rules, std::uint64_t index);

// replace_rules (POST /rules): the list becomes the body's "rules" and the
// subscriptions forget applied rules it no longer holds. 204, or the
// refusal of apply_runtime_edit.
boost::asio::awaitable<ApiResponse> replace_rules(ApiState& state, ApiRequest& request, const PathParams& params);

// reorder_rule (POST /rules/reorder): move_rule, 400 "index out of range"
// when it refuses (no "rules" key counts as an empty list); no pruning.
boost::asio::awaitable<ApiResponse> reorder_rule(ApiState& state, ApiRequest& request, const PathParams& params);

// delete_rule (DELETE /rules/{index}): remove_rule, 400 "index out of
// range" when it refuses; then the subscriptions are pruned as above.
boost::asio::awaitable<ApiResponse> delete_rule(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
