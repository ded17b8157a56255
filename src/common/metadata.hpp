// Connection metadata and the small enumerations around it: the record that
// describes one connection from the listener that accepted it, through the
// tunnel's routing, to the outbound that dials it and the control API that
// shows it. Display texts here appear in logs and API answers verbatim.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ip_addr.hpp"
#include "common/short_text.hpp"

namespace vesk::common {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };
// "tcp", "udp".
std::string_view fmt_network(Network n) noexcept;

enum class DnsMode : std::uint8_t { Normal = 0, Mapping = 1, FakeIp = 2 };
// "normal", "mapping", "fake-ip".
std::string_view fmt_dns_mode(DnsMode m) noexcept;

enum class InboundType : std::uint8_t {
  HTTP = 0,
  HTTPS = 1,
  Socks4 = 2,
  Socks5 = 3,
  Shadowsocks = 4,
  Vmess = 5,
  Vless = 6,
  Redir = 7,
  TProxy = 8,
  Trojan = 9,
  Tun = 10,
  Tunnel = 11,
  Tuic = 12,
  Hysteria2 = 13,
  Inner = 14,
};
// The name shown in log lines ("HTTP", "HTTPS", "Socks5", ...).
std::string_view fmt_inbound_type(InboundType t) noexcept;
// The name in the control API's JSON: as the display, except "Http", "Https".
std::string_view serialised_inbound_type(InboundType t) noexcept;

enum class AdapterType : std::uint8_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Selector = 3,
  Fallback = 4,
  URLTest = 5,
  LoadBalance = 6,
  Relay = 7,
  Shadowsocks = 8,
  Socks5 = 9,
  Http = 10,
  Vmess = 11,
  Vless = 12,
  Trojan = 13,
  Hysteria2 = 14,
  AnyTLS = 15,
  Snell = 16,
  Pass = 17,
  PassRule = 18,
  Compatible = 19,
};
// "Direct" ... "Compatible", shown by the control API and in logs.
std::string_view fmt_adapter_type(AdapterType t) noexcept;

enum class Mode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };
// "global", "rule", "direct".
std::string_view fmt_mode(Mode m) noexcept;
// parse_mode compares the ASCII-lower-cased text with the three names; any
// other text fails with "unknown tunnel mode: {}" quoting the text as given.
std::expected<Mode, std::string> parse_mode(std::string_view text);

// Metadata: one connection's description. Field names are those the control
// API serialises (see metadata_json.hpp), in the same order.
struct Metadata {
  Network network = Network::Tcp;
  InboundType type = InboundType::HTTP;
  std::optional<IpAddr> sourceIP;
  std::optional<IpAddr> destinationIP;  // absent while known only by name
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  ShortText host;  // empty when the destination is an address only
  DnsMode dnsMode = DnsMode::Normal;
  ShortText process;      // empty until looked up
  ShortText processPath;  // empty until looked up
  std::optional<std::uint32_t> uid;
  std::optional<std::uint8_t> dscp;
  std::vector<ShortText> sourceGeoIP;
  std::vector<ShortText> destinationGeoIP;
  ShortText sniffHost;  // TLS server name or HTTP Host found by a sniffer
  ShortText inboundName;
  std::uint16_t inboundPort = 0;
  std::optional<ShortText> inboundUser;
  ShortText specialProxy;

  // Internal marks, never serialised.
  // pass_through: set by the front-proxy dialer from its caller's flag; the
  // HTTP CONNECT outbound reads it to choose how it dials.
  bool pass_through = false;
  // probe_origin: the connection is a health probe's dial carried along a
  // relay chain; groups on the way do not count it as use.
  bool probe_origin = false;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// default_metadata: TCP, inbound HTTP, no addresses, ports 0, texts and lists
// empty, uid/dscp/inboundUser absent, dnsMode Normal, both marks clear.
inline Metadata default_metadata() { return Metadata{}; }

// Destination: a view of where a connection goes. Borrows the metadata's
// host; lives no longer than the Metadata it was made from.
struct Destination {
  std::string_view host;
  std::uint16_t port = 0;
  std::optional<IpAddr> ip;
};

inline Destination metadata_destination(const Metadata& m) noexcept {
  return Destination{m.host.view(), m.destinationPort, m.destinationIP};
}

// fmt_destination: "host:port" when the host is set, else the socket address
// ("1.2.3.4:80", "[::1]:80") when the IP is set, else ":port".
std::string fmt_destination(const Destination& d);

// domain_destination: (host, port) only for UDP metadata whose destination is
// a host name without an address; UDP dialers resolve such targets.
std::optional<std::pair<ShortText, std::uint16_t>> domain_destination(const Metadata& m);

// rule_host: the name domain rules test, the sniffed host when there is one,
// else the requested host.
inline const ShortText& rule_host(const Metadata& m) noexcept {
  return m.sniffHost.empty() ? m.host : m.sniffHost;
}

// socket_addrs_with_port pairs each address with `port`, order kept.
std::vector<SocketAddr> socket_addrs_with_port(std::span<const IpAddr> ips, std::uint16_t port);

}  // namespace vesk::common

#define VESK_COMMON_ENUM_FORMATTER(Type, fn)                                   \
  template <>                                                                  \
  struct fmt::formatter<vesk::common::Type> : fmt::formatter<std::string_view> { \
    template <typename Ctx>                                                    \
    auto format(vesk::common::Type v, Ctx& ctx) const {                        \
      return fmt::formatter<std::string_view>::format(vesk::common::fn(v), ctx); \
    }                                                                          \
  };
VESK_COMMON_ENUM_FORMATTER(Network, fmt_network)
VESK_COMMON_ENUM_FORMATTER(DnsMode, fmt_dns_mode)
VESK_COMMON_ENUM_FORMATTER(InboundType, fmt_inbound_type)
VESK_COMMON_ENUM_FORMATTER(AdapterType, fmt_adapter_type)
VESK_COMMON_ENUM_FORMATTER(Mode, fmt_mode)
#undef VESK_COMMON_ENUM_FORMATTER

template <>
struct fmt::formatter<vesk::common::Destination> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::common::Destination& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::common::fmt_destination(d), ctx);
  }
};
