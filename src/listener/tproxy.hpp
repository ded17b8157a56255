// TProxyListener: a listener for connections the firewall redirected to it,
// served with their requested destination. This platform provides neither
// the redirect rules nor the requested destination: prepare always fails,
// and a connection that reached the handler anyway is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/ip_addr.hpp"
#include "listener/inbound.hpp"
#include "tunnel/routing_state.hpp"

namespace vesk::listener {

struct TProxySettings {
  std::string name;
  common::SocketAddr bind_address;
  // The system installs the redirect rules itself.
  bool firewall = true;
  bool udp = false;
  bool tproxy_sni = true;
  std::size_t max_connections = 0;
  std::optional<std::uint32_t> routing_mark;
};

// ResolveHost: every address of `host` (`port` as written beside it); empty
// when it does not resolve. Blocking.
using ResolveHost = std::function<std::vector<common::IpAddr>(std::string_view host, std::string_view port)>;
// resolve_host_system asks the operating system's resolver.
std::vector<common::IpAddr> resolve_host_system(std::string_view host, std::string_view port);

// collect_bypass_addresses: the distinct IP addresses of the servers of
// every outbound in `routing`'s registry, in ascending order. A server given
// as an address (with or without port) is taken as it is; a host name is
// resolved with `resolve`, every address counting, and one that does not
// resolve adds nothing. Blocks: run on the blocking pool.
std::vector<common::IpAddr> collect_bypass_addresses(const tunnel::RoutingState& routing,
                                                     const ResolveHost& resolve = resolve_host_system);

// firewall_setup: the blocking job of prepare. Collects the bypass
// addresses, logs "Collected {} upstream proxy IPs for firewall bypass: {}"
// and "Setting up transparent proxy firewall rules (port={}, mark={},
// bypass={})" at info, then installs the rules, which fails here with
// "transparent proxy firewall not supported on this platform".
std::expected<void, std::string> firewall_setup(std::uint16_t port, std::optional<std::uint32_t> routing_mark,
                                                const tunnel::RoutingState& routing,
                                                const ResolveHost& resolve = resolve_host_system);

class TProxyListener {
 public:
  TProxyListener(TProxySettings settings, tunnel::TunnelPtr tunnel, SnifferMatcherPtr sniffer);

  // prepare checks the options (firewall false: "transparent proxy is not
  // supported on this platform"; udp true: "tproxy `udp: true` requires
  // `firewall: false` — vesk does not manage UDP TPROXY rules/policy
  // routing"), then runs firewall_setup on the blocking pool ("firewall
  // setup task: {}" when the job itself fails) and records the address it
  // ran against.
  boost::asio::awaitable<std::expected<void, std::string>> prepare();

  // run_on prepares when needed, checks that it was prepared for the
  // address `listener` serves, and runs the accept loop; a failure is logged
  // at error as "TProxy listener error: {}" and ends it.
  boost::asio::awaitable<void> run_on(AcceptorPtr listener);

  bool is_prepared() const noexcept { return prepared_.has_value(); }

 private:
  TProxySettings settings_;
  tunnel::TunnelPtr tunnel_;
  SnifferMatcherPtr sniffer_;
  std::optional<common::SocketAddr> prepared_;
};

// original_destination_of: the destination the client of the accepted
// `socket` connected to before it was redirected, or the platform's error
// text. Read by the accept loop, before the socket becomes a stream.
std::expected<common::SocketAddr, std::string> original_destination_of(boost::asio::ip::tcp::socket& socket);

// handle_tproxy_connection serves one redirected connection. Here it fails at
// once, its original destination being unknown, and logs "TProxy connection
// error from {}: {}" at debug.
boost::asio::awaitable<void> handle_tproxy_connection(InboundContext ctx);

}  // namespace vesk::listener
