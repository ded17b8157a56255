/*
 * Holds the parts of the start path that do not depend on the configuration type, so the templates
 * in the header can share them. obtain_raw_config yields the raw configuration together with its
 * origin, and that flag later steers build_error and log_loaded. Failures are returned as
 * ContextError values, except a refused log level, which is only logged.
 */
#include "app/start_path.hpp"

#include <fmt/format.h>

#include "common/log/escape.hpp"
#include "config/config_string.hpp"

namespace vesk::app::start_path_detail {

using common::ContextError;

boost::asio::awaitable<std::expected<Obtained, ContextError>> obtain_raw_config(
    const std::function<boost::asio::awaitable<config::ConfigResult<config::RawConfig>>(std::filesystem::path)>&
        load,
    const std::filesystem::path& path, const std::optional<std::string>& config_string) {
  // Presence alone decides: an empty string still counts as given, and the file is then not read.
  if (config_string) {
    auto raw = config::decode_config_string(*config_string);
    if (!raw) co_return std::unexpected(ContextError(std::move(raw.error().message)));
    co_return Obtained{std::move(*raw), /*from_string=*/true};
  }
  auto read = load(path);
  auto raw = co_await std::move(read);
  if (!raw) co_return std::unexpected(ContextError(std::move(raw.error().message)));
  co_return Obtained{std::move(*raw), /*from_string=*/false};
}

ContextError build_error(ContextError error, bool from_string) {
  if (!from_string) return error;
  // Rebuilt from the innermost cause out, with the prefix on the outermost.
  const auto causes = error.causes();
  if (causes.empty()) return ContextError(fmt::format("--config-string: {}", error.message()));
  // With message A and causes B, C this starts from C, wraps it in B, then in the prefixed A, so
  // the causes read B, C as before.
  ContextError wrapped(causes.back());
  for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) wrapped = std::move(wrapped).context(*it);
  return std::move(wrapped).context(fmt::format("--config-string: {}", error.message()));
}

std::expected<common::SocketAddr, ContextError> parse_ext_ctl(const std::string& text) {
  auto addr = common::parse_socket_addr(text);
  if (!addr)
    return std::unexpected(ContextError(
        fmt::format("--ext-ctl: invalid address '{}': {}", text, common::fmt_addr_parse_error(addr.error()))));
  return *addr;
}

void log_loaded(const std::filesystem::path& path, bool from_string) {
  if (from_string)
    VESK_INFO(kTarget, "Config loaded from --config-string");
  else
    VESK_INFO(kTarget, "Config loaded from {}", path.string());
}

void apply_configured_log_level(std::string_view level, const common::log::LogLevelControl* control,
                                bool variable_set) {
  // A null pointer and an empty control both mean there is no filter to change.
  if (variable_set || level.empty() || !control || !*control) return;
  if (auto applied = (*control)(level); !applied)
    VESK_WARN(kTarget, "log-level '{}' not applied: {}", common::log::escape_for_log(level), applied.error());
}

}  // namespace vesk::app::start_path_detail
