// The SOCKS5 address (RFC 1928, section 5): ATYP, the address, a big-endian
// port. One codec for the server's requests and replies, the UDP relay
// header and the SOCKS5 client; with the protocol's other numbers both sides
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes/byte_reader.hpp"
#include "common/bytes/byte_writer.hpp"
#include "common/ip_addr.hpp"

namespace vesk::protocol::socks5 {

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kSocks5MethodNoAuth = 0x00;
inline constexpr std::uint8_t kSocks5MethodUserPass = 0x02;
inline constexpr std::uint8_t kSocks5MethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kSocks5CmdConnect = 0x01;
inline constexpr std::uint8_t kSocks5CmdUdpAssociate = 0x03;
// RFC 1929 sub-negotiation version.
inline constexpr std::uint8_t kSocks5AuthVersion = 0x01;

inline constexpr std::uint8_t kSocks5AtypIpv4 = 0x01;
inline constexpr std::uint8_t kSocks5AtypDomain = 0x03;
inline constexpr std::uint8_t kSocks5AtypIpv6 = 0x04;
// A domain's length is one byte.
inline constexpr std::size_t kSocks5MaxDomainLen = 255;

// fmt_socks5_byte: "0x" and two lower-case hex digits ("0x04"), as protocol
// bytes are shown in error texts.
std::string fmt_socks5_byte(std::uint8_t b);

struct Socks5Domain {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const Socks5Domain&, const Socks5Domain&) = default;
};

// An IPv4 or IPv6 socket address, or a domain name with a port.
using Socks5Addr = std::variant<common::SocketAddr, Socks5Domain>;

enum class Socks5AddrError : std::uint8_t {
  Truncated,      // fewer bytes than the ATYP announces
  UnknownAtyp,    // ATYP other than 0x01, 0x03, 0x04
  NonUtf8Domain,  // domain bytes that are not UTF-8
};

// read_socks5_addr reads ATYP, address and port. On failure `r` is left
// where it was. An empty domain (length 0) is returned as such; callers
// decide whether they accept it.
std::expected<Socks5Addr, Socks5AddrError> read_socks5_addr(common::ByteReader& r);

// read_socks5_addr_of reads the address and port that follow an ATYP the
// caller already consumed.
std::expected<Socks5Addr, Socks5AddrError> read_socks5_addr_of(std::uint8_t atyp, common::ByteReader& r);

// put_socks5_addr writes ATYP 0x01 or 0x04 with the address and the port.
void put_socks5_addr(common::ByteWriter& w, const common::SocketAddr& addr);
// put_socks5_domain writes ATYP 0x03, the length, the name and the port.
// Precondition: host.size() <= kSocks5MaxDomainLen (callers check first and
// report the length in their own words).
void put_socks5_domain(common::ByteWriter& w, std::string_view host, std::uint16_t port);
void put_socks5_addr(common::ByteWriter& w, const Socks5Addr& addr);

// socks5_addr_len: the encoded size of an address of that kind (ATYP
// included), for sizing buffers.
std::size_t socks5_addr_len(const common::SocketAddr& addr) noexcept;
std::size_t socks5_domain_len(std::string_view host) noexcept;

}  // namespace vesk::protocol::socks5
