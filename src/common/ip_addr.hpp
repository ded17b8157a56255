// IP addresses, socket addresses and networks as small value types.
//
// IpAddr is 17 bytes (family + 16 address bytes, an IPv4 address in the first
// four), trivially copyable, ordered (every IPv4 address before every IPv6
// address, then by bytes) and hashable. Text forms follow the usual notation:
// dotted decimal for IPv4, RFC 5952 for IPv6 (lower-case hex, the first
// longest run of two or more zero groups as "::", IPv4-mapped addresses as
// "::ffff:a.b.c.d"). Conversions to Asio types live in ip_addr_asio.hpp so
// that this header stays light.
//
// The parsers accept exactly the strict forms:
// - IPv4: four decimal octets, each 1-3 digits, at most 255; an octet with a
//   leading zero ("01") is refused, so that "010.0.0.1" can never be read as
//   octal by one program and decimal by another.
// - IPv6: up to eight groups of 1-4 hex digits, one "::", and an embedded
//   IPv4 address in the last 32 bits. Zone ids ("fe80::1%eth0", and
//   "[fe80::1%2]:53" in a socket address) are refused: nothing here carries a
//   scope, and a silently dropped zone would connect through the wrong link.
// - Socket address: "a.b.c.d:port" or "[ipv6]:port", decimal port
//   0-65535; no host names.
// - Network: "address/prefix", prefix 1-2 decimal digits up to 32 for IPv4,
//   1-3 up to 128 for IPv6; a bare address is refused. The address keeps its
//   host bits ("10.1.2.3/8" stays as written); network() masks them.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::common {

enum class IpFamily : std::uint8_t { V4 = 0, V6 = 1 };

class IpAddr {
 public:
  // The IPv4 unspecified address 0.0.0.0.
  constexpr IpAddr() noexcept = default;

  static constexpr IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept {
    IpAddr a;
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
    return a;
  }
  // From a host-order 32-bit value (0x7f000001 is 127.0.0.1).
  static constexpr IpAddr v4(std::uint32_t value) noexcept {
    return v4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  }
  static constexpr IpAddr v6(std::array<std::uint8_t, 16> octets) noexcept {
    IpAddr a;
    a.family_ = IpFamily::V6;
    a.bytes_ = octets;
    return a;
  }
  // From eight host-order 16-bit groups.
  static constexpr IpAddr v6_groups(std::array<std::uint16_t, 8> groups) noexcept {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return v6(b);
  }

  constexpr IpFamily family() const noexcept { return family_; }
  constexpr bool is_v4() const noexcept { return family_ == IpFamily::V4; }
  constexpr bool is_v6() const noexcept { return family_ == IpFamily::V6; }

  // The address bytes in network order: 4 for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const noexcept {
    return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
  }
  // Precondition: is_v4().
  constexpr std::array<std::uint8_t, 4> octets4() const noexcept {
    return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  }
  // Precondition: is_v4(). Host-order value.
  constexpr std::uint32_t to_u32() const noexcept {
    return std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 |
           std::uint32_t{bytes_[2]} << 8 | std::uint32_t{bytes_[3]};
  }
  // Precondition: is_v6().
  constexpr const std::array<std::uint8_t, 16>& octets16() const noexcept { return bytes_; }

  // 0.0.0.0 or ::.
  bool is_unspecified() const noexcept;
  // 127.0.0.0/8 or ::1 (not the IPv4-mapped form; see to_canonical).
  bool is_loopback() const noexcept;
  // The IPv4 address inside ::ffff:a.b.c.d, or nothing for any other address.
  std::optional<IpAddr> to_ipv4_mapped() const noexcept;
  // An IPv4-mapped IPv6 address as IPv4; every other address unchanged.
  IpAddr to_canonical() const noexcept;
  // An IPv4 address as ::ffff:a.b.c.d; an IPv6 address unchanged.
  IpAddr to_ipv6_mapped() const noexcept;

  std::string to_string() const;

  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) noexcept = default;
  friend constexpr bool operator==(const IpAddr&, const IpAddr&) noexcept = default;

 private:
  IpFamily family_ = IpFamily::V4;  // first: IPv4 orders before IPv6
  std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;

  friend constexpr auto operator<=>(const SocketAddr&, const SocketAddr&) noexcept = default;
  friend constexpr bool operator==(const SocketAddr&, const SocketAddr&) noexcept = default;
};

