// What an inbound TCP listener is made of, and what each accepted connection
// hands to the handler of its listener kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/async/semaphore.hpp"
#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/metadata.hpp"
#include "common/stream/proxy_stream.hpp"
#include "config/inbound_auth_settings.hpp"
#include "listener/sniffer.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::listener {

// Users and skip-auth prefixes; null when no user is configured.
using AuthenticatorPtr = std::shared_ptr<const config::InboundAuthSettings>;

// The original destination of a connection no transparent-proxy listener
// accepted.
inline constexpr std::string_view kNotRedirected = "not a redirected connection";

// InboundContext: everything one connection's task owns. Destroying it
// closes the connection and returns the connection permit.
struct InboundContext {
  // The client's connection (a common::TcpStream for an accepted one).
  common::BoxedStream stream{};
  common::SocketAddr peer{};
  // What only the socket knows, read at accept. The connection's local
  // address (a SOCKS5 UDP association binds its relay on its IP), or why it
  // could not be read.
  std::expected<common::SocketAddr, std::string> local{};
  // Transparent-proxy connections: the destination the client connected to
  // before it was redirected, or why it is not known.
  std::expected<common::SocketAddr, std::string> original_destination = std::unexpected(std::string(kNotRedirected));
  // The listener's name (the connection's inbound name).
  std::string name{};
  tunnel::TunnelPtr tunnel{};
  // Null when sniffing is off.
  SnifferMatcherPtr sniffer{};
  AuthenticatorPtr authenticator{};
  // The port of the listener's actual local address.
  std::uint16_t inbound_port = 0;
  // Empty when the listener has no connection limit.
  common::OwnedSemaphorePermit permit{};
};

// connection_metadata: a TCP connection's Metadata as far as its listener
// knows it: `type`, the peer as the source, the listener's name and port.
// The handler adds the destination and the user.
common::Metadata connection_metadata(const InboundContext& ctx, common::InboundType type);

// ConnectionHandler serves one accepted connection; it reports its own
// failures and returns nothing. The accept loop keeps the handler alive for
// as long as any connection task still runs it.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(InboundContext)>;

struct AcceptedConnection {
  boost::asio::ip::tcp::socket socket;
  common::SocketAddr peer;
};

// Acceptor: the socket an accept loop takes its connections from.
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // local_address: the bound address, nullopt when it cannot be read.
  virtual std::optional<common::SocketAddr> local_address() const = 0;
  // accept waits for the next connection. A failed accept is an IoError
  // value; cancellation throws system_error(operation_aborted).
  virtual boost::asio::awaitable<std::expected<AcceptedConnection, common::IoError>> accept() = 0;
};
using AcceptorPtr = std::unique_ptr<Acceptor>;

// make_tcp_acceptor wraps a bound, listening TCP acceptor.
AcceptorPtr make_tcp_acceptor(boost::asio::ip::tcp::acceptor acceptor);

// InboundListener: one running TCP listener, owned by its accept loop.
struct InboundListener {
  std::string name;
  AcceptorPtr listener;
  // The configured address: shown when the local address cannot be read.
  common::SocketAddr bind_address;
  tunnel::TunnelPtr tunnel;
  SnifferMatcherPtr sniffer;
  AuthenticatorPtr authenticator;
  // 0: unlimited.
  std::size_t max_connections = 0;
};

}  // namespace vesk::listener
