// LogLevel and LogRecord: the level of the "log-level" setting and of the
// control API, and one event as the API's log stream shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace vesk::common::log {

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error, Silent };

// log_level_name: "debug", "info", "warning", "error", "silent".
std::string_view log_level_name(LogLevel level) noexcept;

// parse_log_level reads one of the names above (exact spelling).
std::optional<LogLevel> parse_log_level(std::string_view name) noexcept;

// to_log_level maps an event level: trace and debug -> Debug, info -> Info,
// warn -> Warning, error -> Error (never Silent).
LogLevel to_log_level(Level level) noexcept;

struct LogRecord {
  std::string message;  // the event's message only; fields are dropped
  std::chrono::system_clock::time_point time;  // when it was published
  LogLevel level = LogLevel::Info;

  bool operator==(const LogRecord&) const = default;
};

}  // namespace vesk::common::log
