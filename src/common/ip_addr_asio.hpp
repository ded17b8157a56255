// Conversions between IpAddr/SocketAddr and Asio's address and endpoint
// types, for the socket code. Include only where Asio is used anyway.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/ip_addr.hpp"

namespace vesk::common {

inline boost::asio::ip::address to_asio_address(const IpAddr& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.octets4());
  return boost::asio::ip::address_v6(ip.octets16());
}

// Any scope id of an IPv6 address is dropped: IpAddr carries none.
inline IpAddr from_asio_address(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes());
}

template <typename Protocol = boost::asio::ip::tcp>
typename Protocol::endpoint to_asio_endpoint(const SocketAddr& s) {
  return typename Protocol::endpoint(to_asio_address(s.ip), s.port);
}

template <typename Endpoint>
SocketAddr from_asio_endpoint(const Endpoint& e) {
  return SocketAddr{from_asio_address(e.address()), e.port()};
}

}  // namespace vesk::common
