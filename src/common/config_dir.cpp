#include "common/config_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vesk::common {
namespace {

constexpr const char* kAppDirName = "vesk";

// Set-once cell: the writer fills `value` under the mutex and then publishes
// `is_set`; readers that see `is_set` read `value` without a lock, since it
// never changes again.
struct OverrideCell {
  std::mutex mu;
  std::atomic<bool> is_set{false};
  std::filesystem::path value;
};

OverrideCell& override_cell() {
  static OverrideCell cell;
  return cell;
}

}  // namespace

std::filesystem::path config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
    return std::filesystem::path(xdg) / kAppDirName;
  if (const char* home = std::getenv("HOME"))
    return std::filesystem::path(home) / ".config" / kAppDirName;
  return std::filesystem::path(".") / kAppDirName;
}

std::optional<std::filesystem::path> config_dir_override() {
  OverrideCell& cell = override_cell();
  if (!cell.is_set.load(std::memory_order_acquire)) return std::nullopt;
  return cell.value;
}

bool set_config_dir_override(std::filesystem::path dir) {
  OverrideCell& cell = override_cell();
  std::lock_guard lock(cell.mu);
  if (cell.is_set.load(std::memory_order_relaxed)) return false;
  cell.value = std::move(dir);
  cell.is_set.store(true, std::memory_order_release);
  return true;
}

std::filesystem::path resolve_config_dir() {
  if (auto dir = config_dir_override()) return *std::move(dir);
  return config_dir();
}

}  // namespace vesk::common
