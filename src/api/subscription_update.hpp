// The steps of a subscription update that the control API's subscription
// routes and the application's periodic refresher share: the download
// (outside any lock, so a slow server blocks no edit), the locked merge and
// apply, and the write-back of the stored document. Each caller words its
// own logs and answers around them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/rebuild_steps.hpp"
#include "common/context_error.hpp"
#include "common/outbound/outbound.hpp"
#include "config/internal_http/byte_buffer.hpp"
#include "config/raw_config.hpp"
#include "config/runtime_config.hpp"
#include "config/subscription_document.hpp"
#include "config/subscription_merge.hpp"

namespace vesk::api {

inline constexpr std::string_view kSubscriptionLogTarget = "vesk_api::routes";

// SubscriptionGet: one download of a subscription document through the
// given proxy (null: direct).
using SubscriptionGet = std::function<boost::asio::awaitable<std::expected<config::ByteBuffer, common::ContextError>>(
    std::string url, common::OutboundProxyPtr proxy)>;

// SubscriptionServices: what an update reaches outside the process; tests
// replace them.
struct SubscriptionServices {
  SubscriptionGet get;                  // http_get with no extra headers
  config::RuntimeBuildServices build;   // ECH pre-resolution and the rebuild
  std::function<std::int64_t()> now;    // unix_now_seconds
};
SubscriptionServices default_subscription_services();

// unix_now_seconds: the wall clock in whole seconds since 1970 (0 before).
std::int64_t unix_now_seconds();

// SubscriptionFetchError: why a download gave no content.
//   DownloadProxy  the entry's "proxy" names no known outbound (or is blank)
//   Transport      the download itself failed; worth retrying soon
//   PayloadDefect  the document the server sent is at fault (not UTF-8, or
//                  not a subscription document): retrying at once would
//                  fetch the same
struct SubscriptionFetchError {
  enum class Kind : std::uint8_t { DownloadProxy, Transport, PayloadDefect };
  Kind kind;
  std::string text;  // URLs in it lose userinfo and query
};

// download_subscription: resolve_download_proxy of `proxy_name` in
// `registry`, the download, the UTF-8 check ("subscription body is not
// UTF-8: {}") and parse_subscription with `strict`.
boost::asio::awaitable<std::expected<config::SubscriptionContent, SubscriptionFetchError>> download_subscription(
    common::DialerRegistryCellPtr registry, std::optional<std::string> proxy_name, std::string url, bool strict,
    const SubscriptionServices& services);

// decode_subscription: the UTF-8 check and the parse of a downloaded body;
// every failure is a PayloadDefect.
std::expected<config::SubscriptionContent, SubscriptionFetchError> decode_subscription(const config::ByteBuffer& body,
                                                                                       bool strict);

// preresolve_subscription_ech: ECH pre-resolution of the content's nodes
// (fills in "ech-opts" configurations); the error only in strict mode, as
// the check gives it (callers add "(strict mode)").
boost::asio::awaitable<std::expected<void, std::string>> preresolve_subscription_ech(
    config::SubscriptionContent& content, bool strict, const SubscriptionServices& services);

// stored_config_copy: a copy of the stored document, taken under its read
// lock.
config::RawConfig stored_config_copy(const ApiState& state);

// find_subscription: the first entry named `name` exactly, or null.
config::RawSubscription* find_subscription(config::RawConfig& raw, std::string_view name);

// apply_subscription_merge: merge_subscription of `content` into `edited`
// under `name` (an entry of that name must be there), then
// apply_runtime_edit. Call it holding config_edit_lock. On success the
// merged document is stored and running; the counts are the whole
// document's.
boost::asio::awaitable<std::expected<config::SubscriptionMergeCounts, Refusal>> apply_subscription_merge(
    ApiState& state, config::RawConfig edited, std::string name, config::SubscriptionContent content,
    const SubscriptionServices& services);

// save_stored_config: the stored document written to `config_path` by
// save_raw_config. False without a path (nothing written); the writer's
// message on failure. Call it holding config_edit_lock, so that what is
// written is what runs.
boost::asio::awaitable<std::expected<bool, std::string>> save_stored_config(
    std::optional<std::filesystem::path> config_path, const ApiState& state);

// persist_subscription_change: save_stored_config of the state's
// configuration path; without one it warns "subscription '{}' change not
// persisted — no backing config file (--config-string)" and gives false.
boost::asio::awaitable<std::expected<bool, std::string>> persist_subscription_change(std::string name,
                                                                                    const ApiState& state);

// subscription_change_response: 200 with {"group_count", "message",
// "persisted", "proxy_count", "rule_count"} in that (byte) order.
ApiResponse subscription_change_response(std::string_view message, const config::SubscriptionMergeCounts& counts,
                                         bool persisted);

}  // namespace vesk::api