class IpNet {
 public:
  // Precondition: prefix_len <= 32 for IPv4, <= 128 for IPv6 (checked by
  // make; the parser only produces valid values).
  static std::optional<IpNet> make(IpAddr addr, std::uint8_t prefix_len) noexcept;

  // The address as written, host bits included.
  const IpAddr& addr() const noexcept { return addr_; }
  std::uint8_t prefix_len() const noexcept { return prefix_len_; }
  std::uint8_t max_prefix_len() const noexcept { return addr_.is_v4() ? 32 : 128; }
  // First address of the network (host bits cleared).
  IpAddr network() const noexcept;
  // Last address of the network (host bits set).
  IpAddr last() const noexcept;
  // The same prefix with host bits cleared.
  IpNet trunc() const noexcept { return IpNet(network(), prefix_len_); }
  // True for an address of the same family inside the network.
  bool contains(const IpAddr& ip) const noexcept;

  // "10.0.0.0/8".
  std::string to_string() const;

  friend auto operator<=>(const IpNet&, const IpNet&) noexcept = default;
  friend bool operator==(const IpNet&, const IpNet&) noexcept = default;

 private:
  IpNet(IpAddr addr, std::uint8_t prefix_len) noexcept : addr_(addr), prefix_len_(prefix_len) {}
  IpAddr addr_;
  std::uint8_t prefix_len_ = 0;
};

enum class AddrParseError : std::uint8_t {
  Ip,      // "invalid IP address syntax"
  Ipv4,    // "invalid IPv4 address syntax"
  Ipv6,    // "invalid IPv6 address syntax"
  Socket,  // "invalid socket address syntax"
};

std::string_view fmt_addr_parse_error(AddrParseError e) noexcept;

// IPv4 or IPv6; error Ip.
std::expected<IpAddr, AddrParseError> parse_ip_addr(std::string_view text) noexcept;
// IPv4 only; error Ipv4.
std::expected<IpAddr, AddrParseError> parse_ipv4_addr(std::string_view text) noexcept;
// IPv6 only (an IPv4 address in IPv6 notation such as "::ffff:1.2.3.4" is
// IPv6); error Ipv6.
std::expected<IpAddr, AddrParseError> parse_ipv6_addr(std::string_view text) noexcept;
// "a.b.c.d:port" or "[ipv6]:port"; error Socket.
std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view text) noexcept;
// "address/prefix"; every failure is error Ip ("invalid IP address syntax"),
// also a bare address without "/prefix".
std::expected<IpNet, AddrParseError> parse_ip_net(std::string_view text) noexcept;

// parse_ip_host reads a host text as an IP address: the text itself, or what
// lies between a leading "[" and a trailing "]". Nothing otherwise.
std::optional<IpAddr> parse_ip_host(std::string_view text) noexcept;

}  // namespace vesk::common

template <>
struct std::hash<vesk::common::IpAddr> {
  std::size_t operator()(const vesk::common::IpAddr& a) const noexcept;
};
template <>
struct std::hash<vesk::common::SocketAddr> {
  std::size_t operator()(const vesk::common::SocketAddr& a) const noexcept;
};
template <>
struct std::hash<vesk::common::IpNet> {
  std::size_t operator()(const vesk::common::IpNet& n) const noexcept;
};

template <>
struct fmt::formatter<vesk::common::IpAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::IpAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::SocketAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::IpNet> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::IpNet& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::common::AddrParseError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vesk::common::AddrParseError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::common::fmt_addr_parse_error(e), ctx);
  }
};
