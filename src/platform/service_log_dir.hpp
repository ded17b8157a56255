// Where the service writes its daily log files.
#pragma once

#include <filesystem>

namespace vesk::platform {

// The system-wide log directory used when the service runs as root.
inline constexpr const char* kSystemLogDir = "/var/log/vesk";

// service_log_dir: /var/log/vesk when the process runs as root (effective
// uid 0), otherwise the folder "logs" in `home`, the service's home directory.
std::filesystem::path service_log_dir(const std::filesystem::path& home);

}  // namespace vesk::platform
