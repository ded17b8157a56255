// Args: the parsed command line handed from main to run and to the service
// subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vesk::app {

inline constexpr const char* kDefaultConfigFile = "config.yaml";

// The service subcommands; `install` has its own -f/--config.
struct InstallCommand {
  std::optional<std::filesystem::path> config;
  bool operator==(const InstallCommand&) const = default;
};
struct UninstallCommand {
  bool operator==(const UninstallCommand&) const = default;
};
struct StatusCommand {
  bool operator==(const StatusCommand&) const = default;
};
struct RunServiceCommand {
  bool operator==(const RunServiceCommand&) const = default;
};
using ServiceCommand = std::variant<InstallCommand, UninstallCommand, StatusCommand, RunServiceCommand>;

struct Args {
  std::filesystem::path config = kDefaultConfigFile;  // -f, --config
  std::optional<std::filesystem::path> directory;     // -d, --directory: home directory
  std::optional<std::string> config_string;           // --config-string (base64)
  std::optional<std::string> ext_ui;                  // --ext-ui
  std::optional<std::string> ext_ctl;                 // --ext-ctl
  std::optional<std::string> ext_ctl_tls;             // rejected
  std::optional<std::string> ext_ctl_unix;            // rejected
  std::optional<std::string> ext_ctl_pipe;            // rejected
  std::optional<std::string> secret;                  // --secret; never logged
  std::optional<std::string> post_up;                 // rejected
  std::optional<std::string> post_down;               // rejected
  std::optional<std::string> age_secret_key;          // rejected
  std::optional<ServiceCommand> command;
  std::optional<std::uint32_t> ext_ctl_routing_mark;  // ignored with a warning
  bool test = false;                                  // -t, --test
  bool geodata_mode = false;                          // -m: ignored with a warning
  bool no_external_plugins = false;                   // --no-external-plugins
};

}  // namespace vesk::app
