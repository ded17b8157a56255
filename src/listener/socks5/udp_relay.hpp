// The UDP relay of a SOCKS5 UDP ASSOCIATE: the control connection's life is
// the association's; datagrams from the client are grouped into sessions by
// destination, each routed and dialled through the tunnel on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/stream/proxy_stream.hpp"
#include "protocol/socks5/server_handshake.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::listener::socks5 {

// What every session of an association is stamped with.
struct AssociationInbound {
  std::string name;
  std::uint16_t inbound_port = 0;
  std::optional<std::string> user;
  tunnel::TunnelPtr tunnel;
};

// run_socks5_association binds the relay socket on the IP of the control
// connection's local address (read at accept; its error text ends the
// association before anything is written), answers the request with the socket's actual address, and relays
// until the control connection ends (end of stream or a read error; what the
// client sends on it is discarded). Datagrams are accepted from the client's
// IP only, and from one endpoint once the association is bound to it; each
// destination gets a session that routes by the tunnel's mode and rules and
// dials the outbound's packet connection. Sessions are not counted in the
// statistics. Fails, with nothing written, when the relay cannot be set up,
// or when the reply cannot be written. `control` is borrowed until it
// completes; cancelling it ends every session.
boost::asio::awaitable<std::expected<void, std::string>> run_socks5_association(
    common::ProxyStream& control, const std::expected<common::SocketAddr, std::string>& control_local,
    common::SocketAddr client, protocol::socks5::UdpAssociateRequest request, AssociationInbound inbound);

}  // namespace vesk::listener::socks5
