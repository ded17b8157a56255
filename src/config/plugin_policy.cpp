#include "config/plugin_policy.hpp"

#include <atomic>

namespace vesk::config {
namespace {

std::atomic<bool> g_external_plugins_allowed{true};

}  // namespace

bool external_plugins_allowed() noexcept { return g_external_plugins_allowed.load(std::memory_order_acquire); }

void set_external_plugins_allowed(bool allowed) noexcept {
  g_external_plugins_allowed.store(allowed, std::memory_order_release);
}

}  // namespace vesk::config
