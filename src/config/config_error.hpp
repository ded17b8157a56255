// ConfigError: the error of reading and building a configuration. It carries
// one message text, shown to the user as is.
#pragma once

#include <expected>
#include <string>

namespace vesk::config {

struct ConfigError {
  std::string message;
  bool operator==(const ConfigError&) const = default;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

}  // namespace vesk::config
