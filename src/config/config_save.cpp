/*
 * Renders a configuration to YAML and puts it on disk in two stages: save_raw_config renders
 * inside the coroutine, then hands the path and text to the blocking pool, where write_config_file
 * replaces the file. An error from the file step and an exception from the task both go through
 * write_error, so they read alike.
 */
#include "config/config_save.hpp"

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "config/raw_config_writer.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kTarget = "vesk_config";

ConfigError write_error(const std::filesystem::path& path, std::string_view why) {
  return ConfigError{fmt::format("failed to write config file {}: {}", path.string(), why)};
}

}  // namespace

std::filesystem::path config_backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  // Added to the whole name, not swapped for the extension: config.yaml becomes config.yaml.bak.
  backup += ".bak";
  return backup;
}

ConfigResult<void> write_config_file(const std::filesystem::path& path, std::string_view text) {
  auto written = common::write_file_atomic_with_backup(path, text, config_backup_path(path));
  if (!written) return std::unexpected(write_error(path, written.error().message()));
  VESK_INFO(kTarget, "Config saved to {}", path.string());
  return {};
}

boost::asio::awaitable<ConfigResult<void>> save_raw_config(std::filesystem::path path, RawConfig raw) {
  auto text = raw_config_to_yaml(raw);
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::string failure;
  try {
    // The closure owns its path and text. The path is copied, not moved, because the error text
    // below still needs it.
    auto write = [path, text = std::move(*text)] { return write_config_file(path, text); };
    // Named, not a temporary of the co_await expression (see spawn_blocking).
    auto op = common::spawn_blocking(std::move(write));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(write_error(path, failure));
}

}  // namespace vesk::config
