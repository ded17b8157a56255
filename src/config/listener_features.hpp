// Listener kinds that this build cannot serve. Start-up refuses a
// configuration with such a listener; the control API's full reload checks a
// new configuration the same way once start-up has filled
// listener_feature_check.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "config/config_error.hpp"
#include "config/listener_config.hpp"

namespace vesk::config {

// A predicate from a listener kind to the build feature it needs and this
// build lacks, or nothing.
using ListenerFeatureCheck = std::optional<std::string_view> (*)(const ListenerKind& kind);

// listener_required_feature: "listener-shadowsocks" for shadowsocks; nothing
// for mixed, http, socks5 and tproxy.
std::optional<std::string_view> listener_required_feature(const ListenerKind& kind);

// check_listener_features fails when `required` names a feature for any entry,
// with one error listing every such entry, in order, as
// "'{name}' (type {kind}, needs feature '{feature}')" joined by ", ".
ConfigResult<void> check_listener_features(std::span<const ListenerConfig> listeners,
                                           ListenerFeatureCheck required);

// The process-wide slot of the check for reloads: nullptr while empty.
// set_listener_feature_check fills it once; later calls return false and
// leave the first value. Thread-safe.
ListenerFeatureCheck listener_feature_check() noexcept;
bool set_listener_feature_check(ListenerFeatureCheck check) noexcept;

}  // namespace vesk::config
