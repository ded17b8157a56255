/*
 * Lists and edits the proxy groups of the stored configuration and switches the selection of a
 * running group. Create, change and delete each pack their work into a DocumentEdit, which alters
 * the document or returns a refusal, and give it to edit_document_route together with the answer
 * for success. The route handlers parse path and body first and supply the default build services,
 * which the functions behind them take as a parameter. Listing combines the document, under its
 * read lock, with a snapshot of the running routing; selecting uses the snapshot alone and leaves
 * the stored document untouched here.
 */
#include "api/group_edit_routes.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/api_error.hpp"
#include "api/document_edit.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"
#include "common/unicode_text.hpp"
#include "config/subscription_merge.hpp"
#include "rules/rule_parser.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kGroupEditRoutesTarget = "vesk_api::routes";
constexpr std::string_view kGroupNameExists = "group name already exists";
constexpr std::string_view kGroupNotFound = "group not found";
constexpr std::string_view kNoGroups = "no groups";
constexpr std::string_view kGroupCreated = "group created";

// The name is that of the member to select; the group itself comes from the path.
struct SelectProxyRequest {
  std::string name;
};

// Shared by POST and PUT. The PUT body thus has a name field too, but change_proxy_group finds the
// group by the path and does not use it, so a group cannot be renamed this way.
std::expected<CreateProxyGroupRequest, Rejection> read_group_body(const ApiRequest& request) {
  return json_body<CreateProxyGroupRequest>(
      request, field("name", &CreateProxyGroupRequest::name), field("type", &CreateProxyGroupRequest::type),
      field("proxies", &CreateProxyGroupRequest::proxies), field("url", &CreateProxyGroupRequest::url),
      field("interval", &CreateProxyGroupRequest::interval),
      field("tolerance", &CreateProxyGroupRequest::tolerance));
}

void append_json_text_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

// An absent value is written as null instead of leaving out the key, so each listed group has the
// same seven keys.
template <class T>
void append_json_optional_uint(std::string& out, const std::optional<T>& value) {
  if (value)
    append_json_uint(out, *value);
  else
    out += "null";
}

void append_json_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value)
    append_json_string(out, *value);
  else
    out += "null";
}

// The body's settings over `group`; its name and other fields stay.
void set_group_fields(config::RawProxyGroup& group, CreateProxyGroupRequest& request) {
  // The texts and the list are moved out, which leaves the request spent. Absent optional fields
  // overwrite too: a group with an interval of 300 loses it when the body has none. An empty
  // `proxies` is stored as a present, empty list.
  group.type = std::move(request.type);
  group.proxies = std::move(request.proxies);
  group.url = std::move(request.url);
  group.interval = request.interval;
  group.tolerance = request.tolerance;
}

}  // namespace

void write_proxy_group_infos(std::string& out, const config::RawConfig& document,
                             const tunnel::RoutingState* routing) {
  out.push_back('[');
  if (document.proxy_groups) {
    bool first = true;
    for (const config::RawProxyGroup& group : *document.proxy_groups) {
      std::optional<std::string> now;
      std::optional<std::vector<std::string>> members;
      // Without a snapshot, without a running outbound of this name, or when that outbound is not
      // a group, both optionals stay empty: "now" becomes null and the configured members are
      // listed.
      if (routing)
        if (const common::OutboundProxyPtr running = tunnel::registry_find(*routing, group.name))
          if (common::GroupView* view = running->as_group()) {
            now = view->now();
            members = view->member_names();
          }
      if (!first) out.push_back(',');
      first = false;
      out += "{\"name\":";
      append_json_string(out, group.name);
      out += ",\"type\":";
      append_json_string(out, group.type);
      out += ",\"proxies\":";
      // Running members win over configured ones: with [A] in the document and [A, B] running, the
      // output is ["A","B"]. A running list that is present but empty prints [], as does a group
      // without configured proxies.
      append_json_text_list(out, members ? *members : group.proxies.value_or(std::vector<std::string>{}));
      out += ",\"now\":";
      append_json_optional_text(out, now);
      out += ",\"url\":";
      append_json_optional_text(out, group.url);
      out += ",\"interval\":";
      append_json_optional_uint(out, group.interval);
      out += ",\"tolerance\":";
      append_json_optional_uint(out, group.tolerance);
      out.push_back('}');
    }
  }
  out.push_back(']');
}

void remove_group_rules(config::CompactLines& rules, std::string_view group) {
  group = common::trim_white_space(group);
  rules.erase_if([group](std::string_view line) {
    // The last field is checked first. A line without a comma counts as a single field. For the
    // group "G", "DOMAIN,a.com, G" is dropped because the blank is trimmed, while
    // "DOMAIN,a.com,GG" stays since the whole field must match.
    const std::size_t comma = line.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? line : line.substr(comma + 1);
    if (common::trim_white_space(last) == group) return true;
    // A target followed by options ("IP-CIDR,10.0.0.0/8,G,no-resolve")
    // sends traffic to the group as much as a last field does.
    const std::optional<std::string_view> target = rules::rule_target_field(line);
    // In the example above the last field is "no-resolve", so only this check finds G. A line in
    // which no target field is found is kept.
    return target && *target == group;
  });
}

