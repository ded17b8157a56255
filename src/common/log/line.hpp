// The text form of one event: UTC time stamp, level, target, message and
// " key=value" fields, one line, no thread, file or line information.
//   2025-03-01T12:34:56.123456Z  INFO vesk: vesk starting...
// Message and field values are escaped (escape.hpp), so one event is always
// exactly one line.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace vesk::common::log {

std::string format_log_line(std::chrono::system_clock::time_point time, Level level,
                            std::string_view target, std::string_view message,
                            std::initializer_list<Field> fields, bool colour);

// format_utc_timestamp: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string format_utc_timestamp(std::chrono::system_clock::time_point time);

// colour_from_env: console colours are on unless NO_COLOR is set and not empty.
bool colour_from_env();

}  // namespace vesk::common::log
