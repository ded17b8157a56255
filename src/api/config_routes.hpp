// The routes of the general settings: GET /configs shows them, PATCH
// /configs changes the two that take effect without a rebuild (mode and log
// level), POST /api/config/save writes the stored document back to its
// file.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "common/log/pipeline.hpp"

namespace vesk::api {

// UpdateConfigRequest: the body of PATCH /configs; both fields optional.
struct UpdateConfigRequest {
  std::optional<std::string> mode;
  std::optional<std::string> log_level;  // "log-level"
};

// is_patch_log_level: `text`, ASCII-lower-cased, is one of "debug", "info",
// "warning", "warn", "error", "silent" ("trace" is not).
bool is_patch_log_level(std::string_view text);

// write_config_response appends the ConfigResponse of `raw` with the live
// `mode` and TUN state: "mode", "log-level" ("info" when unset), the
// optional "mixed-port", "socks-port", "port", "redir-port" 0,
// "tproxy-port" (0 when unset), the optional "external-controller",
// "allow-lan", "bind-address" ("0.0.0.0" when unset), "ipv6",
// "tun-enable", in this order.
void write_config_response(std::string& out, const config::RawConfig& raw, common::Mode mode, bool tun_running);

// GET /configs: 200 with the ConfigResponse; the stored document is read
// under its lock, the mode and the TUN state from the tunnel.
boost::asio::awaitable<ApiResponse> get_configs(ApiState& state, ApiRequest& request, const PathParams& params);

// patch_config: both values checked first (400 "Body invalid", nothing
// changed); then, under config_edit_lock, the log level handed to `control`
// as received (skipped without one; its error answers 500 and changes
// nothing else), the tunnel's mode set and its display text stored with
// "Mode changed to {}" logged (target vesk_api::routes), the level text
// stored unchanged. 204.
boost::asio::awaitable<ApiResponse> patch_config(ApiState& state, UpdateConfigRequest request,
                                                 const common::log::LogLevelControl* control);

// PATCH /configs: the extractor, then patch_config with the process-wide
// log-level control.
boost::asio::awaitable<ApiResponse> patch_configs(ApiState& state, ApiRequest& request, const PathParams& params);

// POST /api/config/save: under config_edit_lock, the stored document copied
// and written by config::save_raw_config (the file is never missing while
// it runs; the previous one stays as "{}.bak"): 200 {"message":"config
// saved"}; 400 "no backing config file — ..." without a configuration
// path; 500 with the error text.
boost::asio::awaitable<ApiResponse> save_config(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
