/*
 * Reads, patches and saves the running configuration for the control API. Reads write their JSON
 * under a shared lock on the stored document. Patches and saves reject bad input first, then pass
 * a body to run_locked_route, which runs it in a separate task under the edit lock. That task can
 * outlive the request, so the bodies own the state pointer and their arguments. The document's own
 * mutex is still needed inside it, because get_configs does not take the edit lock.
 */
#include "api/config_routes.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/api_error.hpp"
#include "api/config_edit.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "common/ascii_case.hpp"
#include "common/log.hpp"
#include "config/config_save.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kConfigRoutesTarget = "vesk_api::routes";
constexpr std::string_view kDefaultLogLevel = "info";
constexpr std::string_view kDefaultBindAddress = "0.0.0.0";

void append_config_key(std::string& out, std::string_view key) {
  // The last character decides the comma, so the caller must have pushed '{' first; back() on an
  // empty string is undefined. After `{"mode":"rule"` the last character is a quote, so a comma is
  // added.
  if (out.back() != '{') out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void append_config_bool(std::string& out, std::string_view key, bool value) {
  append_config_key(out, key);
  out += value ? "true" : "false";
}

void append_config_port(std::string& out, std::string_view key, std::optional<std::uint16_t> port) {
  // No port means no key at all, while a port of 0 is written as 0.
  if (!port) return;
  append_config_key(out, key);
  append_json_uint(out, *port);
}

// The locked part of PATCH, in the change task.
asio::awaitable<ApiResponse> locked_patch(ApiStatePtr shared, UpdateConfigRequest request,
                                          std::optional<common::Mode> mode,
                                          const common::log::LogLevelControl* control) {
  // The level is applied before anything else, so when the control fails the mode and the document
  // are still unchanged. Without a usable control the level is only stored.
  if (request.log_level && control && *control)
    if (auto set = (*control)(*request.log_level); !set) co_return api_error_response(500, set.error());
  // No co_await may follow while this lock is held: the coroutine could resume on another thread,
  // and a standard mutex must be released by the thread that locked it.
  std::unique_lock lock(shared->raw_config->mutex);
  config::RawConfig& raw = shared->raw_config->raw;
  // Tunnel and document change under one exclusive lock, so get_configs cannot read between the
  // two. The document gets fmt_mode's spelling, not the client's.
  if (mode) {
    shared->tunnel->set_mode(*mode);
    raw.mode = std::string(common::fmt_mode(*mode));
    VESK_INFO(kConfigRoutesTarget, "Mode changed to {}", common::fmt_mode(*mode));
  }
  if (request.log_level) raw.log_level = std::move(request.log_level);
  co_return status_response(204);
}

// Writes a copy, so that the document's lock is released before the wait for the file and readers
// are not held up. The edit lock stays held throughout, so no other change made under it can come
// between the copy and the write.
asio::awaitable<ApiResponse> locked_save(ApiStatePtr shared, std::filesystem::path path) {
  config::RawConfig copy;
  {
    std::shared_lock lock(shared->raw_config->mutex);
    copy = shared->raw_config->raw;
  }
  auto op = config::save_raw_config(std::move(path), std::move(copy));
  auto saved = co_await std::move(op);
  if (!saved) co_return api_error_response(500, saved.error().message);
  std::string body = "{\"message\":";
  append_json_string(body, kConfigSaved);
  body.push_back('}');
  co_return json_response(std::move(body));
}

}  // namespace

bool is_patch_log_level(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kLevels{"debug", "info", "warning", "warn", "error", "silent"};
  for (std::string_view level : kLevels)
    if (common::equals_ignore_ascii_case(text, level)) return true;
  return false;
}

// The caller must hold the document's lock, since `raw` is read in place. The mode comes from the
// argument, not from raw.mode.
void write_config_response(std::string& out, const config::RawConfig& raw, common::Mode mode, bool tun_running) {
  out.push_back('{');
  append_config_key(out, "mode");
  append_json_string(out, common::fmt_mode(mode));
  append_config_key(out, "log-level");
  append_json_string(out, raw.log_level ? std::string_view(*raw.log_level) : kDefaultLogLevel);
  append_config_port(out, "mixed-port", raw.mixed_port);
  append_config_port(out, "socks-port", raw.socks_port);
  append_config_port(out, "port", raw.port);
  // Unlike the ports above, this key and the next are present in every answer: with no ports
  // configured, only "redir-port":0 and "tproxy-port":0 appear.
  append_config_port(out, "redir-port", std::uint16_t{0});
  append_config_port(out, "tproxy-port", raw.tproxy_port.value_or(0));
  if (raw.external_controller) {
    append_config_key(out, "external-controller");
    append_json_string(out, *raw.external_controller);
  }
  append_config_bool(out, "allow-lan", raw.allow_lan.value_or(false));
  append_config_key(out, "bind-address");
  append_json_string(out, raw.bind_address ? std::string_view(*raw.bind_address) : kDefaultBindAddress);
  append_config_bool(out, "ipv6", raw.ipv6.value_or(false));
  append_config_bool(out, "tun-enable", tun_running);
  out.push_back('}');
}

asio::awaitable<ApiResponse> get_configs(ApiState& state, ApiRequest&, const PathParams&) {
  std::string body;
  {
    std::shared_lock lock(state.raw_config->mutex);
    write_config_response(body, state.raw_config->raw, state.tunnel->current_mode(),
                          state.tunnel->is_tun_listener_running());
  }
  co_return json_response(std::move(body));
}

asio::awaitable<ApiResponse> patch_config(ApiState& state, UpdateConfigRequest request,
                                          const common::log::LogLevelControl* control) {
  // Both fields are checked before the task starts, so a valid mode sent with a bad log level
  // changes nothing, and a bad request never queues for the edit lock.
  std::optional<common::Mode> mode;
  if (request.mode) {
    auto parsed = common::parse_mode(*request.mode);
    if (!parsed) co_return api_error_response(400, kBodyInvalid);
    mode = *parsed;
  }
  if (request.log_level && !is_patch_log_level(*request.log_level)) co_return api_error_response(400, kBodyInvalid);
  // `control` is captured as a plain pointer, so what it points to must outlive the task, not just
  // the request. The lambda moves its captures out and can therefore run only once.
  auto body = [shared = state.shared_from_this(), request = std::move(request), mode, control]() mutable {
    return locked_patch(std::move(shared), std::move(request), mode, control);
  };
  auto op = run_locked_route("PATCH /configs", std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> patch_configs(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<UpdateConfigRequest>(request, field("mode", &UpdateConfigRequest::mode),
                                             field("log-level", &UpdateConfigRequest::log_level));
  if (!body) co_return rejection_response(body.error());
  auto op = patch_config(state, std::move(*body), common::log::log_level_control());
  co_return co_await std::move(op);
}

asio::awaitable<ApiResponse> save_config(ApiState& state, ApiRequest&, const PathParams&) {
  // Nothing to wait for when there is no file to write.
  if (!state.config_path || state.config_path->empty()) co_return api_error_response(400, kNoBackingConfigFile);
  // The closure takes its own copy of the path and a share in the state, as the save goes on even
  // if the client disconnects.
  auto body = [shared = state.shared_from_this(), path = *state.config_path]() mutable {
    return locked_save(std::move(shared), std::move(path));
  };
  auto op = run_locked_route("POST /api/config/save", std::move(body));
  co_return co_await std::move(op);
}

}  // namespace vesk::api
