// The per-user configuration directory and the process-wide override that the
// command line's home directory sets. Default database paths, geosite search
// candidates and the fake-IP snapshot start from resolve_config_dir().
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::common {

// config_dir returns $XDG_CONFIG_HOME/vesk when XDG_CONFIG_HOME is set, else
// $HOME/.config/vesk when HOME is set, else the relative path "./vesk".
// Reads the environment on every call; never fails.
std::filesystem::path config_dir();

// config_dir_override returns the path stored by set_config_dir_override, or
// nothing while no path has been stored.
std::optional<std::filesystem::path> config_dir_override();

// set_config_dir_override stores `dir` once for the whole process. Returns
// true when this call filled the slot; a later call returns false and drops
// its value. Thread-safe.
bool set_config_dir_override(std::filesystem::path dir);

// resolve_config_dir returns the override when it has been set, else
// config_dir().
std::filesystem::path resolve_config_dir();

}  // namespace vesk::common
