/*
 * Keeps the process-wide switch for external plugins and classifies plugin names; neither answer
 * takes the other into account.
 */
#include "config/plugin_policy.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace vesk::config {
namespace {

std::atomic<bool> g_external_plugins_allowed{true};

constexpr std::array<std::string_view, 9> kBuiltinPlugins = {
    "obfs", "simple-obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls", "jls", "ech-tls-tunnel", "kcptun"};

}  // namespace

// Pairs with the release store in the setter: a thread that reads the new value also sees what was
// written before it.
bool external_plugins_allowed() noexcept { return g_external_plugins_allowed.load(std::memory_order_acquire); }

void set_external_plugins_allowed(bool allowed) noexcept {
  g_external_plugins_allowed.store(allowed, std::memory_order_release);
}

bool is_external_plugin(std::optional<std::string_view> plugin) noexcept {
  if (!plugin || plugin->empty()) return false;
  return std::ranges::find(kBuiltinPlugins, *plugin) == kBuiltinPlugins.end();
}

}  // namespace vesk::config