asio::awaitable<ApiResponse> get_proxy_groups(ApiState& state, ApiRequest&, const PathParams&) {
  // The shared pointer keeps this snapshot alive while the list is written, even if the tunnel
  // switches to another routing meanwhile.
  const tunnel::RoutingStatePtr routing = state.tunnel ? state.tunnel->current_routing() : nullptr;
  std::string body;
  {
    // The inner scope releases the read lock as soon as the text is complete, before the response
    // is built.
    std::shared_lock lock(state.raw_config->mutex);
    write_proxy_group_infos(body, state.raw_config->raw, routing.get());
  }
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> create_proxy_group(ApiState& state, CreateProxyGroupRequest request,
                                                config::RuntimeBuildServices services) {
  // The success body is built first because it needs the name, and the request is moved into the
  // edit further down.
  std::string created = "{\"message\":";
  append_json_string(created, kGroupCreated);
  created += ",\"name\":";
  append_json_string(created, request.name);
  created.push_back('}');
  // The lambda is mutable so that set_group_fields can move from the captured request. That makes
  // the edit good for one run; a second would work with emptied fields.
  DocumentEdit edit = [request = std::move(request)](config::RawConfig& document) mutable -> std::optional<ApiResponse> {
    // A document without a group list has no duplicates. Names are compared exactly, so "Auto" and
    // "auto" can both exist. The refusal comes before the document is altered.
    if (document.proxy_groups && std::ranges::any_of(*document.proxy_groups, [&](const config::RawProxyGroup& g) {
          return g.name == request.name;
        }))
      return plain_text_response(409, kGroupNameExists);
    config::RawProxyGroup group;
    group.name = request.name;
    set_group_fields(group, request);
    // The list may be absent altogether and must exist before the append. The new group goes to
    // the end, so the order of the existing ones is kept.
    if (!document.proxy_groups) document.proxy_groups.emplace();
    document.proxy_groups->push_back(std::move(group));
    return std::nullopt;
  };
  auto op = edit_document_route(state, "POST /api/proxy-groups", std::move(edit), json_response(std::move(created)),
                                std::move(services));
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> change_proxy_group(ApiState& state, std::string name, CreateProxyGroupRequest request,
                                                config::RuntimeBuildServices services) {
  DocumentEdit edit = [name = std::move(name),
                       request = std::move(request)](config::RawConfig& document) mutable -> std::optional<ApiResponse> {
    // A missing list and an unknown name get the same answer here, whereas delete_proxy_group
    // tells them apart.
    if (!document.proxy_groups) return plain_text_response(404, kGroupNotFound);
    // Only the first match is changed, and in place, so the group keeps its position and the
    // fields that the body does not cover.
    const auto it = std::ranges::find(*document.proxy_groups, name, &config::RawProxyGroup::name);
    if (it == document.proxy_groups->end()) return plain_text_response(404, kGroupNotFound);
    set_group_fields(*it, request);
    return std::nullopt;
  };
  auto op = edit_document_route(state, "PUT /api/proxy-groups", std::move(edit), status_response(204),
                                std::move(services));
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> delete_proxy_group(ApiState& state, std::string name,
                                                config::RuntimeBuildServices services) {
  DocumentEdit edit = [name = std::move(name)](config::RawConfig& document) -> std::optional<ApiResponse> {
    if (!document.proxy_groups) return plain_text_response(404, kNoGroups);
    // A count of zero returns before the rules are touched, so an unknown name does not remove
    // rule lines that happen to mention it.
    if (std::erase_if(*document.proxy_groups, [&](const config::RawProxyGroup& g) { return g.name == name; }) == 0)
      return plain_text_response(404, kGroupNotFound);
    // Rules that target the group go in the same edit; otherwise they would point to a group that
    // the document no longer has.
    if (document.rules) remove_group_rules(*document.rules, name);
    // Called last, so it sees the document with the group and its rules already removed.
    config::prune_subscription_applied(document);
    return std::nullopt;
  };
  auto op = edit_document_route(state, "DELETE /api/proxy-groups", std::move(edit), status_response(204),
                                std::move(services));
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> post_proxy_groups(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = read_group_body(request);
  if (!body) co_return rejection_response(body.error());
  auto op = create_proxy_group(state, std::move(*body), config::default_runtime_build_services());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> put_proxy_group(ApiState& state, ApiRequest& request, const PathParams& params) {
  // The path is checked before the body, so a request with both wrong is answered for its path.
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto body = read_group_body(request);
  if (!body) co_return rejection_response(body.error());
  auto op = change_proxy_group(state, std::move(*name), std::move(*body), config::default_runtime_build_services());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> delete_proxy_group_route(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto op = delete_proxy_group(state, std::move(*name), config::default_runtime_build_services());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> select_proxy_group_member(ApiState& state, ApiRequest& request,
                                                       const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto body = json_body<SelectProxyRequest>(request, field("name", &SelectProxyRequest::name));
  if (!body) co_return rejection_response(body.error());
  // Either the tunnel or the routing may be absent; both cases end in the 404 below, like an
  // unknown name.
  const tunnel::RoutingStatePtr routing = state.tunnel ? state.tunnel->current_routing() : nullptr;
  // The snapshot holds the group for the whole selection.
  const common::OutboundProxyPtr group = routing ? tunnel::registry_find(*routing, *name) : nullptr;
  if (!group) co_return status_response(404);
  common::GroupView* view = group->as_group();
  // Two steps can fail with the same 400: the outbound is not a group, or it is a group that
  // offers no selection. Both pointers are borrowed from `group`, which must therefore outlive the
  // awaited select.
  common::SelectableGroup* selectable = view ? view->as_selectable() : nullptr;
  if (!selectable) co_return status_response(400);
  auto select_op = selectable->select(body->name);
  auto selected = co_await std::move(select_op);
  if (!selected) co_return status_response(400);
  // Both names come from the client and are escaped, so that control characters in them cannot
  // break up the log line.
  VESK_INFO(kGroupEditRoutesTarget, "Proxy group '{}' switched to '{}'", common::log::escape_for_log(*name),
            common::log::escape_for_log(body->name));
  co_return status_response(204);
}

}  // namespace vesk::api
