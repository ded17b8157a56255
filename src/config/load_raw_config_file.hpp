// The asynchronous configuration file load. Kept apart from
// raw_config_reader.hpp so that only its callers see Asio.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "config/config_error.hpp"
#include "config/raw_config.hpp"

namespace vesk::config {

// load_raw_config_file reads and parses the file (read_raw_config_file) on the
// blocking pool of the caller's execution context and resumes the caller on
// its own executor. A failure of the blocking task itself is reported as
// "failed to read config file {path}: {error}".
boost::asio::awaitable<ConfigResult<RawConfig>> load_raw_config_file(std::filesystem::path path);

}  // namespace vesk::config
