// The home directory of a run: the folder of the selector store and of the
// provider caches, and the root that written paths must stay inside.
#pragma once

#include <filesystem>

namespace vesk::config {

// resolve_home_dir: the directory given with -d (the process's
// configuration-directory override) when there is one; else the folder of
// `config_path` when that path has one ("conf/config.yaml" gives "conf");
// else the per-user configuration folder.
std::filesystem::path resolve_home_dir(const std::filesystem::path& config_path);

}  // namespace vesk::config
