/*
 * Converts SOCKS5 addresses between wire bytes and the Socks5Addr variant. Reading works on a copy
 * of the caller's reader and assigns it back only once the whole address is accepted, so a failed
 * read can be retried or reported from the same position. Writing picks the ATYP from the
 * variant's alternative, and the length functions count the same fields the writers emit.
 */
#include "protocol/socks5/address.hpp"

#include <array>
#include <cassert>
#include <span>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vesk::protocol::socks5 {

using common::ByteReader;
using common::ByteWriter;
using common::IpAddr;
using common::SocketAddr;

std::string fmt_socks5_byte(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

std::expected<Socks5Addr, Socks5AddrError> read_socks5_addr_of(std::uint8_t atyp, ByteReader& r) {
  ByteReader at = r;
  std::uint16_t port = 0;
  switch (atyp) {
    case kSocks5AtypIpv4: {
      std::array<std::uint8_t, 4> a{};
      if (!at.copy_bytes(a) || !at.read_u16(port)) return std::unexpected(Socks5AddrError::Truncated);
      r = at;
      return SocketAddr{IpAddr::v4(a), port};
    }
    case kSocks5AtypIpv6: {
      std::array<std::uint8_t, 16> a{};
      if (!at.copy_bytes(a) || !at.read_u16(port)) return std::unexpected(Socks5AddrError::Truncated);
      r = at;
      return SocketAddr{IpAddr::v6(a), port};
    }
    case kSocks5AtypDomain: {
      ByteReader name;
      // The length byte bounds `name`, and the port is read before the text is checked, so a
      // cut-off address reports Truncated even if its name is also bad UTF-8.
      if (!at.read_u8_prefixed(name) || !at.read_u16(port)) return std::unexpected(Socks5AddrError::Truncated);
      std::string_view text;
      (void)name.read_bytes(name.remaining(), text);
      if (!common::is_valid_utf8(text)) return std::unexpected(Socks5AddrError::NonUtf8Domain);
      r = at;
      return Socks5Domain{std::string(text), port};
    }
    default:
      return std::unexpected(Socks5AddrError::UnknownAtyp);
  }
}

std::expected<Socks5Addr, Socks5AddrError> read_socks5_addr(ByteReader& r) {
  ByteReader at = r;
  std::uint8_t atyp = 0;
  if (!at.read_u8(atyp)) return std::unexpected(Socks5AddrError::Truncated);
  // The inner call advances `at` past the address; copying it to `r` only on success also gives
  // back the ATYP byte on failure.
  auto addr = read_socks5_addr_of(atyp, at);
  if (addr) r = at;
  return addr;
}

void put_socks5_addr(ByteWriter& w, const SocketAddr& addr) {
  w.put_u8(addr.ip.is_v4() ? kSocks5AtypIpv4 : kSocks5AtypIpv6);
  w.put_bytes(addr.ip.bytes());
  w.put_u16(addr.port);
}

void put_socks5_domain(ByteWriter& w, std::string_view host, std::uint16_t port) {
  // The length is narrowed to one byte below: 256 would be written as 0 and the name's bytes would
  // then be read as the port.
  assert(host.size() <= kSocks5MaxDomainLen);
  w.put_u8(kSocks5AtypDomain);
  w.put_u8(static_cast<std::uint8_t>(host.size()));
  w.put_bytes(host);
  w.put_u16(port);
}

void put_socks5_addr(ByteWriter& w, const Socks5Addr& addr) {
  if (const auto* sa = std::get_if<SocketAddr>(&addr)) {
    put_socks5_addr(w, *sa);
  } else {
    const auto& d = std::get<Socks5Domain>(addr);
    put_socks5_domain(w, d.host, d.port);
  }
}

// ATYP, address and port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for IPv6.
std::size_t socks5_addr_len(const SocketAddr& addr) noexcept { return 1 + addr.ip.bytes().size() + 2; }

// One byte more than the fixed kinds, for the length: "relay" takes 1 + 1 + 5 + 2 = 9.
std::size_t socks5_domain_len(std::string_view host) noexcept { return 1 + 1 + host.size() + 2; }

}  // namespace vesk::protocol::socks5
