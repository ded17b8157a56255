// The control API's settings of a built configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/ip_addr.hpp"

namespace vesk::config {

struct ControllerSettings {
  std::optional<common::SocketAddr> external_controller{};
  std::optional<std::string> secret{};  // never logged
  std::optional<std::filesystem::path> external_ui{};
  std::optional<std::string> external_ui_url{};
};

}  // namespace vesk::config
