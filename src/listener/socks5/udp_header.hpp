// The header of a datagram a SOCKS5 client sends to its UDP relay (RFC 1928,
// section 7): RSV RSV FRAG, then the destination in the shared address
// encoding; the rest is payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/socks5_addr.hpp"

namespace vesk::listener::socks5 {

struct UdpRequestHeader {
  common::Socks5Addr destination;
  // Where the payload starts; the datagram's size when it is empty.
  std::size_t payload_offset = 0;
};

// parse_socks5_udp_header checks, in this order: 3 bytes or fewer "short UDP
// request"; FRAG not 0 "fragmented UDP datagram not supported"; ATYP 0x01
// under 10 bytes "truncated v4 UDP request"; ATYP 0x03 with no length byte
// "missing domain length", shorter than the name needs "truncated domain UDP
// request", a name that is not UTF-8 "non-utf8 domain"; ATYP 0x04 under 22
// bytes "truncated v6 UDP request"; any other ATYP "unknown atyp 0x..". The
// RSV bytes are not looked at; a domain of length 0 is returned as such.
std::expected<UdpRequestHeader, std::string> parse_socks5_udp_header(std::span<const std::uint8_t> datagram);

}  // namespace vesk::listener::socks5
