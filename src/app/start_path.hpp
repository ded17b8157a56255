// The start path: from the command line's configuration inputs to the run
// loop (run_main_future) or to the end of the configuration test
// (run_config_test). Both obtain the raw configuration from --config-string
// or the file, build the runtime configuration and refuse listener kinds that
// this build cannot serve.
//
// The services the start path calls (load, build, early interface binding,
// run loop) come in as StartServices, so that tests run it over fakes. Config
// is the built runtime configuration; the start path reads and overrides its
// `controller` settings (secret, external controller address, external UI
// folder) and reads its `listeners` (ListenerConfig list).
//
// All log events carry the target "vesk".
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/asio_frame_warning.hpp"
#include "common/async/oneshot.hpp"
#include "common/context_error.hpp"
#include "common/ip_addr.hpp"
#include "common/log.hpp"
#include "common/log/broadcast.hpp"
#include "common/log/filter.hpp"
#include "common/log/pipeline.hpp"
#include "common/outbound_iface.hpp"
#include "config/config_error.hpp"
#include "config/listener_features.hpp"
#include "config/raw_config.hpp"

namespace vesk::app {

using StartResult = std::expected<void, common::ContextError>;
// StartupHook: called once when start-up has completed (never in test mode).
using StartupHook = std::function<StartResult()>;
// The early outbound-interface binding; dropping it releases the binding.
using OutboundBinding = std::optional<common::OutboundIfaceGuard>;

// The service manager's stop request; only a service run has a receiver.
struct ServiceStop {};
using ServiceStopReceiver = common::oneshot::Receiver<ServiceStop>;

// What run_main_future hands to the run loop besides the configuration.
struct RunLoopInputs {
  // None when the configuration came from --config-string.
  std::optional<std::filesystem::path> config_path;
  // The home directory the configuration was built with; none with
  // --config-string.
  std::optional<std::filesystem::path> home_dir{};
  common::log::LogBroadcast log_sender;
  std::optional<StartupHook> startup_hook{};
  OutboundBinding binding{};
  std::optional<ServiceStopReceiver> stop_receiver{};
};

template <class Config>
struct StartServices {
  // Reads and parses the configuration file; its errors are shown unchanged.
  std::function<boost::asio::awaitable<config::ConfigResult<config::RawConfig>>(std::filesystem::path)>
      load_raw_config_file;
  // The home directory of a configuration read from `path`.
  std::function<std::filesystem::path(const std::filesystem::path& path)> resolve_home_dir;
  std::function<boost::asio::awaitable<std::expected<Config, common::ContextError>>(
      config::RawConfig, std::optional<std::filesystem::path> home)>
      build_runtime_config;
  std::function<OutboundBinding(const config::RawConfig&)> bind_outbound_interface_early;
  std::function<boost::asio::awaitable<StartResult>(Config, RunLoopInputs)> run_loop;
};

// The inputs of run_main_future, as run hands them over.
struct MainInputs {
  std::filesystem::path config_path;
  std::optional<std::string> config_string{};
  std::optional<std::string> ext_ui{};
  std::optional<std::string> ext_ctl{};
  std::optional<std::string> secret{};  // never logged
  common::log::LogBroadcast log_sender;
  std::optional<StartupHook> startup_hook{};
};

namespace start_path_detail {

inline constexpr const char* kTarget = "vesk";

// The raw configuration and where it came from.
struct Obtained {
  config::RawConfig raw;
  bool from_string = false;
};

// From --config-string when given (it takes precedence), else from the file.
boost::asio::awaitable<std::expected<Obtained, common::ContextError>> obtain_raw_config(
    const std::function<boost::asio::awaitable<config::ConfigResult<config::RawConfig>>(std::filesystem::path)>&
        load,
    const std::filesystem::path& path, const std::optional<std::string>& config_string);

// A build failure of a configuration from the string gets the
// "--config-string: " prefix; its causes stay.
common::ContextError build_error(common::ContextError error, bool from_string);

// "--ext-ctl: invalid address '{}': {}".
std::expected<common::SocketAddr, common::ContextError> parse_ext_ctl(const std::string& text);

void log_loaded(const std::filesystem::path& path, bool from_string);

// apply_configured_log_level: the configuration's "log-level" replaces the
// start-up filter through `control`, unless the log filter variable was set
// (`variable_set`): a filter given for one run outranks the file. An empty
// level changes nothing; one the control refuses leaves the filter as it
// was, with a warning.
void apply_configured_log_level(std::string_view level, const common::log::LogLevelControl* control,
                                bool variable_set);

}  // namespace start_path_detail

// run_main_future: the normal run. Completes with the run loop's result, or
// earlier with the first start-up error; nothing has been started then, and
// the early binding has been released.
template <class Config>
boost::asio::awaitable<StartResult> run_main_future(StartServices<Config> services, MainInputs in) {
  namespace d = start_path_detail;
  // 1.
  auto obtain = d::obtain_raw_config(services.load_raw_config_file, in.config_path, in.config_string);
  auto obtained = co_await std::move(obtain);
  if (!obtained) co_return std::unexpected(std::move(obtained.error()));
  const bool from_string = obtained->from_string;

  // 2. Held until the run loop takes it; every early return below drops it.
  OutboundBinding binding = services.bind_outbound_interface_early(obtained->raw);

  // 3.
  std::optional<std::filesystem::path> home;
  if (!from_string) home = services.resolve_home_dir(in.config_path);

  // 4.
  auto build = services.build_runtime_config(std::move(obtained->raw), home);
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(d::build_error(std::move(built.error()), from_string));
  Config config = std::move(*built);
  d::log_loaded(in.config_path, from_string);
  d::apply_configured_log_level(config.log_level, common::log::log_level_control(),
                                std::getenv(common::log::kLogFilterVariable) != nullptr);

  // 5. Only the runtime configuration changes; the raw one keeps the values
  // of the file or string. An empty value counts as given.
  if (in.secret) {
    config.controller.secret = std::move(*in.secret);
    VESK_INFO(d::kTarget, "API secret overridden by --secret");
  }
  if (in.ext_ctl) {
    auto addr = d::parse_ext_ctl(*in.ext_ctl);
    if (!addr) co_return std::unexpected(std::move(addr.error()));
    config.controller.external_controller = *addr;
    VESK_INFO(d::kTarget, "External controller overridden by --ext-ctl: {}", addr->to_string());
  }
  if (in.ext_ui) {
    config.controller.external_ui = std::filesystem::path(std::move(*in.ext_ui));
    VESK_INFO(d::kTarget, "External UI overridden by --ext-ui");
  }

  // 6.
  if (auto ok = config::check_listener_features(config.listeners, config::listener_required_feature); !ok)
    co_return std::unexpected(common::ContextError(std::move(ok.error().message)));

  // 7. First fill wins.
  (void)config::set_listener_feature_check(config::listener_required_feature);

  // 8.
  RunLoopInputs loop_inputs{
      .config_path = from_string ? std::nullopt : std::optional(in.config_path),
      .home_dir = std::move(home),
      .log_sender = std::move(in.log_sender),
      .startup_hook = std::move(in.startup_hook),
      .binding = std::move(binding),
      .stop_receiver = std::nullopt,
  };
  auto loop = services.run_loop(std::move(config), std::move(loop_inputs));
  co_return co_await std::move(loop);
}

// run_config_test: the -t run. No early binding, no overrides, and the
// reload check stays empty.
template <class Config>
boost::asio::awaitable<StartResult> run_config_test(StartServices<Config> services, std::filesystem::path config_path,
                                                    std::optional<std::string> config_string) {
  namespace d = start_path_detail;
  // 1.
  auto obtain = d::obtain_raw_config(services.load_raw_config_file, config_path, config_string);
  auto obtained = co_await std::move(obtain);
  if (!obtained) co_return std::unexpected(std::move(obtained.error()));
  const bool from_string = obtained->from_string;
  std::optional<std::filesystem::path> home;
  if (!from_string) home = services.resolve_home_dir(config_path);

  // 2.
  auto build = services.build_runtime_config(std::move(obtained->raw), std::move(home));
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(d::build_error(std::move(built.error()), from_string));

  // 3.
  if (auto ok = config::check_listener_features(built->listeners, config::listener_required_feature); !ok)
    co_return std::unexpected(common::ContextError(std::move(ok.error().message)));

  // 4.
  if (from_string)
    VESK_INFO(d::kTarget, "Configuration test passed (--config-string)");
  else
    VESK_INFO(d::kTarget, "Configuration test passed");
  co_return StartResult{};
}

// StartPath: the two entry operations with their services bound, as run
// drives them.
struct StartPath {
  std::function<boost::asio::awaitable<StartResult>(std::filesystem::path config_path,
                                                    std::optional<std::string> config_string)>
      config_test;
  std::function<boost::asio::awaitable<StartResult>(MainInputs)> main_future;
};

template <class Config>
StartPath make_start_path(StartServices<Config> services) {
  return StartPath{
      .config_test =
          [services](std::filesystem::path path, std::optional<std::string> config_string) {
            return run_config_test(services, std::move(path), std::move(config_string));
          },
      .main_future = [services](MainInputs in) { return run_main_future(services, std::move(in)); },
  };
}

}  // namespace vesk::app
