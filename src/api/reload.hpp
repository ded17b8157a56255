// PUT /configs: the whole configuration replaced by a new document without a
// restart. The new outbounds, groups, providers and rules are built on the
// blocking pool and committed cold (the TCP routing generation bumped and
// every tracked connection closed under the generation's lock); the
// resolver is rebuilt only when what it is built from changed; the DNS
// listener, the TUN device, the health checks and the provider tasks follow.
// Inbound listeners and the control API server are only validated.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "config/runtime_config.hpp"

namespace vesk::api {

inline constexpr std::string_view kConfigPathOutsideHome = "config path must be inside the home directory";

// PutConfigsBody: "path" (a file read on the blocking pool; relative to the
// working directory) wins over "payload" (the YAML text in standard Base64).
struct PutConfigsBody {
  std::optional<std::string> path;
  std::optional<std::string> payload;
};

// ReloadQuery: forced only when "force" is exactly "true". Taken by value:
// the coroutine may start after the caller's temporary is gone.
struct ReloadQuery {
  std::optional<std::string> force;
};

// reload_config: read and parse the document (refusals answered at once,
// nothing changed), then the locked steps in a task of their own under
// config_edit_lock: early interface binding, ECH, subscription state carried
// over, rebuild, TUN and listener checks, DNS, commit, provider tasks and
// reconcile_dns_and_tun. 204 on success; a refusal is 400 (or the DNS
// step's status) with {"message": text}. With `force`, refusals after
// parsing become logged errors and lenient retries. A "path" must lie inside
// the home directory (the default configuration directory when none was
// given), else 400 kConfigPathOutsideHome and nothing is read.
boost::asio::awaitable<ApiResponse> reload_config(ApiState& state, ReloadQuery query, PutConfigsBody body,
                                                  config::RuntimeBuildServices services);

// PUT /configs: the extractors (query string, JSON body), then reload_config
// with the real build services.
boost::asio::awaitable<ApiResponse> put_configs(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
