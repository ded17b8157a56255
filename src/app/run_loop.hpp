// run_loop: turns a built RuntimeConfig into a running proxy. It creates the
// shared run-time records, wires them into the tunnel, starts every
// long-running component in a fixed order, logs "vesk is running", waits for
// the stop signal and lets go of its records.
//
// Start-up aborts (error returned, nothing more logged) when the DNS server
// cannot bind, a listener's listen text is not an IP address, the control
// API cannot bind, or the start-up hook fails. A listener port that cannot
// be bound, a failed transparent-proxy preparation and a shadowsocks entry
// are logged and skipped.
//
// Only the DNS serve task, the provider refresh tasks and the TUN task are
// held by handle (in the records); every other task goes to the runtime's
// task group (common::runtime_tasks), which Runtime::shutdown cancels first.
// The loop keeps no list of its tasks and awaits none of them when it ends.
//
// Every call into another component goes through RunLoopServices, so that
// tests run the loop over recording fakes. All log events carry the target
// "vesk".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/serve_api.hpp"
#include "app/start_path.hpp"
#include "common/host_resolver_hook.hpp"
#include "config/run_records.hpp"
#include "config/runtime_config.hpp"
#include "listener/inbound.hpp"
#include "listener/tproxy.hpp"
#include "tunnel/health_check.hpp"
#include "tunnel/udp_nat.hpp"

namespace vesk::app {

// ControlApiInputs: what the control API is started with.
using ControlApiInputs = api::ControlApiInputs;

// TunStartInputs: what the TUN start is given. It may take `binding`; what
// it leaves there the run loop holds until it ends.
struct TunStartInputs {
  config::RunRecords records;
  config::TunConfig tun;
  OutboundBinding& binding;
};

// RunLoopServices: members that return an awaitable<void> give the body of
// a task that the run loop starts; the others act at once.
struct RunLoopServices {
  using Executor = boost::asio::any_io_executor;
  using Home = std::optional<std::filesystem::path>;

  // Step 2.
  std::function<void(common::HostResolverHookPtr)> set_host_resolver;
  std::function<void()> clear_host_resolver;
  // Step 3.
  std::function<tunnel::TunnelPtr(tunnel::TunnelOptions)> create_tunnel;
  // Step 6 (a runtime task).
  std::function<boost::asio::awaitable<void>(std::weak_ptr<tunnel::UdpNatTable>,
                                             std::chrono::steady_clock::duration interval,
                                             std::chrono::steady_clock::duration idle)>
      udp_nat_sweeper;
  // Step 7.
  std::function<void(const tunnel::TunnelPtr&, const std::vector<tunnel::GroupHealthCheckSpec>&, const Executor&)>
      start_health_checks;
  // Step 8: the bind (its I/O error aborts) and the serve task (held).
  std::function<std::expected<dns::DnsServer, common::IoError>(dns::DnsServer, const Executor&)> bind_dns_server;
  std::function<boost::asio::awaitable<void>(dns::DnsServer)> serve_udp;
  // Step 9: record their tasks in the map.
  std::function<void(config::ProviderRefreshTasks&, const config::RuleProviderTablePtr&, const Executor&)>
      spawn_rule_provider_refresh_tasks;
  std::function<void(config::ProviderRefreshTasks&, const config::ProxyProviderTablePtr&,
                     const std::optional<config::RawMap<config::RawProxyProvider>>&, const Executor&)>
      spawn_proxy_provider_refresh_tasks;
  // Step 10: awaited by each deferred-fetch task.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(config::ProxyProviderPtr)>
      initial_proxy_provider_fetch;
  // Steps 11 to 13 (runtime tasks).
  std::function<boost::asio::awaitable<void>(config::RunRecords)> subscription_refresher;
  std::function<boost::asio::awaitable<void>(config::RunRecords, config::GeoDataConfig, Home)> geodata_startup_fetch;
  std::function<boost::asio::awaitable<void>(config::RunRecords, config::GeoDataConfig, Home)> geodata_auto_updater;
  // Steps 14 and 15: a listening TCP socket on `addr`, or the bind's error.
  std::function<std::expected<boost::asio::ip::tcp::acceptor, std::error_code>(const Executor&,
                                                                               const common::SocketAddr& addr)>
      bind_tcp;
  // Step 14 (runtime tasks).
  std::function<boost::asio::awaitable<void>(listener::InboundListener)> mixed_listener;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::shared_ptr<listener::TProxyListener>)>
      prepare_tproxy;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<listener::TProxyListener>, listener::AcceptorPtr)>
      tproxy_listener;
  // Step 15 (a runtime task), on the bound socket.
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::acceptor, ControlApiInputs)> serve_api;
  // Step 16, awaited; never fails the run.
  std::function<boost::asio::awaitable<void>(TunStartInputs)> start_tun;
  // Step 19.
  std::function<boost::asio::awaitable<StartResult>(std::optional<ServiceStopReceiver>)> wait_for_stop;
};

// default_run_loop_services: the real components; those that do not exist
// yet are stand-ins that log at debug level and start nothing.
RunLoopServices default_run_loop_services();

// run_loop: steps 1 to 20 (see run_loop.cpp).
boost::asio::awaitable<StartResult> run_loop(config::RuntimeConfig config, RunLoopInputs in,
                                             RunLoopServices services);
boost::asio::awaitable<StartResult> run_loop(config::RuntimeConfig config, RunLoopInputs in);

// wait_for_stop: with a receiver, its stop message (a receiver closed
// without one is the error "service shutdown channel closed"); without one,
// SIGINT or SIGTERM.
boost::asio::awaitable<StartResult> wait_for_stop(std::optional<ServiceStopReceiver> stop);

}  // namespace vesk::app
