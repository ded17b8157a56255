// Args: the parsed command line handed from main to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::app {

inline constexpr const char* kDefaultConfigFile = "config.yaml";

struct Args {
  std::filesystem::path config = kDefaultConfigFile;  // -f, --config
  std::optional<std::filesystem::path> directory;     // -d, --directory: home directory
  std::optional<std::string> config_string;           // --config-string (base64)
  std::optional<std::string> ext_ui;                  // --ext-ui
  std::optional<std::string> ext_ctl;                 // --ext-ctl
  std::optional<std::string> secret;                  // --secret
  bool test = false;                                  // -t, --test
};

}  // namespace vesk::app
