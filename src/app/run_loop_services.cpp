// The real services of the run loop, and stand-ins for the components that
// do not exist yet.
#include <utility>

#include <boost/asio/socket_base.hpp>

#include "app/geodata_fetch.hpp"
#include "app/run_loop.hpp"
#include "app/subscription_refresh.hpp"
#include "common/ip_addr_asio.hpp"
#include "common/log.hpp"
#include "config/provider_refresh.hpp"
#include "config/proxy_provider_load.hpp"
#include "listener/accept_loop.hpp"
#include "listener/mixed.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kRunLoopServicesTarget = "vesk";

// Each step runs only while ec is clear, so the first failure skips the rest and is the one
// returned. On that path the acceptor goes out of scope and closes whatever socket it had opened.
std::expected<tcp::acceptor, std::error_code> bind_tcp(const asio::any_io_executor& ex,
                                                       const common::SocketAddr& addr) {
  const auto endpoint = common::to_asio_endpoint<tcp>(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // The protocol comes from the endpoint, so an IPv4 address opens an IPv4 socket and an IPv6
  // address an IPv6 one; bind would fail on a mismatch.
  acceptor.open(endpoint.protocol(), ec);
  // A restarted vesk must not wait out TIME_WAIT of its previous run.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Address reuse affects a bind only if it was set beforehand, so the option has to stay ahead of
  // this line.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return acceptor;
}

// The accept loop gets a plain callable that returns the awaitable for one connection; the context
// is moved into that handler, which owns it from then on.
asio::awaitable<void> mixed_listener(listener::InboundListener l) {
  auto loop = listener::accept_loop(std::move(l), listener::AcceptLoopKind::Mixed, [](listener::InboundContext ctx) {
    return listener::handle_mixed_connection(std::move(ctx));
  });
  co_await std::move(loop);
}

// The shared_ptr parameter lives in this coroutine's frame, so the listener outlives run_on even
// if the caller lets go of its own pointer.
asio::awaitable<void> tproxy_listener(std::shared_ptr<listener::TProxyListener> tproxy, listener::AcceptorPtr socket) {
  auto run = tproxy->run_on(std::move(socket));
  co_await std::move(run);
}

asio::awaitable<std::expected<void, std::string>> prepare_tproxy(std::shared_ptr<listener::TProxyListener> tproxy) {
  auto op = tproxy->prepare();
  co_return co_await std::move(op);
}

// Narrows the provider fetch to the result type RunLoopServices expects: a success value is
// dropped and only the error text is passed on.
asio::awaitable<std::expected<void, std::string>> deferred_initial_fetch(config::ProxyProviderPtr provider) {
  auto op = config::initial_proxy_provider_fetch(std::move(provider));
  auto loaded = co_await std::move(op);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::expected<void, std::string>{};
}

// Stand-in until the TUN start exists.
asio::awaitable<void> start_tun_stand_in(TunStartInputs) {
  VESK_WARN(kRunLoopServicesTarget, "tun.enable is set but the TUN device is not available in this build yet; continuing without it");
  co_return;
}

}  // namespace

// Every member has to be assigned here, because calling an empty std::function throws
// std::bad_function_call; a member added to RunLoopServices needs a line below.
RunLoopServices default_run_loop_services() {
  RunLoopServices s;
  s.set_host_resolver = common::set_host_resolver;
  s.clear_host_resolver = common::clear_host_resolver;
  s.create_tunnel = [](tunnel::TunnelOptions options) { return tunnel::Tunnel::create(std::move(options)); };
  s.udp_nat_sweeper = tunnel::udp_nat_sweeper;
  s.start_health_checks = tunnel::start_health_checks;
  s.bind_dns_server = dns::bind_dns_server;
  s.serve_udp = dns::serve_udp;
  s.spawn_rule_provider_refresh_tasks = [](config::ProviderRefreshTasks& tasks, const config::RuleProviderTablePtr& set,
                                           const RunLoopServices::Executor& ex) {
    config::spawn_rule_provider_refresh_tasks(tasks, set, ex);
  };
  s.spawn_proxy_provider_refresh_tasks = [](config::ProviderRefreshTasks& tasks, const config::ProxyProviderTablePtr& set,
                                            const std::optional<config::RawMap<config::RawProxyProvider>>& section,
                                            const RunLoopServices::Executor& ex) {
    config::spawn_proxy_provider_refresh_tasks(tasks, set, section, ex);
  };
  s.initial_proxy_provider_fetch = deferred_initial_fetch;
  // This lambda is no coroutine itself: it moves the records into the loop's coroutine and returns
  // its awaitable. Asio awaitables start suspended, so nothing runs until the caller spawns or
  // awaits it.
  s.subscription_refresher = [](config::RunRecords records) {
    return subscription_refresh_loop(std::move(records), default_subscription_refresh_services());
  };
  // Start-up fetch and auto-updater take the same three values, packed into GeodataTaskInputs by
  // move, and each call gets a services object of its own.
  s.geodata_startup_fetch = [](config::RunRecords records, config::GeoDataConfig geodata, RunLoopServices::Home home) {
    return geodata_startup_fetch(GeodataTaskInputs{std::move(records), std::move(geodata), std::move(home)},
                                 default_geodata_services());
  };
  s.geodata_auto_updater = [](config::RunRecords records, config::GeoDataConfig geodata, RunLoopServices::Home home) {
    return geodata_auto_update(GeodataTaskInputs{std::move(records), std::move(geodata), std::move(home)},
                               default_geodata_services());
  };
  s.bind_tcp = bind_tcp;
  s.mixed_listener = mixed_listener;
  s.prepare_tproxy = prepare_tproxy;
  s.tproxy_listener = tproxy_listener;
  s.serve_api = api::serve_api;
  s.start_tun = start_tun_stand_in;
  s.wait_for_stop = wait_for_stop;
  return s;
}

}  // namespace vesk::app
