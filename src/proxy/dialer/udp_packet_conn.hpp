// UdpPacketConn: a packet connection over one local UDP socket. With a peer
// the socket is connected to it: every datagram goes there whatever target
// send_to names, and only the peer's datagrams arrive. Without a peer each
// datagram goes to its own target and arrives from anywhere.
#pragma once

#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "common/outbound/packet_conn.hpp"

namespace vesk::proxy {

class UdpPacketConn final : public common::ProxyPacketConn {
 public:
  // Precondition: with a peer, `socket` is already connected to it.
  UdpPacketConn(boost::asio::ip::udp::socket socket, std::optional<common::SocketAddr> peer);

  // recv_from reports the peer as the source when there is one, else the
  // sender's address as the socket saw it.
  boost::asio::awaitable<std::expected<common::RecvFrom, common::ProxyError>> recv_from(
      boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<std::expected<std::size_t, common::ProxyError>> send_to(
      boost::asio::const_buffer datagram, common::SocketAddr target) override;
  std::expected<common::SocketAddr, common::ProxyError> local_addr() const override;
  // close succeeds; the socket closes with the connection.
  std::expected<void, common::ProxyError> close() override { return {}; }

  const std::optional<common::SocketAddr>& peer() const noexcept { return peer_; }
  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
  std::optional<common::SocketAddr> peer_;
};

}  // namespace vesk::proxy
