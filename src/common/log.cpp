// Placeholder sink until the logging pipeline is installed: info and above to
// standard error.
#include "common/log.hpp"

#include <cstdio>

namespace vesk::common::log {

bool enabled(Level level, std::string_view) noexcept { return level >= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("{} {}: {}", kNames[static_cast<int>(level)], target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace vesk::common::log
