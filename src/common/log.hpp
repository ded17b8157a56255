// Structured logging front end: every component logs through these calls.
// An event has a level, a target (the emitting module's path, such as
// "vesk_config::proxy_parser") and a message, plus optional fields rendered as
// " key=value". The pipeline behind it (filter, console or file output, the
// broadcast to API clients) is installed once at start-up; before that, and in
// unit tests, events pass the filter "info" and go to standard error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::common::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One structured field of an event.
struct Field {
  std::string_view key;
  std::string value;
};

// enabled tells whether an event of `level` from `target` would reach any
// output (the filter, or a subscribed broadcast receiver). Cheap; callers test
// it before formatting.
bool enabled(Level level, std::string_view target) noexcept;

// emit records one event. Thread-safe; never blocks on disk (the service log
// file is fed through a bounded queue).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace vesk::common::log

// VESK_LOG(level, target, fmt, args...): formats only when the event is enabled.
#define VESK_LOG(level, target, ...)                                        \
  do {                                                                      \
    if (::vesk::common::log::enabled((level), (target)))                    \
      ::vesk::common::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define VESK_TRACE(target, ...) VESK_LOG(::vesk::common::log::Level::Trace, target, __VA_ARGS__)
#define VESK_DEBUG(target, ...) VESK_LOG(::vesk::common::log::Level::Debug, target, __VA_ARGS__)
#define VESK_INFO(target, ...) VESK_LOG(::vesk::common::log::Level::Info, target, __VA_ARGS__)
#define VESK_WARN(target, ...) VESK_LOG(::vesk::common::log::Level::Warn, target, __VA_ARGS__)
#define VESK_ERROR(target, ...) VESK_LOG(::vesk::common::log::Level::Error, target, __VA_ARGS__)

// VESK_LOG_FIELDS(level, target, message, {"key", value}...): an event with
// structured fields. `message` is any expression convertible to string_view;
// it and the field values are evaluated only when the event is enabled.
//   VESK_LOG_FIELDS(Level::Error, "vesk", "vesk stopped with an error",
//                   {"error", err.message()});
#define VESK_LOG_FIELDS(level, target, message, ...)                        \
  do {                                                                      \
    if (::vesk::common::log::enabled((level), (target)))                    \
      ::vesk::common::log::emit((level), (target), (message), {__VA_ARGS__}); \
  } while (0)
