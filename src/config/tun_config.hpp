// The TUN section: build_tun_config turns "tun" and the top-level
// "max-connections" into the settings the TUN stack starts with, filling
// defaults, refusing values the user-space stack cannot work with, and
// warning (target vesk_config::tun) about keys this system ignores.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ip_addr.hpp"
#include "config/config_error.hpp"
#include "config/raw_sections.hpp"

namespace vesk::config {

inline constexpr std::uint16_t kDefaultTunMtu = 1500;
// The user-space stack needs at least the IPv6 minimum link MTU.
inline constexpr std::uint16_t kMinTunMtu = 1280;
inline constexpr std::string_view kDefaultTunInet4 = "172.19.0.1/30";
// UDP idle time-outs of the TUN device and of tproxy listeners: 60 s when not
// given, 1 s to ten years.
inline constexpr std::chrono::seconds kDefaultUdpTimeout{60};
inline constexpr std::uint64_t kMaxUdpTimeoutSecs = 315'360'000;
// Connections dialled at once per listener, and flows from the TUN device,
// when "max-connections" is not given.
inline constexpr std::size_t kDefaultMaxConnections = 256;

// default_tun_inet4: 172.19.0.1/30.
common::IpNet default_tun_inet4();

struct TunConfig {
  bool enable = false;
  // Adapter name; never empty when set.
  std::optional<std::string> device;
  std::uint16_t mtu = kDefaultTunMtu;
  common::IpNet inet4_address = default_tun_inet4();
  // Kept only in the global auto-route mode.
  std::optional<common::IpNet> inet6_address;
  bool auto_route = true;
  // Global mode (all traffic through the device) rather than fake-IP mode
  // (only the fake-IP range).
  bool auto_route_global = false;
  // Kept only in the global auto-route mode.
  std::optional<std::string> outbound_interface;
  // Answer DNS queries to UDP port 53 seen on the device.
  bool dns_hijack = false;
  std::chrono::seconds udp_timeout = kDefaultUdpTimeout;
  std::size_t max_connections = kDefaultMaxConnections;

  bool operator==(const TunConfig&) const = default;
};

struct AutoRoute {
  bool auto_route = true;
  bool global = false;
  bool operator==(const AutoRoute&) const = default;
};

// build_tun_config: without a section, the defaults (and max-connections)
// with nothing checked or logged; with one, the checks and warnings in
// order, the first failure ending the build.
ConfigResult<TunConfig> build_tun_config(const std::optional<RawTun>& tun,
                                         std::optional<std::size_t> max_connections);

// parse_auto_route: absent or true or "fake-ip": on, fake-IP mode; "global":
// on, global mode; false: off. Texts compare exactly.
ConfigResult<AutoRoute> parse_auto_route(const RawTun& tun);

// configured_outbound_interface: "outbound-interface" unless absent or empty.
std::optional<std::string> configured_outbound_interface(const RawTun& tun);

}  // namespace vesk::config
