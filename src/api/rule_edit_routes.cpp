/*
 * Turns three kinds of request on the rule list into a small function each and sends them down one
 * shared path. A handler checks the body or path first, run_rule_edit passes the work to the
 * change task, and locked_rule_edit copies, edits and applies. Positions are checked inside the
 * edit, since the size that counts is that of the list copied there.
 */
#include "api/rule_edit_routes.hpp"

#include <functional>
#include <iterator>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/extract.hpp"
#include "api/runtime_edit.hpp"
#include "config/subscription_merge.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// RuleListEdit: changes the copy's rule list; false refuses the edit with
// "index out of range" before anything is applied.
using RuleListEdit = std::function<bool(config::CompactLines& rules)>;

// The locked section, in the change task: copy, edit, apply.
asio::awaitable<ApiResponse> locked_rule_edit(ApiStatePtr shared, RuleListEdit edit, bool prune) {
  config::RawConfig copy;
  {
    // The read lock ends with this block, so it is not held while the coroutine waits for the
    // rebuild.
    std::shared_lock lock(shared->raw_config->mutex);
    copy = shared->raw_config->raw;
  }
  // A missing list is edited as an empty one: a move or removal is then refused, while a
  // replacement creates the list.
  config::CompactLines rules = std::move(copy.rules).value_or(config::CompactLines{});
  if (!edit(rules)) co_return api_error_response(400, kIndexOutOfRange);
  copy.rules = std::move(rules);
  // Must follow the assignment above, as pruning sees only `copy`. A reorder skips it because it
  // drops no rule.
  if (prune) config::prune_subscription_applied(copy);
  auto op = apply_runtime_edit(std::move(copy), *shared);
  auto applied = co_await std::move(op);
  if (!applied) co_return refusal_response(applied.error());
  co_return status_response(204);
}

asio::awaitable<ApiResponse> run_rule_edit(ApiState& state, std::string label, RuleListEdit edit, bool prune) {
  // The shared pointer keeps the state alive for the task. The captures are moved out when the
  // body runs, so it can run only once.
  auto body = [shared = state.shared_from_this(), edit = std::move(edit), prune]() mutable {
    return locked_rule_edit(std::move(shared), std::move(edit), prune);
  };
  auto op = run_locked_route(std::move(label), std::move(body));
  co_return co_await std::move(op);
}

}  // namespace

bool move_rule(config::CompactLines& rules, std::uint64_t from, std::uint64_t to) {
  if (from >= rules.size() || to >= rules.size()) return false;
  // Copied out because the erase below removes the line from the list.
  const std::string moved(rules[from]);
  rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(from));
  // The list is one shorter now, so `to` may equal its size and insert at the end: [a, b, c] from
  // 0 to 2 becomes [b, c], then [b, c, a].
  rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(to), moved);
  return true;
}

bool remove_rule(config::CompactLines& rules, std::uint64_t index) {
  if (index >= rules.size()) return false;
  rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

asio::awaitable<ApiResponse> replace_rules(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<ReplaceRulesRequest>(request, field("rules", &ReplaceRulesRequest::rules));
  if (!body) co_return rejection_response(body.error());
  RuleListEdit edit = [rules = std::move(body->rules)](config::CompactLines& list) {
    list = rules;
    return true;
  };
  auto op = run_rule_edit(state, "POST /rules", std::move(edit), /*prune=*/true);
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> reorder_rule(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<ReorderRulesRequest>(request, field("from", &ReorderRulesRequest::from),
                                             field("to", &ReorderRulesRequest::to));
  if (!body) co_return rejection_response(body.error());
  RuleListEdit edit = [from = body->from, to = body->to](config::CompactLines& list) {
    return move_rule(list, from, to);
  };
  auto op = run_rule_edit(state, "POST /rules/reorder", std::move(edit), /*prune=*/false);
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> delete_rule(ApiState& state, ApiRequest&, const PathParams& params) {
  // The name must match the capture in the "/rules/{index}" row of build_router.
  auto index = path_u64(params, "index");
  if (!index) co_return rejection_response(index.error());
  RuleListEdit edit = [at = *index](config::CompactLines& list) { return remove_rule(list, at); };
  auto op = run_rule_edit(state, "DELETE /rules/{index}", std::move(edit), /*prune=*/true);
  co_return co_await std::move(op);
}

}  // namespace vesk::api
