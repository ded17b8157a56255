/*
 * Checks the raw "tun" section value by value and builds a TunConfig from it, starting from that
 * type's defaults. build_tun_config settles the connection limit, warns about keys without effect,
 * and then validates the MTU, the IPv4 address, the DNS entries and the time-out. parse_auto_route
 * runs before the outbound interface and the IPv6 address are handled, since both are kept only in
 * global mode. Invalid values end the build with an error, while settings that merely have no
 * effect are logged and dropped.
 */
#include "config/tun_config.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/parse_int.hpp"
#include "config/debug_notation.hpp"

namespace vesk::config {
namespace {

constexpr std::string_view kTunTarget = "vesk_config::tun";
constexpr std::uint16_t kDnsPort = 53;

// Keys of "tun" that are read but have no effect here, in warning order.
constexpr std::array<std::pair<std::string_view, std::optional<yaml::Value> RawTun::*>, 10> kUnsupportedKeys{{
    {"stack", &RawTun::stack},
    {"strict-route", &RawTun::strict_route},
    {"auto-detect-interface", &RawTun::auto_detect_interface},
    {"auto-redirect", &RawTun::auto_redirect},
    {"endpoint-independent-nat", &RawTun::endpoint_independent_nat},
    {"mtu-v6", &RawTun::mtu_v6},
    {"route-address", &RawTun::route_address},
    {"route-exclude-address", &RawTun::route_exclude_address},
    {"include-uid", &RawTun::include_uid},
    {"exclude-uid", &RawTun::exclude_uid},
}};

ConfigError tun_config_fail(std::string text) { return ConfigError{std::move(text)}; }

// A network of one family; `family_error` names the family in the message
// of an address of the other one.
std::expected<common::IpNet, std::string_view> parse_net_of(std::string_view text, common::IpFamily family,
                                                           common::AddrParseError family_error) {
  auto net = common::parse_ip_net(text);
  if (!net) return std::unexpected(common::fmt_addr_parse_error(net.error()));
  if (net->addr().family() != family) return std::unexpected(common::fmt_addr_parse_error(family_error));
  return *net;
}

// The "inet6-address" text: none, one string, or the first of a list.
ConfigResult<std::optional<std::string>> inet6_text(const std::optional<yaml::Value>& value) {
  // A key with no value counts as absent, but a tagged null does not: it matches none of the cases
  // below and ends in the final error.
  if (!value || (value->is_null() && !value->has_tag())) return std::nullopt;
  const yaml::Value& v = *value;
  if (!v.has_tag() && v.is_string()) return v.as_string();
  if (!v.has_tag() && v.is_sequence()) {
    const auto& items = v.items();
    // Only the first entry is examined: a list of three warns with 3, and the other two may be of
    // any type. An empty list reads as absent.
    if (items.size() > 1)
      VESK_WARN(kTunTarget,
                "tun.inet6-address: {} entries given; vesk assigns one IPv6 address to the device \xE2\x80\x94 "
                "only the first is used",
                items.size());
    if (items.empty()) return std::nullopt;
    if (items[0].has_tag() || !items[0].is_string())
      return std::unexpected(
          tun_config_fail(fmt::format("tun.inet6-address: expected a CIDR string, got {}", debug_notation(items[0]))));
    return items[0].as_string();
  }
  return std::unexpected(
      tun_config_fail(fmt::format("tun.inet6-address: expected a CIDR string or a list of them, got {}", debug_notation(v))));
}

}  // namespace

common::IpNet default_tun_inet4() {
  // Supplies the default address of TunConfig. The throw can be reached only if kDefaultTunInet4
  // is edited into something that does not parse.
  auto net = common::parse_ip_net(kDefaultTunInet4);
  if (!net) throw std::logic_error("static CIDR parses");
  return *net;
}

ConfigResult<AutoRoute> parse_auto_route(const RawTun& tun) {
  if (!tun.auto_route) return AutoRoute{};
  // The boolean is tried first, because std::get below needs the variant to hold a string and
  // would throw on another alternative.
  if (const bool* on = std::get_if<bool>(&tun.auto_route->value)) return AutoRoute{*on, false};
  const std::string& mode = std::get<std::string>(tun.auto_route->value);
  if (mode == "fake-ip") return AutoRoute{true, false};
  if (mode == "global") return AutoRoute{true, true};
  return std::unexpected(
      tun_config_fail(fmt::format("tun.auto-route: unknown value '{}' (expected true, false, fake-ip, or global)", mode)));
}

std::optional<std::string> configured_outbound_interface(const RawTun& tun) {
  if (!tun.outbound_interface || tun.outbound_interface->empty()) return std::nullopt;
  return tun.outbound_interface;
}

ConfigResult<TunConfig> build_tun_config(const std::optional<RawTun>& raw,
                                         std::optional<std::size_t> max_connections) {
  TunConfig out;
  // Set before the early return, so "max-connections" counts even without a "tun" section.
  out.max_connections = max_connections.value_or(kDefaultMaxConnections);
  if (!raw) return out;
  const RawTun& tun = *raw;

  for (const auto& [key, member] : kUnsupportedKeys)
    if (const auto& v = tun.*member; v && !(v->is_null() && !v->has_tag()))
      VESK_WARN(kTunTarget, "tun.{}: field is not supported in vesk and will be ignored; remove it to suppress this warning",
                key);

  // The default goes through the same test as a given value; 1280 passes and 1279 fails.
  out.mtu = tun.mtu.value_or(kDefaultTunMtu);
  if (out.mtu < kMinTunMtu)
    return std::unexpected(
        tun_config_fail(fmt::format("tun.mtu: {} is below the minimum {} required by the userspace stack", out.mtu, kMinTunMtu)));

  if (tun.inet4_address) {
    auto net = parse_net_of(*tun.inet4_address, common::IpFamily::V4, common::AddrParseError::Ipv4);
    if (!net)
      return std::unexpected(tun_config_fail(fmt::format("tun.inet4-address: invalid CIDR '{}': {}", *tun.inet4_address, net.error())));
    out.inet4_address = *net;
  }

  for (const std::string& entry : tun.dns_hijack.value_or(std::vector<std::string>{})) {
    // Taking the last colon ignores whatever stands before it: in "any:53" it is at 3 and the port
    // text is "53", while a bare "53" is used whole. One match turns hijacking on for good; a
    // later "any:5353" only warns.
    std::size_t colon = entry.rfind(':');
    std::string_view port = colon == std::string::npos ? std::string_view(entry) : std::string_view(entry).substr(colon + 1);
    if (auto p = common::parse_u16(port); p && *p == kDnsPort) {
      out.dns_hijack = true;
    } else {
      VESK_WARN(kTunTarget,
                "tun.dns-hijack: entry '{}' is not a :53 target; vesk only hijacks UDP port 53 \xE2\x80\x94 entry ignored",
                entry);
    }
  }

  if (tun.udp_timeout) {
    if (*tun.udp_timeout == 0) return std::unexpected(tun_config_fail("tun.udp-timeout: must be at least 1 second"));
    // The ceiling is checked before the cast below, so the signed count cannot overflow. Both
    // limits are inclusive: 1 and 315360000 pass.
    if (*tun.udp_timeout > kMaxUdpTimeoutSecs)
      return std::unexpected(
          tun_config_fail(fmt::format("tun.udp-timeout: {}s exceeds the {}s ceiling", *tun.udp_timeout, kMaxUdpTimeoutSecs)));
    out.udp_timeout = std::chrono::seconds(static_cast<std::int64_t>(*tun.udp_timeout));
  }

  auto route = parse_auto_route(tun);
  if (!route) return std::unexpected(std::move(route.error()));
  out.auto_route = route->auto_route;
  out.auto_route_global = route->global;

  out.outbound_interface = configured_outbound_interface(tun);
  // "auto-route: false" gives a false global flag as well, so the interface is dropped with this
  // warning there too.
  if (out.outbound_interface && !out.auto_route_global) {
    VESK_WARN(kTunTarget, "tun.outbound-interface: only used with 'auto-route: global'; ignored in fake-ip mode");
    out.outbound_interface.reset();
  }

  auto v6 = inet6_text(tun.inet6_address);
  if (!v6) return std::unexpected(std::move(v6.error()));
  if (*v6) {
    // The address is validated even when the mode will discard it, so a bad one fails the build
    // whether or not it would be used.
    auto net = parse_net_of(**v6, common::IpFamily::V6, common::AddrParseError::Ipv6);
    if (!net) return std::unexpected(tun_config_fail(fmt::format("tun.inet6-address: invalid CIDR '{}': {}", **v6, net.error())));
    if (out.auto_route && out.auto_route_global) {
      out.inet6_address = *net;
    } else {
      VESK_WARN(kTunTarget,
                "tun.inet6-address: only used with 'auto-route: global'; ignored (the device stays IPv4-only)");
    }
  }

  if (tun.device && !tun.device->empty()) out.device = tun.device;
  // The flag is only copied and gates nothing above: a disabled section still fails on a bad
  // value.
  out.enable = tun.enable;
  return out;
}

}  // namespace vesk::config
