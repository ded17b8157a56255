#include "config/load_raw_config_file.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "config/raw_config_reader.hpp"

namespace vesk::config {

boost::asio::awaitable<ConfigResult<RawConfig>> load_raw_config_file(std::filesystem::path path) {
  std::string failure;
  try {
    auto read = [path] { return read_raw_config_file(path); };
    // Named, not a temporary of the co_await expression (see spawn_blocking).
    auto op = common::spawn_blocking(std::move(read));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    // The blocking task itself failed (out of memory, for one).
    failure = e.what();
  }
  co_return std::unexpected(
      ConfigError{fmt::format("failed to read config file {}: {}", path.string(), failure)});
}

}  // namespace vesk::config
