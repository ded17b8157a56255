/*
 * Renders proxy providers and listeners as JSON text, appended key by key in a fixed order, and
 * answers the routes that read them. A provider is written from a snapshot of its nodes, so their
 * lock is released before the first node is rendered. The route for one provider sends this text
 * as it stands, while the list route parses it back into a generic JSON value to get sorted keys.
 */
#include "api/provider_info_routes.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "api/proxy_info.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// 9999-12-31T23:59:59Z: the last second RFC 3339 can write.
constexpr std::uint64_t kLastRfc3339Second = 253'402'300'799;
constexpr std::uint64_t kSecondsPerDay = 86'400;

// The vector is copied while the shared lock is held, and the lock goes when the function returns.
// Callers may therefore take their time over the nodes without holding up a writer of the list.
std::vector<common::OutboundProxyPtr> node_snapshot(const config::ProxyProvider& provider) {
  const proxy::ProviderMembersPtr& nodes = provider.nodes();
  std::shared_lock lock(nodes->mutex);
  return nodes->proxies;
}

// Starts with a comma, so the object must already hold at least one key.
void append_provider_text(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
  append_json_string(out, value);
}

}  // namespace

std::optional<std::string> format_updated_at(std::uint64_t seconds) {
  // The upper bound keeps the year at four digits and the day count far inside the signed range it
  // is cast to.
  if (seconds == 0 || seconds > kLastRfc3339Second) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::days(static_cast<std::int64_t>(seconds / kSecondsPerDay))};
  const std::chrono::year_month_day date(day);
  // For 90,061 seconds the day number is 1 and 3,661 seconds remain, which gives
  // 1970-01-02T01:01:01Z.
  const std::uint64_t in_day = seconds % kSecondsPerDay;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     in_day / 60 % 60, in_day % 60);
}

void write_provider_info(std::string& out, const config::ProxyProvider& provider) {
  out.append("{\"name\":");
  append_json_string(out, provider.name());
  append_provider_text(out, "type", "Proxy");
  append_provider_text(out, "vehicleType", provider.vehicle_type());
  out.append(",\"proxies\":[");
  bool first = true;
  for (const common::OutboundProxyPtr& node : node_snapshot(provider)) {
    if (!first) out.push_back(',');
    first = false;
    write_proxy_info(out, build_proxy_info(node));
  }
  out.push_back(']');
  const std::optional<config::ProviderHealthCheck>& check = provider.settings().health_check;
  // Without a health check the key stays and its text is empty. The casts give both branches of
  // the choice one type.
  append_provider_text(out, "testUrl", check ? std::string_view(check->url) : std::string_view());
  append_provider_text(out, "expectedStatus", check ? std::string_view(check->expected_status) : std::string_view());
  if (auto updated = format_updated_at(provider.updated_at())) append_provider_text(out, "updatedAt", *updated);
  out.push_back('}');
}

void write_listener(std::string& out, const config::ListenerConfig& listener) {
  // Null for every other kind of listener, and this one pointer decides on all three tproxy keys.
  // They are written in two places to keep byte order: "firewall" sorts before "listen", the "udp"
  // keys after "type".
  const auto* tproxy = std::get_if<config::TproxyListener>(&listener.kind);
  out.push_back('{');
  if (tproxy) out.append(tproxy->firewall ? "\"firewall\":true," : "\"firewall\":false,");
  out.append("\"listen\":");
  append_json_string(out, listener.listen);
  out.append(",\"name\":");
  append_json_string(out, listener.name);
  out.append(",\"port\":");
  append_json_uint(out, listener.port);
  out.append(",\"type\":");
  append_json_string(out, config::listener_type_name(listener.kind));
  if (tproxy) {
    out.append(tproxy->udp ? ",\"udp\":true" : ",\"udp\":false");
    out.append(",\"udp-timeout\":");
    append_json_uint(out, static_cast<std::uint64_t>(tproxy->udp_timeout.count()));
  }
  out.push_back('}');
}

asio::awaitable<ApiResponse> list_proxy_providers(ApiState& state, ApiRequest&, const PathParams&) {
  nlohmann::json providers = nlohmann::json::object();
  // Without a provider set the answer is an empty "providers" object, not an error.
  if (state.proxy_providers)
    for (const auto& [name, provider] : state.proxy_providers->load()) {
      // The generic value sorts every object's keys, the nodes' included.
      std::string info;
      write_provider_info(info, *provider);
      // The parse throws on malformed text, so write_provider_info must produce one complete JSON
      // object for any provider.
      providers[name] = nlohmann::json::parse(info);
    }
  nlohmann::json body = nlohmann::json::object();
  body["providers"] = std::move(providers);
  co_return json_response(json_dump_safe(body));
}

asio::awaitable<ApiResponse> get_proxy_provider(ApiState& state, ApiRequest&, const PathParams& params) {
  auto name = path_text(params, "name");
  if (!name) co_return rejection_response(name.error());
  // Declared outside the block because the map copy ends with it; the pointer taken from the map
  // is what remains. No set and no such name both leave it null and lead to the same 404.
  config::ProxyProviderPtr provider;
  if (state.proxy_providers) {
    const config::ProxyProviders all = state.proxy_providers->load();
    if (const auto it = all.find(*name); it != all.end()) provider = it->second;
  }
  if (!provider) co_return api_error_response(404, kProviderNotFound);
  std::string body;
  write_provider_info(body, *provider);
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> list_listeners(ApiState& state, ApiRequest&, const PathParams&) {
  std::string body = "[";
  for (const config::ListenerConfig& listener : state.listeners) {
    // A size above 1 means that something follows the opening bracket, so a comma is due.
    if (body.size() > 1) body.push_back(',');
    write_listener(body, listener);
  }
  body.push_back(']');
  co_return json_response(std::move(body));
}

}  // namespace vesk::api
