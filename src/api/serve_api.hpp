// serve_api: the control API's one task. The run loop binds the
// external-controller address and starts it once; it runs until the HTTP
// server fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/ip_addr.hpp"
#include "common/log/broadcast.hpp"
#include "config/listener_config.hpp"
#include "config/run_records.hpp"

namespace vesk::api {

// ControlApiInputs: what the control API is started with.
struct ControlApiInputs {
  config::RunRecords records;
  std::optional<std::string> secret;  // never logged
  common::log::LogBroadcast log_sender;
  // The listener list with the ports actually bound.
  std::vector<config::ListenerConfig> listeners;
  std::optional<std::filesystem::path> external_ui;
  common::SocketAddr external_controller;
  // The home directory the configuration was built with; none with
  // --config-string.
  std::optional<std::filesystem::path> home_dir{};
};

// serve_api, in order: checks the external-ui directory ("Serving external
// Web UI from {}", or the warning "external-ui directory {} not found;
// serving the built-in panel instead"), builds ApiState and the router
// (without a secret it warns that only loopback clients are answered),
// announces the bound address ("REST API listening on {}", "Web UI
// available at http://{}/ui"; the configured one when the socket cannot
// tell), and serves `acceptor` until the server fails ("API server error:
// {}", target "vesk"). The other lines carry the target "vesk_api".
boost::asio::awaitable<void> serve_api(boost::asio::ip::tcp::acceptor acceptor, ControlApiInputs in);

}  // namespace vesk::api
