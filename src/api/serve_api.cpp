/*
 * Brings the control API up in a fixed order and then stays suspended in the HTTP server until it
 * ends. The shared ApiState is filled in before build_router receives it, so the routes are built
 * over complete settings. The acceptor arrives already bound, and its address has to be read
 * before serve_http takes the socket over.
 */
#include "api/serve_api.hpp"

#include "common/asio_frame_warning.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "api/api_state.hpp"
#include "api/http_server.hpp"
#include "api/routes.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kServeApiTarget = "vesk_api";
constexpr std::string_view kAppTarget = "vesk";

// Step 1: the external-ui directory, when it names an existing directory.
std::optional<fs::path> check_external_ui(const std::optional<fs::path>& configured) {
  if (!configured) return std::nullopt;
  // With the error_code overload a path that cannot be examined does not throw; it counts as no
  // directory and ends in the warning below.
  std::error_code ec;
  if (fs::is_directory(*configured, ec)) {
    VESK_INFO(kServeApiTarget, "Serving external Web UI from {}", configured->string());
    return configured;
  }
  VESK_WARN(kServeApiTarget, "external-ui directory {} not found; serving the built-in panel instead", configured->string());
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> serve_api(asio::ip::tcp::acceptor acceptor, ControlApiInputs in) {
  // 1.
  auto external_ui_dir = check_external_ui(in.external_ui);

  // 2.
  auto state = make_api_state(in.records, std::move(in.log_sender));
  state->listeners = std::move(in.listeners);
  state->secret = std::move(in.secret);
  state->home_dir = std::move(in.home_dir);
  state->external_ui_dir = std::move(external_ui_dir);

  // 3.
  auto router = build_router(state);
  if (!state->secret || state->secret->empty())
    VESK_WARN(kServeApiTarget, "the control API has no secret and answers loopback clients only");

  // 4. The bound address, which carries the port a configured 0 became.
  common::SocketAddr announced = in.external_controller;
  // When the socket cannot report its address, `ec` is set and the configured address stays in
  // `announced`.
  boost::system::error_code ec;
  if (const auto local = acceptor.local_endpoint(ec); !ec) announced = common::from_asio_endpoint(local);

  // 5.
  VESK_INFO(kServeApiTarget, "REST API listening on {}", announced);
  VESK_INFO(kServeApiTarget, "Web UI available at http://{}/ui", announced);

  // 6.
  auto serve = serve_http(std::move(acceptor), std::move(router));
  // serve_http yields nothing but an error text, so coming back from this wait at all is logged as
  // a failure.
  const std::string error = co_await std::move(serve);
  VESK_ERROR(kAppTarget, "API server error: {}", error);
}

}  // namespace vesk::api
