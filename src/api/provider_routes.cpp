/*
 * Answers reads of rule providers and of single nodes, refreshes both kinds of provider on request
 * and probes nodes for their health. Lookups copy a pointer out of the shared state, and work that
 * suspends, such as a refresh or a probe, runs on that copy with none of the locks taken here
 * still held. The rule-provider reads instead keep two locks while they build their text. Each PUT
 * handler just reads the name and passes it on to a function that does the refresh and turns its
 * outcome into a status.
 */
#include "api/provider_routes.hpp"

#include "common/asio_frame_warning.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "api/provider_info_routes.hpp"
#include "api/proxy_info.hpp"
#include "api/proxy_routes.hpp"
#include "common/log.hpp"
#include "common/short_text.hpp"
#include "proxy/group/health_probe.hpp"
#include "rules/rule_set.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using common::log::Level;

constexpr std::string_view kProviderRoutesTarget = "vesk_api::routes";
// There is no default case, so a compiler can warn when a new enumerator is left out. Inline
// leaves the switch for the final return, which also covers a value outside the enumeration.
std::string_view rule_vehicle_type(config::RuleProviderType type) {
  switch (type) {
    case config::RuleProviderType::Http:
      return "HTTP";
    case config::RuleProviderType::File:
      return "File";
    case config::RuleProviderType::Inline:
      break;
  }
  return "Inline";
}

// The "format" an entry of the stored document's "rule-providers" was
// written with; the caller holds the document's read lock.
std::optional<std::string_view> configured_format(const config::RawConfig& raw, std::string_view name) {
  if (!raw.rule_providers) return std::nullopt;
  const auto it = raw.rule_providers->find(name);
  if (it == raw.rule_providers->end() || !it->second.format) return std::nullopt;
  // The view points into the stored document, so it must not be used after the read lock is
  // released.
  return std::string_view(*it->second.format);
}

// Copies the pointer under the mutex and returns it. The map behind it is const, so a caller can
// search its copy unlocked, even if the set is given another map meanwhile.
std::shared_ptr<const config::RuleProviderMap> rule_provider_map(const ApiState& state) {
  std::lock_guard lock(state.rule_providers->mutex);
  return state.rule_providers->providers;
}

// Takes the set's mutex itself, through rule_provider_map. The read routes below already hold that
// mutex and search the map directly. Null stands both for a missing map and for an unknown name.
config::RuleProviderPtr find_rule_provider(const ApiState& state, std::string_view name) {
  const auto map = rule_provider_map(state);
  if (!map) return nullptr;
  const auto it = map->find(name);
  return it == map->end() ? nullptr : it->second;
}

// Null stands both for a missing provider set and for an unknown name, so callers answer the two
// alike.
config::ProxyProviderPtr find_proxy_provider(const ApiState& state, std::string_view name) {
  if (!state.proxy_providers) return nullptr;
  const config::ProxyProviders providers = state.proxy_providers->load();
  const auto it = providers.find(name);
  return it == providers.end() ? nullptr : it->second;
}

// Copies the node list under its shared lock, so that nodes can be rendered or probed after the
// lock is gone.
std::vector<common::OutboundProxyPtr> provider_nodes_snapshot(const config::ProxyProvider& provider) {
  const proxy::ProviderMembersPtr& nodes = provider.nodes();
  std::shared_lock lock(nodes->mutex);
  return nodes->proxies;
}

// The first node named `node` of provider `provider`, or null.
common::OutboundProxyPtr find_provider_node(const ApiState& state, std::string_view provider,
                                            std::string_view node) {
  const config::ProxyProviderPtr found = find_proxy_provider(state, provider);
  if (!found) return nullptr;
  // The loop runs over a snapshot of its own, so moving the match out of it leaves the provider's
  // list untouched. When names repeat, the earliest node in the list wins.
  for (common::OutboundProxyPtr& candidate : provider_nodes_snapshot(*found))
    if (candidate->name() == node) return std::move(candidate);
  return nullptr;
}

}  // namespace

