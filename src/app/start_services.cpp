// The real services of the start path.
#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/run.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "config/load_raw_config_file.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::ContextError;

constexpr const char* kTarget = "vesk";

// TODO(M1-17): the runtime configuration and its build replace this stand-in.
struct PendingRuntimeConfig {
  std::optional<std::string> secret;
  std::optional<common::SocketAddr> external_controller;
  std::optional<fs::path> external_ui;
  std::vector<config::ListenerConfig> listeners;
};

asio::awaitable<std::expected<PendingRuntimeConfig, ContextError>> build_runtime_config(
    config::RawConfig, std::optional<fs::path>) {
  co_return std::unexpected(ContextError("building the runtime configuration is not available in this build yet"));
}

// TODO(M1-17): the home directory resolution of the configuration build.
fs::path resolve_home_dir(const fs::path& config_path) {
  if (auto dir = common::config_dir_override()) return *dir;
  if (config_path.has_parent_path()) return config_path.parent_path();
  return common::config_dir();
}

// Detecting the physical interface comes with the TUN device; until then
// nothing is bound early.
OutboundBinding bind_outbound_interface_early(const config::RawConfig&) { return std::nullopt; }

// Stands in for the run loop until it exists: reports start-up complete,
// then waits for Ctrl-C or SIGTERM.
asio::awaitable<StartResult> run_loop(PendingRuntimeConfig, RunLoopInputs in) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  if (in.startup_hook)
    if (auto ok = (*in.startup_hook)(); !ok) co_return ok;
  VESK_INFO(kTarget, "vesk is running");
  auto stop = signals.async_wait(asio::use_awaitable);
  co_await std::move(stop);
  VESK_INFO(kTarget, "Shutting down...");
  co_return StartResult{};
}

}  // namespace

StartPath default_start_path() {
  return make_start_path(StartServices<PendingRuntimeConfig>{
      .load_raw_config_file = config::load_raw_config_file,
      .resolve_home_dir = resolve_home_dir,
      .build_runtime_config = build_runtime_config,
      .bind_outbound_interface_early = bind_outbound_interface_early,
      .run_loop = run_loop,
  });
}

}  // namespace vesk::app
