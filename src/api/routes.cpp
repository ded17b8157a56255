/*
 * Assembles the control API's route table and answers the two proxy listings and the DNS cache
 * flush. build_router binds each row to the shared state through add_route and adds the layers. A
 * request meets the outer layer first, then the path lookup, then the secret check where the path
 * has one, and last the handler. Which paths the secret check covers depends on where wrap_routes
 * stands among the registrations, so the order of statements in build_router matters.
 */
#include "api/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/access.hpp"
#include "api/api_error.hpp"
#include "api/config_routes.hpp"
#include "api/connection_routes.hpp"
#include "api/connections.hpp"
#include "api/dns_cache_routes.hpp"
#include "api/dns_query_routes.hpp"
#include "api/feeds.hpp"
#include "api/group_edit_routes.hpp"
#include "api/info_routes.hpp"
#include "api/metrics.hpp"
#include "api/provider_info_routes.hpp"
#include "api/provider_routes.hpp"
#include "api/proxy_info.hpp"
#include "api/proxy_routes.hpp"
#include "api/reload.hpp"
#include "api/rule_edit_routes.hpp"
#include "api/rule_routes.hpp"
#include "api/selection_routes.hpp"
#include "api/subscription_routes.hpp"
#include "api/ui_routes.hpp"
#include "dns/cache.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// Shared body of GET /proxies and GET /group, which differ only in `groups_only`. The coroutine
// holds `state` by reference, so the state must live until the answer is complete.
asio::awaitable<ApiResponse> proxies_answer(const ApiState& state, bool groups_only) {
  // One snapshot for the whole answer: a reload meanwhile does not show.
  const tunnel::RoutingStatePtr routing = state.tunnel->current_routing();
  std::string body;
  // Without a snapshot or a registry the writer gets an empty registry, so the client still
  // receives a normal answer instead of an error.
  if (routing && routing->registry)
    write_proxies_response(body, *routing->registry, groups_only);
  else
    write_proxies_response(body, common::OutboundRegistry{}, groups_only);
  co_return json_response(std::move(body));
}

}  // namespace

void add_route(Router& router, const ApiStatePtr& state, std::string_view pattern, std::string_view method,
               StateHandler handler) {
  // The lambda copies the shared pointer, so the router keeps the ApiState alive; the state must
  // not own the router in turn, or neither would be freed.
  router.route(pattern, method, [state, handler](ApiRequest& request, const PathParams& params) {
    return handler(*state, request, params);
  });
}

