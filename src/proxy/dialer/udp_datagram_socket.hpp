// UdpDatagramSocket: the DatagramSocket over a UDP socket connected to its
// one peer.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "common/outbound/datagram_socket.hpp"

namespace vesk::proxy {

class UdpDatagramSocket final : public common::DatagramSocket {
 public:
  // Precondition: `socket` is connected.
  explicit UdpDatagramSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<std::expected<std::size_t, common::IoError>> send(
      boost::asio::const_buffer datagram) override;
  boost::asio::awaitable<std::expected<std::size_t, common::IoError>> recv(
      boost::asio::mutable_buffer buf) override;
  // tune: SO_RCVBUF and SO_SNDBUF to `buffer_size` when it is not 0, IP_TOS
  // to (dscp mod 64) << 2 when `dscp` is not 0; errors ignored.
  void tune(std::size_t buffer_size, std::uint32_t dscp) override;

  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

}  // namespace vesk::proxy
