/*
 * Carries out the steps beneath the subscription routes. A URL becomes parsed content through
 * download_subscription and decode_subscription, preresolve_subscription_ech then works on its
 * proxies, and apply_subscription_merge puts it into a configuration copy and applies that. Saving
 * comes last, since it writes what the state holds at that moment and not the caller's edited
 * copy. Failures are returned as expected values, which the routes turn into answers.
 */
#include "api/subscription_update.hpp"

#include "common/asio_frame_warning.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/api_error.hpp"
#include "api/json_text.hpp"
#include "api/runtime_edit.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/config_save.hpp"
#include "config/ech_dns.hpp"
#include "config/internal_http/http_get.hpp"
#include "config/proxy_provider.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

std::unexpected<SubscriptionFetchError> subscription_fetch_failure(SubscriptionFetchError::Kind kind,
                                                                   std::string text) {
  return std::unexpected(SubscriptionFetchError{kind, std::move(text)});
}

}  // namespace

// Whole seconds since 1970, with the fraction dropped; a clock set before 1970 gives 0 instead of
// a negative time.
std::int64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

SubscriptionServices default_subscription_services() {
  SubscriptionServices s;
  s.get = [](std::string url, common::OutboundProxyPtr proxy) {
    return config::http_get(std::move(url), {}, std::move(proxy));
  };
  s.build = config::default_runtime_build_services();
  s.now = unix_now_seconds;
  return s;
}

std::expected<config::SubscriptionContent, SubscriptionFetchError> decode_subscription(const config::ByteBuffer& body,
                                                                                       bool strict) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // The encoding is checked first, so the parser is handed valid UTF-8 only. Both kinds of fault
  // are reported as PayloadDefect.
  if (auto fault = common::utf8_fault(text))
    return subscription_fetch_failure(SubscriptionFetchError::Kind::PayloadDefect,
                                      fmt::format("subscription body is not UTF-8: {}", fault->description));
  auto parsed = config::parse_subscription(text, strict);
  if (!parsed) return subscription_fetch_failure(SubscriptionFetchError::Kind::PayloadDefect, std::move(parsed.error()));
  return std::move(*parsed);
}

asio::awaitable<std::expected<config::SubscriptionContent, SubscriptionFetchError>> download_subscription(
    common::DialerRegistryCellPtr registry, std::optional<std::string> proxy_name, std::string url, bool strict,
    const SubscriptionServices& services) {
  // The proxy is resolved before any request is made, and its failure has a kind of its own so
  // that the route can tell it from a failed fetch.
  auto proxy = config::resolve_download_proxy(registry, proxy_name);
  if (!proxy) co_return subscription_fetch_failure(SubscriptionFetchError::Kind::DownloadProxy, std::move(proxy.error()));
  // An unset service falls back to the default download. `get` is a local copy, so the callable
  // lives in this coroutine's frame until the wait is over.
  auto get = services.get ? services.get : default_subscription_services().get;
  auto op = get(std::move(url), std::move(*proxy));
  auto body = co_await std::move(op);
  // http_get's texts already show URLs without userinfo and query.
  if (!body) co_return subscription_fetch_failure(SubscriptionFetchError::Kind::Transport, body.error().chain());
  co_return decode_subscription(*body, strict);
}

asio::awaitable<std::expected<void, std::string>> preresolve_subscription_ech(config::SubscriptionContent& content,
                                                                             bool strict,
                                                                             const SubscriptionServices& services) {
  // A supplied resolver takes precedence; otherwise the configuration module's own is used, with
  // the same arguments.
  if (services.build.preresolve_ech) {
    auto op = services.build.preresolve_ech(content.proxies, strict);
    co_return co_await std::move(op);
  }
  auto op = config::preresolve_ech(content.proxies, strict);
  co_return co_await std::move(op);
}

// The result is copied before the lock is released, so callers get a consistent configuration they
// can edit across waits without holding the mutex.
config::RawConfig stored_config_copy(const ApiState& state) {
  std::shared_lock lock(state.raw_config->mutex);
  return state.raw_config->raw;
}

// The match is exact and the first one wins. The pointer is borrowed from `raw`: it ends with the
// list or when the list reallocates, and on the live configuration the caller must hold its mutex.
config::RawSubscription* find_subscription(config::RawConfig& raw, std::string_view name) {
  if (!raw.subscriptions) return nullptr;
  for (config::RawSubscription& entry : *raw.subscriptions)
    if (entry.name == name) return &entry;
  return nullptr;
}

asio::awaitable<std::expected<config::SubscriptionMergeCounts, Refusal>> apply_subscription_merge(
    ApiState& state, config::RawConfig edited, std::string name, config::SubscriptionContent content,
    const SubscriptionServices& services) {
  // The merge changes `edited` in place, so it has to come before the move into
  // apply_runtime_edit. The counts are returned only if that apply succeeds.
  const auto counts = config::merge_subscription(edited, name, std::move(content));
  if (!counts)
    co_return std::unexpected(Refusal{404, "subscription not found"});
  auto op = apply_runtime_edit(std::move(edited), state, services.build);
  auto applied = co_await std::move(op);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return *counts;
}

asio::awaitable<std::expected<bool, std::string>> save_stored_config(std::optional<std::filesystem::path> config_path,
                                                                     const ApiState& state) {
  // False means there was no file to write, true that the save succeeded; a failed save returns
  // its message instead.
  if (!config_path || config_path->empty()) co_return false;
  auto op = config::save_raw_config(*config_path, stored_config_copy(state));
  auto saved = co_await std::move(op);
  if (!saved) co_return std::unexpected(std::move(saved.error().message));
  co_return true;
}

asio::awaitable<std::expected<bool, std::string>> persist_subscription_change(std::string name,
                                                                             const ApiState& state) {
  // The same test as in save_stored_config, made here first so that the skipped save is logged
  // with the subscription's name.
  if (!state.config_path || state.config_path->empty()) {
    VESK_WARN(kSubscriptionLogTarget,
              "subscription '{}' change not persisted \xE2\x80\x94 no backing config file (--config-string)", name);
    co_return false;
  }
  auto op = save_stored_config(state.config_path, state);
  co_return co_await std::move(op);
}

ApiResponse subscription_change_response(std::string_view message, const config::SubscriptionMergeCounts& counts,
                                         bool persisted) {
  // Keys are written in alphabetical order, for example {"group_count":2,"message":"subscription
  // added","persisted":true,"proxy_count":14,"rule_count":0}.
  std::string body = "{\"group_count\":";
  append_json_uint(body, counts.proxy_groups);
  body += ",\"message\":";
  append_json_string(body, message);
  body += ",\"persisted\":";
  body += persisted ? "true" : "false";
  body += ",\"proxy_count\":";
  append_json_uint(body, counts.proxies);
  body += ",\"rule_count\":";
  append_json_uint(body, counts.rules);
  body.push_back('}');
  return json_response(std::move(body));
}

}  // namespace vesk::api
