/*
 * Tries three sources in turn and takes the first that answers; a bare "config.yaml" has no parent
 * folder and reaches the last.
 */
#include "config/home_dir.hpp"

#include "common/config_dir.hpp"

namespace vesk::config {

std::filesystem::path resolve_home_dir(const std::filesystem::path& config_path) {
  if (auto dir = common::config_dir_override()) return *dir;
  if (std::filesystem::path parent = config_path.parent_path(); !parent.empty()) return parent;
  return common::config_dir();
}

}  // namespace vesk::config
