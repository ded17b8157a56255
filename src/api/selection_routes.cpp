#include "api/selection_routes.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "common/log.hpp"
#include "common/log/escape.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSelectionRoutesTarget = "vesk_api::routes";

// The entry `name` of the current routing snapshot, or null. The snapshot
// may be swapped meanwhile; the entry stays valid for the call.
common::OutboundProxyPtr selection_lookup(const ApiState& state, std::string_view name) {
  const tunnel::RoutingStatePtr routing = state.tunnel ? state.tunnel->current_routing() : nullptr;
  if (!routing || !routing->registry) return nullptr;
  const auto it = routing->registry->find(name);
  return it == routing->registry->end() ? nullptr : it->second;
}

// The entry's selectable view, borrowed from it; null for plain proxies,
// built-ins, load-balance and relay groups.
common::SelectableGroup* selectable_of(const common::OutboundProxyPtr& proxy) {
  common::GroupView* group = proxy->as_group();
  return group ? group->as_selectable() : nullptr;
}

}  // namespace

asio::awaitable<ApiResponse> select_proxy(ApiState& state, ApiRequest& request, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto body = json_body<UpdateProxyRequest>(request, field("name", &UpdateProxyRequest::name));
  if (!body) co_return rejection_response(body.error());

  const common::OutboundProxyPtr proxy = selection_lookup(state, *name);
  if (!proxy) co_return api_error_response(404, kResourceNotFound);
  common::SelectableGroup* group = selectable_of(proxy);
  if (!group) co_return api_error_response(400, kMustBeSelector);

  // `proxy` keeps the group alive across the wait, whatever a reload does.
  auto op = group->select(body->name);
  auto selected = co_await std::move(op);
  if (!selected)
    co_return api_error_response(400, fmt::format(fmt::runtime(kSelectorUpdateError), selected.error().to_string()));
  VESK_INFO(kSelectionRoutesTarget, "Proxy group '{}' switched to '{}'", common::log::escape_for_log(*name),
            common::log::escape_for_log(body->name));
  co_return status_response(204);
}

asio::awaitable<ApiResponse> unfix_proxy(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  const common::OutboundProxyPtr proxy = selection_lookup(state, *name);
  if (!proxy) co_return api_error_response(404, kResourceNotFound);
  common::SelectableGroup* group = selectable_of(proxy);
  if (!group || !group->is_auto_select()) co_return api_error_response(400, kBodyInvalid);
  group->set_fixed(std::nullopt);
  co_return status_response(204);
}

}  // namespace vesk::api
