/*
 * Writes and checks the header in front of the payload of a SOCKS5 UDP datagram. The encoder
 * assembles header and payload in the caller's buffer. The two parsers walk a ByteReader over the
 * fixed head, refuse fragments, and check that the datagram is long enough for its address type
 * before read_socks5_addr_of takes over the same reader. The reader then stands just behind the
 * port, so the payload offset is the datagram's size minus what remains; no payload is copied.
 */
#include "protocol/socks5/udp.hpp"

#include <cassert>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"

namespace vesk::protocol::socks5 {
namespace {

// RSV RSV FRAG ATYP.
constexpr std::size_t kHeadLen = 4;
constexpr std::size_t kUdpPortLen = 2;
// The fixed sizes come to 4 + 4 + 2 = 10 bytes for IPv4 and 4 + 16 + 2 = 22 for IPv6, with an
// empty payload allowed.
constexpr std::size_t kV4HeaderLen = kHeadLen + 4 + kUdpPortLen;
constexpr std::size_t kV6HeaderLen = kHeadLen + 16 + kUdpPortLen;
// The head, the length byte and the port around the name.
constexpr std::size_t kDomainOverhead = kHeadLen + 1 + kUdpPortLen;

}  // namespace

void encode_socks5_udp(Socks5Datagram& out, const std::variant<common::SocketAddr, Socks5UdpDomain>& dest,
                       std::span<const std::uint8_t> payload) {
  // Clearing keeps the capacity, so a buffer reused for many datagrams need not allocate again.
  out.clear();
  out.insert(out.end(), {0, 0, 0});
  if (const auto* sa = std::get_if<common::SocketAddr>(&dest)) {
    out.push_back(sa->ip.is_v4() ? kSocks5AtypIpv4 : kSocks5AtypIpv6);
    const auto ip = sa->ip.bytes();
    out.insert(out.end(), ip.begin(), ip.end());
    // The port goes out high byte first: 443 becomes 0x01 0xBB.
    out.push_back(static_cast<std::uint8_t>(sa->port >> 8));
    out.push_back(static_cast<std::uint8_t>(sa->port));
  } else {
    const auto& d = std::get<Socks5UdpDomain>(dest);
    // The length must fit the single byte written below: 256 would be cast to 0 with the whole
    // name still following it.
    assert(d.host.size() <= kSocks5MaxDomainLen);
    out.push_back(kSocks5AtypDomain);
    out.push_back(static_cast<std::uint8_t>(d.host.size()));
    out.insert(out.end(), d.host.begin(), d.host.end());
    out.push_back(static_cast<std::uint8_t>(d.port >> 8));
    out.push_back(static_cast<std::uint8_t>(d.port));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

std::expected<Socks5UdpHeader, std::string> decode_socks5_udp(std::span<const std::uint8_t> datagram) {
  common::ByteReader r(datagram);
  std::uint16_t rsv = 0;
  std::uint8_t frag = 0, atyp = 0;
  if (!r.read_u16(rsv) || !r.read_u8(frag) || !r.read_u8(atyp)) return std::unexpected("socks5: short UDP datagram");
  if (frag != 0) return std::unexpected("socks5: fragmented UDP datagram not supported");
  if (atyp == kSocks5AtypIpv4 && datagram.size() < kV4HeaderLen)
    return std::unexpected("socks5: truncated v4 UDP header");
  if (atyp == kSocks5AtypIpv6 && datagram.size() < kV6HeaderLen)
    return std::unexpected("socks5: truncated v6 UDP header");
  if (atyp != kSocks5AtypIpv4 && atyp != kSocks5AtypIpv6)
    return std::unexpected(fmt::format("socks5: unsupported UDP reply atyp {}", fmt_socks5_byte(atyp)));
  auto source = read_socks5_addr_of(atyp, r);
  // Only the two fixed-length types get this far and both had their length checked, so the read
  // cannot run short and the result holds a SocketAddr.
  assert(source);
  // For example, a 30-byte IPv4 datagram leaves 20 bytes unread, which gives a header_len of 10.
  return Socks5UdpHeader{datagram.size() - r.remaining(), std::get<common::SocketAddr>(*source)};
}

std::expected<UdpRequestHeader, std::string> parse_socks5_udp_header(std::span<const std::uint8_t> datagram) {
  common::ByteReader r(datagram);
  std::uint16_t rsv = 0;
  std::uint8_t frag = 0;
  std::uint8_t atyp = 0;
  if (datagram.size() < kHeadLen || !r.read_u16(rsv) || !r.read_u8(frag) || !r.read_u8(atyp))
    return std::unexpected("short UDP request");
  if (frag != 0) return std::unexpected("fragmented UDP datagram not supported");
  switch (atyp) {
    case kSocks5AtypIpv4:
      if (datagram.size() < kV4HeaderLen) return std::unexpected("truncated v4 UDP request");
      break;
    case kSocks5AtypDomain: {
      std::uint8_t len = 0;
      // Peeking leaves the length byte unread, so read_socks5_addr_of starts right behind ATYP for
      // domains as it does for addresses.
      if (!r.peek_u8(len)) return std::unexpected("missing domain length");
      // An 11-byte name needs at least 11 + 7 = 18 bytes.
      if (datagram.size() < len + kDomainOverhead) return std::unexpected("truncated domain UDP request");
      break;
    }
    case kSocks5AtypIpv6:
      if (datagram.size() < kV6HeaderLen) return std::unexpected("truncated v6 UDP request");
      break;
    default:
      return std::unexpected(fmt::format("unknown atyp {}", fmt_socks5_byte(atyp)));
  }
  auto destination = read_socks5_addr_of(atyp, r);
  if (!destination) {
    // The lengths were checked above: only the name's encoding is left.
    assert(destination.error() == Socks5AddrError::NonUtf8Domain);
    return std::unexpected("non-utf8 domain");
  }
  return UdpRequestHeader{std::move(*destination), datagram.size() - r.remaining()};
}

}  // namespace vesk::protocol::socks5
