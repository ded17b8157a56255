// The per-user data folder and, for the service running as root, the
// system-wide one: where the program keeps files it writes for itself
// (extracted libraries, state of system settings), joined with "vesk" by
// each user.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::platform {

// The system-wide data folder used when the process runs as root.
inline constexpr const char* kSystemDataDir = "/var/lib";

// data_dir: /var/lib when the process runs as root (effective uid 0);
// otherwise $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; none when neither can be told. Reads the environment
// on every call.
std::optional<std::filesystem::path> data_dir();

// data_dir_for: the same choice from given values (null = unset).
std::optional<std::filesystem::path> data_dir_for(bool root, const char* xdg_data_home, const char* home);

}  // namespace vesk::platform
