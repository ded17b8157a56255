// The SOCKS5 UDP relay datagram (RFC 1928, section 7): RSV RSV FRAG, the
// address in the shared encoding, then the payload. Both directions: the
// client's encoder and its check of what the relay sends back, and the
// relay's check of what a client sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "common/ip_addr.hpp"
#include "protocol/socks5/address.hpp"

namespace vesk::protocol::socks5 {

// Datagrams are assembled with this much room before touching the heap.
inline constexpr std::size_t kSocks5DatagramInline = 1500;

using Socks5Datagram = boost::container::small_vector<std::uint8_t, kSocks5DatagramInline>;

// A UDP datagram's destination: an address, or a name with its port.
struct Socks5UdpDomain {
  std::string_view host;
  std::uint16_t port = 0;
};

// encode_socks5_udp: 00 00 00, the destination, the payload. Precondition:
// a domain is at most 255 bytes.
void encode_socks5_udp(Socks5Datagram& out, const std::variant<common::SocketAddr, Socks5UdpDomain>& dest,
                       std::span<const std::uint8_t> payload);

struct Socks5UdpHeader {
  std::size_t header_len = 0;  // where the payload starts
  common::SocketAddr source;   // as written in the header, not canonicalised
};

// decode_socks5_udp checks a datagram from the relay, as a client, in this
// order: fewer than 4 bytes "socks5: short UDP datagram"; FRAG not 0
// "socks5: fragmented UDP datagram not supported"; ATYP 0x01 under 10 bytes
// "socks5: truncated v4 UDP header"; ATYP 0x04 under 22 bytes "socks5:
// truncated v6 UDP header"; any other ATYP (0x03 included) "socks5:
// unsupported UDP reply atyp {}".
std::expected<Socks5UdpHeader, std::string> decode_socks5_udp(std::span<const std::uint8_t> datagram);

struct UdpRequestHeader {
  Socks5Addr destination;
  // Where the payload starts; the datagram's size when it is empty.
  std::size_t payload_offset = 0;
};

// parse_socks5_udp_header checks a datagram from a client, as the relay, in
// this order: 3 bytes or fewer "short UDP request"; FRAG not 0 "fragmented
// UDP datagram not supported"; ATYP 0x01 under 10 bytes "truncated v4 UDP
// request"; ATYP 0x03 with no length byte "missing domain length", shorter
// than the name needs "truncated domain UDP request", a name that is not
// UTF-8 "non-utf8 domain"; ATYP 0x04 under 22 bytes "truncated v6 UDP
// request"; any other ATYP "unknown atyp 0x..". The RSV bytes are not looked
// at; a domain of length 0 is returned as such.
std::expected<UdpRequestHeader, std::string> parse_socks5_udp_header(std::span<const std::uint8_t> datagram);

}  // namespace vesk::protocol::socks5
