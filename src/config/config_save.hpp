// Saving the configuration back to its file, for the control API's save and
// the subscription refresher's auto-save alike.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

// config_backup_path: the file path with ".bak" appended.
std::filesystem::path config_backup_path(const std::filesystem::path& path);

// write_config_file replaces the file at `path` with `text` and keeps the
// previous file, when there was one, at config_backup_path: stale
// temporaries swept, a new 0600 (or the old file's mode) temporary written
// and fsynced, the old file hard-linked over the backup, the temporary
// renamed over the file, the folder fsynced. The file is never missing
// while this runs; on failure it is untouched. Logs "Config saved to {}"
// (target vesk_config). Error: "failed to write config file {}: {}".
// Blocking.
ConfigResult<void> write_config_file(const std::filesystem::path& path, std::string_view text);

// save_raw_config renders `raw` (raw_config_to_yaml; its error ends the
// save before any file is touched) and runs write_config_file on the
// blocking pool. A failure of the blocking task itself gives the write
// error text.
boost::asio::awaitable<ConfigResult<void>> save_raw_config(std::filesystem::path path, RawConfig raw);

}  // namespace vesk::config
