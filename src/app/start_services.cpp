// The real services of the start path.
#include "api/reconcile.hpp"
#include "app/run.hpp"
#include "app/run_loop.hpp"
#include "config/home_dir.hpp"
#include "config/load_raw_config_file.hpp"
#include "config/runtime_config.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::ContextError;

// The configuration build reports a ConfigError; the start path carries
// causes as a ContextError.
asio::awaitable<std::expected<config::RuntimeConfig, ContextError>> build_runtime_config(
    config::RawConfig raw, std::optional<fs::path> home) {
  auto build = config::build_runtime_config(std::move(raw), std::move(home));
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(ContextError(std::move(built.error().message)));
  co_return std::move(*built);
}

// Start-up has no binding in force to compare with: only the guard counts.
OutboundBinding bind_outbound_interface_early(const config::RawConfig& raw) {
  return api::bind_outbound_interface_early(raw).guard;
}

}  // namespace

StartPath default_start_path() {
  return make_start_path(StartServices<config::RuntimeConfig>{
      .load_raw_config_file = config::load_raw_config_file,
      .resolve_home_dir = config::resolve_home_dir,
      .build_runtime_config = build_runtime_config,
      .bind_outbound_interface_early = bind_outbound_interface_early,
      .run_loop = [](config::RuntimeConfig config,
                     RunLoopInputs in) { return run_loop(std::move(config), std::move(in)); },
  });
}

}  // namespace vesk::app