// The format may be a view into the stored document, so a caller that got it from
// configured_format must hold the document's read lock until this returns.
void write_rule_provider_info(std::string& out, const config::RuleProvider& provider,
                              std::optional<std::string_view> format) {
  out += "{\"name\":";
  append_json_string(out, provider.name());
  out += ",\"type\":\"Rule\",\"behavior\":";
  append_json_string(out, rules::fmt_rule_set_behavior(provider.behavior()));
  out += ",\"format\":";
  // The fallback covers a provider with no entry in the stored document as well as an entry that
  // names no format.
  append_json_string(out, format.value_or("yaml"));
  out += ",\"ruleCount\":";
  append_json_uint(out, provider.rule_count());
  out += ",\"updatedAt\":";
  // With no time to show, for instance 0, the key stays with an empty text, whereas
  // write_provider_info drops it.
  append_json_string(out, format_updated_at(provider.updated_at()).value_or(""));
  out += ",\"vehicleType\":";
  append_json_string(out, rule_vehicle_type(provider.settings().type));
  out.push_back('}');
}

asio::awaitable<ApiResponse> get_rule_providers(ApiState& state, ApiRequest&, const PathParams&) {
  std::string body = "{\"providers\":{";
  {
    // The set first, then the stored document, both held while the answer
    // is built.
    std::lock_guard set_lock(state.rule_providers->mutex);
    // Nothing in this block may suspend: a coroutine can resume on another thread, and a lock has
    // to be released by the thread that took it.
    std::shared_lock raw_lock(state.raw_config->mutex);
    bool first = true;
    // Without a map the loop is skipped and the answer is an empty "providers" object.
    if (const auto& map = state.rule_providers->providers) {
      for (const auto& [name, provider] : *map) {
        if (!first) body.push_back(',');
        first = false;
        append_json_string(body, name);
        body.push_back(':');
        write_rule_provider_info(body, *provider, configured_format(state.raw_config->raw, name));
      }
    }
  }
  body += "}}";
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> get_rule_provider(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  std::string body;
  {
    std::lock_guard set_lock(state.rule_providers->mutex);
    const auto& map = state.rule_providers->providers;
    // The same lock covers this test and the lookup below, so the name cannot vanish between them
    // and the result of find can be dereferenced without a check. The early return releases the
    // mutex.
    if (!map || !map->contains(*name)) co_return status_response(404);
    // Taken after the set's mutex, as in get_rule_providers; the reverse order in one of them
    // could deadlock the two.
    std::shared_lock raw_lock(state.raw_config->mutex);
    write_rule_provider_info(body, *map->find(*name)->second, configured_format(state.raw_config->raw, *name));
  }
  co_return json_response(std::move(body));
}

// The name is held by value, so it lives in the coroutine frame and is still there for the log
// entry after the fetch. The state is a reference and must outlive the whole operation.
asio::awaitable<ApiResponse> refresh_rule_provider_now(ApiState& state, std::string name,
                                                       config::RuleRefreshFetch fetch) {
  config::RuleProviderPtr provider = find_rule_provider(state, name);
  if (!provider) co_return status_response(404);
  // Inline rules have no source to fetch from, so the request succeeds without doing anything.
  if (provider->settings().type == config::RuleProviderType::Inline) co_return status_response(204);
  auto op = config::refresh_rule_provider(std::move(provider), std::move(fetch), config::GenerationTaken::AfterFetch);
  auto refreshed = co_await std::move(op);
  // The error text goes to the log and is not passed to the answer. The proxy-provider refresh
  // below does the opposite: it puts the text in its 503 answer and logs nothing itself.
  if (!refreshed) {
    VESK_LOG_FIELDS(Level::Warn, kProviderRoutesTarget,
                    fmt::format("rule-provider refresh failed: {}", refreshed.error()), {"provider", name});
    co_return status_response(503);
  }
  co_return status_response(204);
}

asio::awaitable<ApiResponse> put_rule_provider(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto op = refresh_rule_provider_now(state, std::move(*name), config::default_rule_refresh_fetch());
  co_return co_await std::move(op);
}

// Looks the provider up before the load starts, so an unknown name costs no load. From then on it
// works on its own pointer and needs no further lookup in the set.
asio::awaitable<ApiResponse> refresh_proxy_provider_now(ApiState& state, std::string name,
                                                        config::ProviderLoadEnv env) {
  config::ProxyProviderPtr provider = find_proxy_provider(state, name);
  if (!provider) co_return api_error_response(404, kProviderNotFound);
  auto op = config::refresh_proxy_provider(std::move(provider), std::move(env));
  auto loaded = co_await std::move(op);
  if (!loaded) co_return api_error_response(503, loaded.error());
  co_return status_response(204);
}

asio::awaitable<ApiResponse> put_proxy_provider(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  auto op = refresh_proxy_provider_now(state, std::move(*name), config::ProviderLoadEnv{});
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> get_proxy_provider_healthcheck(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  const config::ProxyProviderPtr provider = find_proxy_provider(state, *name);
  if (!provider) co_return api_error_response(404, kProviderNotFound);
  // Refers into the provider's settings, which the local pointer above keeps in place.
  const std::optional<config::ProviderHealthCheck>& check = provider->settings().health_check;
  // A provider without a health check is answered like one that was probed, so a 204 does not
  // prove that probes ran.
  if (!check) co_return status_response(204);

  // A configured timeout of 0 is raised to 1 ms, so that each probe has some time; 5000 stays
  // 5000.
  const auto timeout = std::chrono::milliseconds(std::max<std::uint64_t>(check->timeout, 1));
  std::optional<common::ShortText> expected;
  // An empty setting is passed on as no expectation at all, not as an empty one to be matched.
  if (!check->expected_status.empty()) expected = common::ShortText(check->expected_status);
  std::vector<proxy::NamedMember> nodes;
  for (common::OutboundProxyPtr& node : provider_nodes_snapshot(*provider)) {
    // The name is copied out while the node is still in hand, since the next line moves the node
    // into the entry.
    std::string node_name(node->name());
    nodes.emplace_back(std::move(node_name), std::move(node));
  }
  // Each node's health state records its outcome; the answer reports none.
  auto probes = proxy::probe_members(std::move(nodes), common::ShortText(check->url), std::move(expected), timeout,
                                     kProviderHealthCheckConcurrency);
  // The answer waits for the whole probe run, so a client that has its 204 can read the new health
  // states.
  co_await std::move(probes);
  co_return status_response(204);
}

asio::awaitable<ApiResponse> get_provider_proxy(ApiState& state, ApiRequest&, const PathParams& params) {
  auto provider = path_text(params, "provider_name");
  if (!provider) co_return rejection_response(provider.error());
  auto node_name = path_text(params, "proxy_name");
  if (!node_name) co_return rejection_response(node_name.error());
  // An unknown provider and an unknown node both come back as null and give the same 404, so the
  // client cannot tell which name was wrong.
  const common::OutboundProxyPtr node = find_provider_node(state, *provider, *node_name);
  if (!node) co_return api_error_response(404, kResourceNotFound);
  std::string body;
  write_proxy_info(body, build_proxy_info(node));
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> get_provider_proxy_healthcheck(ApiState& state, ApiRequest& request,
                                                            const PathParams& params) {
  auto provider = path_text(params, "provider_name");
  if (!provider) co_return rejection_response(provider.error());
  auto node_name = path_text(params, "proxy_name");
  if (!node_name) co_return rejection_response(node_name.error());
  // Bad input is reported in a fixed order: the two path names, the query, its values, and last
  // the lookup. A request with a bad query for an unknown node is thus rejected for the query, not
  // answered with 404.
  auto q = read_delay_query(request);
  if (!q) co_return rejection_response(q.error());
  // Checked before any lookup: a bad test URL or expected status records
  // nothing.
  auto delay = parse_delay_params(*q);
  // This error is already a finished response, unlike the rejections above, and is sent as it is.
  if (!delay) co_return std::move(delay.error());
  common::OutboundProxyPtr node = find_provider_node(state, *provider, *node_name);
  if (!node) co_return api_error_response(404, kResourceNotFound);
  auto answer = single_delay_answer(std::move(node), std::move(*delay));
  co_return co_await std::move(answer);
}

}  // namespace vesk::api
