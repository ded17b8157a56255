/*
 * Holds one process-wide atomic flag, stored with release and loaded with acquire ordering, so
 * threads share it without locks.
 */
#include "config/test_mode.hpp"

#include <atomic>

namespace vesk::config {
namespace {

std::atomic<bool> g_test_mode{false};

}  // namespace

bool config_test_mode() noexcept { return g_test_mode.load(std::memory_order_acquire); }

void set_config_test_mode() noexcept { g_test_mode.store(true, std::memory_order_release); }

}  // namespace vesk::config
