/*
 * Chooses the log folder by effective uid; root's choice ignores home.
 */
#include "platform/service_log_dir.hpp"

#include <unistd.h>

namespace vesk::platform {

std::filesystem::path service_log_dir(const std::filesystem::path& home) {
  if (::geteuid() == 0) return kSystemLogDir;
  return home / "logs";
}

}  // namespace vesk::platform
