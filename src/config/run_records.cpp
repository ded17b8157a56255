#include "config/run_records.hpp"

namespace vesk::config {

common::AsyncMutex& config_update_lock() {
  // Never destroyed: tasks may still wait on it while the process exits.
  static auto* lock = new common::AsyncMutex();
  return *lock;
}

}  // namespace vesk::config
