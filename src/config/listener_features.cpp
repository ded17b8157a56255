/*
 * Reports configured listeners whose kind needs a feature that this build lacks.
 * check_listener_features puts each listener to the predicate it is given and gathers the hits in
 * one error, so a user sees the whole list at once. The predicate for later reloads sits in a
 * process-wide atomic that starts empty.
 */
#include "config/listener_features.hpp"

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace vesk::config {
namespace {

std::atomic<ListenerFeatureCheck> g_listener_feature_check{nullptr};

}  // namespace

std::optional<std::string_view> listener_required_feature(const ListenerKind& kind) {
  if (std::holds_alternative<ShadowsocksListener>(kind)) return "listener-shadowsocks";
  return std::nullopt;
}

ConfigResult<void> check_listener_features(std::span<const ListenerConfig> listeners,
                                           ListenerFeatureCheck required) {
  std::string items;
  for (const auto& l : listeners) {
    const auto feature = required(l.kind);
    if (!feature) continue;
    if (!items.empty()) items += ", ";
    items += fmt::format("'{}' (type {}, needs feature '{}')", l.name, listener_type_name(l.kind), *feature);
  }
  if (items.empty()) return {};
  return std::unexpected(ConfigError{fmt::format(
      "these listeners need features that this build of vesk lacks; remove them or use a build with "
      "the feature: {}",
      items)});
}

ListenerFeatureCheck listener_feature_check() noexcept {
  return g_listener_feature_check.load(std::memory_order_acquire);
}

bool set_listener_feature_check(ListenerFeatureCheck check) noexcept {
  ListenerFeatureCheck expected = nullptr;
  // The exchange succeeds only while the slot holds nullptr, so of two racing callers with real
  // checks one gets true and the other changes nothing.
  return g_listener_feature_check.compare_exchange_strong(expected, check, std::memory_order_acq_rel);
}

}  // namespace vesk::config
