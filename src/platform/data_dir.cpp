/*
 * Picks the data folder in a function that depends only on its arguments; data_dir feeds it the
 * effective uid and the environment.
 */
#include "platform/data_dir.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vesk::platform {

std::optional<std::filesystem::path> data_dir_for(bool root, const char* xdg_data_home, const char* home) {
  if (root) return std::filesystem::path(kSystemDataDir);
  // XDG_DATA_HOME counts only when absolute; a relative value is ignored.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home);
  // An empty HOME counts as unset: joined, it would give the relative path .local/share.
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  return data_dir_for(::geteuid() == 0, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace vesk::platform
