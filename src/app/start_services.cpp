// The real services of the start path.
#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/run.hpp"
#include "common/log.hpp"
#include "config/home_dir.hpp"
#include "config/load_raw_config_file.hpp"
#include "config/runtime_config.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::ContextError;

constexpr const char* kTarget = "vesk";

// The configuration build reports a ConfigError; the start path carries
// causes as a ContextError.
asio::awaitable<std::expected<config::RuntimeConfig, ContextError>> build_runtime_config(
    config::RawConfig raw, std::optional<fs::path> home) {
  auto build = config::build_runtime_config(std::move(raw), std::move(home));
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(ContextError(std::move(built.error().message)));
  co_return std::move(*built);
}

// Detecting the physical interface comes with the TUN device; until then
// nothing is bound early.
OutboundBinding bind_outbound_interface_early(const config::RawConfig&) { return std::nullopt; }

// Stands in for the run loop until it exists: reports start-up complete,
// then waits for Ctrl-C or SIGTERM.
asio::awaitable<StartResult> run_loop(config::RuntimeConfig, RunLoopInputs in) {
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
  return make_start_path(StartServices<config::RuntimeConfig>{
      .load_raw_config_file = config::load_raw_config_file,
      .resolve_home_dir = config::resolve_home_dir,
      .build_runtime_config = build_runtime_config,
      .bind_outbound_interface_early = bind_outbound_interface_early,
      .run_loop = run_loop,
  });
}

}  // namespace vesk::app
