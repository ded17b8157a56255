/*
 * Converts LogLevel to and from its fixed names through one table indexed by the enum value, and
 * folds event levels into the coarser LogLevel set.
 */
#include "common/log/record.hpp"

#include <array>

namespace vesk::common::log {
namespace {

// Entries must follow the order of LogLevel: parsing "warning" stops at index 2, which is cast to
// LogLevel::Warning.
constexpr std::array<std::string_view, 5> kLogLevelNames{"debug", "info", "warning", "error",
                                                         "silent"};

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  return kLogLevelNames[static_cast<std::size_t>(level)];
}

std::optional<LogLevel> parse_log_level(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kLogLevelNames.size(); ++i)
    if (kLogLevelNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

LogLevel to_log_level(Level level) noexcept {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return LogLevel::Debug;
    case Level::Info: return LogLevel::Info;
    case Level::Warn: return LogLevel::Warning;
    case Level::Error: return LogLevel::Error;
  }
  return LogLevel::Error;
}

}  // namespace vesk::common::log