std::shared_ptr<const Router> build_router(ApiStatePtr state) {
  auto router = std::make_shared<Router>();
  Router& r = *router;
  // The authenticated routes, one registration per method, in table order.
  add_route(r, state, "/", "GET", get_hello);
  add_route(r, state, "/version", "GET", get_version);
  add_route(r, state, "/proxies", "GET", get_proxies);
  add_route(r, state, "/proxies/{name}", "GET", get_proxy);
  // Rows for one path must spell the capture the same way: "/proxies/{id}" here would throw
  // std::invalid_argument, as would a second PUT, and the router would not be built.
  add_route(r, state, "/proxies/{name}", "PUT", select_proxy);
  add_route(r, state, "/proxies/{name}", "DELETE", unfix_proxy);
  add_route(r, state, "/proxies/{name}/delay", "GET", get_proxy_delay);
  add_route(r, state, "/group", "GET", get_group);
  add_route(r, state, "/group/{name}", "GET", get_group_by_name);
  add_route(r, state, "/group/{name}/delay", "GET", get_group_delay);
  add_route(r, state, "/rules", "GET", get_rules);
  add_route(r, state, "/rules", "POST", replace_rules);
  add_route(r, state, "/rules", "PUT", put_rules);
  add_route(r, state, "/rules/{index}", "DELETE", delete_rule);
  // This literal wins over "{index}" whatever the registration order. The path is chosen before
  // the method, so DELETE /rules/reorder is answered 405 and does not reach delete_rule.
  add_route(r, state, "/rules/reorder", "POST", reorder_rule);
  add_route(r, state, "/connections", "GET", get_connections);
  add_route(r, state, "/connections", "DELETE", delete_connections);
  add_route(r, state, "/connections/{id}", "DELETE", delete_connection);
  add_route(r, state, "/configs", "GET", get_configs);
  add_route(r, state, "/configs", "PATCH", patch_configs);
  add_route(r, state, "/configs", "PUT", put_configs);
  add_route(r, state, "/metrics", "GET", get_metrics);
  add_route(r, state, "/traffic", "GET", get_traffic);
  add_route(r, state, "/logs", "GET", get_logs);
  add_route(r, state, "/memory", "GET", get_memory);
  add_route(r, state, "/dns/results", "GET", get_dns_results);
  add_route(r, state, "/dns/query", "GET", dns_query);
  add_route(r, state, "/dns/query", "POST", post_dns_query);
  add_route(r, state, "/cache/dns/flush", "POST", flush_dns_cache);
  add_route(r, state, "/cache/fakeip/flush", "POST", flush_fake_ip);
  add_route(r, state, "/api/config/save", "POST", save_config);
  add_route(r, state, "/api/subscriptions", "GET", get_subscriptions);
  add_route(r, state, "/api/subscriptions", "POST", post_subscription);
  add_route(r, state, "/api/subscriptions/{name}", "DELETE", delete_subscription_route);
  add_route(r, state, "/api/subscriptions/{name}/refresh", "POST", refresh_subscription_route);
  add_route(r, state, "/api/proxy-groups", "GET", get_proxy_groups);
  add_route(r, state, "/api/proxy-groups", "POST", post_proxy_groups);
  add_route(r, state, "/api/proxy-groups/{name}", "PUT", put_proxy_group);
  add_route(r, state, "/api/proxy-groups/{name}", "DELETE", delete_proxy_group_route);
  add_route(r, state, "/api/proxy-groups/{name}/select", "PUT", select_proxy_group_member);
  add_route(r, state, "/providers/proxies", "GET", list_proxy_providers);
  add_route(r, state, "/providers/proxies/{name}", "GET", get_proxy_provider);
  add_route(r, state, "/providers/proxies/{name}", "PUT", put_proxy_provider);
  add_route(r, state, "/providers/proxies/{name}/healthcheck", "GET", get_proxy_provider_healthcheck);
  // For /providers/proxies/a/healthcheck the row above wins by its literal last segment;
  // /providers/proxies/a/b comes here with provider_name "a" and proxy_name "b".
  add_route(r, state, "/providers/proxies/{provider_name}/{proxy_name}", "GET", get_provider_proxy);
  add_route(r, state, "/providers/proxies/{provider_name}/{proxy_name}/healthcheck", "GET",
            get_provider_proxy_healthcheck);
  add_route(r, state, "/providers/rules", "GET", get_rule_providers);
  add_route(r, state, "/providers/rules/{name}", "GET", get_rule_provider);
  add_route(r, state, "/providers/rules/{name}", "PUT", put_rule_provider);
  add_route(r, state, "/listeners", "GET", list_listeners);

  // The secret is fixed for the life of the router; an empty one is none.
  std::optional<SecretDigest> secret;
  // An unset and an empty secret both leave `secret` without a value. This one value feeds the
  // check below and picks the outer layer at the end, so the two cannot disagree.
  if (state->secret && !state->secret->empty()) secret = secret_digest(*state->secret);
  // Covers just the paths registered above, their 405 answers included. A new path that needs the
  // secret must be added before this line; one added after it is answered without the check.
  r.wrap_routes([secret](ApiRequest& request, const Next& next) { return require_auth(secret, request, next); });

  // The web page needs no credentials: it carries the secret itself.
  if (state->external_ui_dir) {
    add_route(r, state, "/ui", "GET", serve_ui_file);
    // "{*rest}" needs a non-empty rest, so this path has a row of its own: "/ui/a/b" gives rest
    // "a/b", while "/ui/" leaves nothing to capture.
    add_route(r, state, "/ui/", "GET", serve_ui_file);
    add_route(r, state, "/ui/{*rest}", "GET", serve_ui_file);
  } else {
    add_route(r, state, "/ui", "GET", serve_ui_page);
    add_route(r, state, "/ui/{*rest}", "GET", serve_ui_page);
  }

  // Without a secret only loopback clients of a loopback host are served,
  // and no cross-origin browser request.
  if (secret)
    r.wrap_all(cors_layer);
  else
    r.wrap_all(loopback_only);
  // Returned as a pointer to const, so its holders can match and dispatch but not add rows or
  // layers.
  return router;
}

asio::awaitable<ApiResponse> get_proxies(ApiState& state, ApiRequest&, const PathParams&) {
  return proxies_answer(state, /*groups_only=*/false);
}

asio::awaitable<ApiResponse> get_group(ApiState& state, ApiRequest&, const PathParams&) {
  return proxies_answer(state, /*groups_only=*/true);
}

asio::awaitable<ApiResponse> flush_dns_cache(ApiState& state, ApiRequest&, const PathParams&) {
  // With no current resolver there is nothing to empty, and the answer is still 204.
  if (const dns::ResolverPtr resolver = state.current_resolver()) resolver->cache().clear();
  co_return status_response(204);
}

}  // namespace vesk::api
