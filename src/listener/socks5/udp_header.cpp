/*
 * Splits a client's datagram into its destination and the offset of its payload. The length is
 * checked for each address type before the shared address reader runs, so each short form gets its
 * own message and the reader is left with one way to fail. How far the reader got then gives the
 * offset.
 */
#include "listener/socks5/udp_header.hpp"

#include <cassert>

#include <fmt/format.h>

#include "common/bytes/byte_reader.hpp"
#include "proxy/socks5/socks5_codec.hpp"

namespace vesk::listener::socks5 {
namespace {

// RSV RSV FRAG ATYP.
constexpr std::size_t kHeadLen = 4;
constexpr std::size_t kPortLen = 2;
constexpr std::size_t kV4HeaderLen = kHeadLen + 4 + kPortLen;
constexpr std::size_t kV6HeaderLen = kHeadLen + 16 + kPortLen;
// The head, the length byte and the port around the name.
constexpr std::size_t kDomainOverhead = kHeadLen + 1 + kPortLen;

}  // namespace

std::expected<UdpRequestHeader, std::string> parse_socks5_udp_header(std::span<const std::uint8_t> datagram) {
  common::ByteReader r(datagram);
  std::uint16_t rsv = 0;
  std::uint8_t frag = 0;
  std::uint8_t atyp = 0;
  if (datagram.size() < kHeadLen || !r.read_u16(rsv) || !r.read_u8(frag) || !r.read_u8(atyp))
    return std::unexpected("short UDP request");
  if (frag != 0) return std::unexpected("fragmented UDP datagram not supported");
  switch (atyp) {
    case common::kSocks5AtypIpv4:
      if (datagram.size() < kV4HeaderLen) return std::unexpected("truncated v4 UDP request");
      break;
    case common::kSocks5AtypDomain: {
      std::uint8_t len = 0;
      // Peeked, not read, because the address reader below starts at the length byte itself.
      if (!r.peek_u8(len)) return std::unexpected("missing domain length");
      // An 11-byte name needs 11 + 7 = 18 bytes in all.
      if (datagram.size() < len + kDomainOverhead) return std::unexpected("truncated domain UDP request");
      break;
    }
    case common::kSocks5AtypIpv6:
      if (datagram.size() < kV6HeaderLen) return std::unexpected("truncated v6 UDP request");
      break;
    default:
      return std::unexpected(fmt::format("unknown atyp {}", proxy::fmt_socks5_byte(atyp)));
  }
  auto destination = common::read_socks5_addr_of(atyp, r);
  if (!destination) {
    // The lengths were checked above: only the name's encoding is left.
    assert(destination.error() == common::Socks5AddrError::NonUtf8Domain);
    return std::unexpected("non-utf8 domain");
  }
  // What the reader consumed: of a 30-byte datagram to an IPv4 address 20 bytes remain, so the
  // payload starts at 10.
  return UdpRequestHeader{std::move(*destination), datagram.size() - r.remaining()};
}

}  // namespace vesk::listener::socks5
