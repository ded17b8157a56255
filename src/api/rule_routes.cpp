/*
 * Lists the running rules as JSON and replaces one line of the stored rule list. The listing reads
 * the routing snapshot, whereas a replacement goes from put_rules through replace_rule to
 * edit_document_route. An index in the listing counts running rules; an index in a replacement
 * counts the stored lines.
 */
#include "api/rule_routes.hpp"

#include <utility>

#include "api/api_error.hpp"
#include "api/document_edit.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "config/subscription_merge.hpp"
#include "rules/rule.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {

namespace asio = boost::asio;

void write_rules_response(std::string& out, const tunnel::RoutingState* routing) {
  out += "{\"rules\":[";
  // Without a snapshot or a rule list the result is {"rules":[]}.
  if (routing && routing->rules) {
    std::uint64_t index = 0;
    for (const rules::RulePtr& rule : *routing->rules) {
      if (index > 0) out.push_back(',');
      out += "{\"index\":";
      append_json_uint(out, index++);
      out += ",\"type\":";
      append_json_string(out, rules::fmt_rule_type(rule->rule_type()));
      out += ",\"payload\":";
      append_json_string(out, rule->payload());
      out += ",\"proxy\":";
      const rules::SharedTarget& target = rule->target();
      // A rule without a target gets an empty "proxy" string, so the key is present in every
      // entry.
      append_json_string(out, target ? std::string_view(*target) : std::string_view());
      out += ",\"size\":-1}";
    }
  }
  out += "]}";
}

asio::awaitable<ApiResponse> get_rules(ApiState& state, ApiRequest&, const PathParams&) {
  // The snapshot is immutable: a swap meanwhile does not reach this answer.
  const tunnel::RoutingStatePtr routing = state.tunnel ? state.tunnel->current_routing() : nullptr;
  std::string body;
  write_rules_response(body, routing.get());
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> replace_rule(ApiState& state, UpdateRuleRequest request,
                                          config::RuntimeBuildServices services) {
  // A returned response refuses the edit; nullopt accepts it, and the 204 passed below becomes the
  // answer if the document can be applied.
  DocumentEdit edit = [request = std::move(request)](config::RawConfig& document) -> std::optional<ApiResponse> {
    const std::size_t count = document.rules ? document.rules->size() : 0;
    // A missing list counts as 0, so every index is refused and the dereference below is reached
    // only with a list. With 3 lines, index 2 is the last one accepted.
    if (request.index >= count) return plain_text_response(400, kIndexOutOfRange);
    document.rules->replace(request.index, request.rule);
    // Runs after the replacement, because the old line may now be gone from the list.
    config::prune_subscription_applied(document);
    return std::nullopt;
  };
  auto op = edit_document_route(state, "PUT /rules", std::move(edit), status_response(204), std::move(services));
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> put_rules(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<UpdateRuleRequest>(request, field("index", &UpdateRuleRequest::index),
                                           field("rule", &UpdateRuleRequest::rule));
  if (!body) co_return rejection_response(body.error());
  auto op = replace_rule(state, std::move(*body), config::default_runtime_build_services());
  co_return co_await std::move(op);
}

}  // namespace vesk::api
