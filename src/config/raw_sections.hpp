// The section records nested in RawConfig and the either forms they use. Each
// record is read by the rules of record_reader.hpp under its own name, so a
// wrong shape reports "expected struct RawDns" and the like. Fields follow
// the order in which the records are written back. Records are plain data:
// copied whole and compared by value (the reload compares the DNS parts to
// decide whether the running resolver can be kept). Maps keep the file's
// order; their equality does not depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/yaml/value.hpp"
#include "config/record_reader.hpp"

namespace vesk::config {

#define VESK_RAW_RECORD_SCHEMA(Name)                                        \
  template <>                                                              \
  struct RecordSchema<Name> {                                              \
    static constexpr std::string_view kName = #Name;                       \
    static std::span<const FieldSpec<Name>> fields();                      \
  }

// ---- Either forms ---------------------------------------------------------------

// The value of one "hosts" entry: one address or alias, or a list of
// addresses.
struct HostsValue : StringOrStrings {
  static constexpr std::string_view kFormName = "HostsValue";
};

// The value of one "nameserver-policy" entry: one nameserver URL or a list.
struct RawNspValue : StringOrStrings {
  static constexpr std::string_view kFormName = "RawNspValue";
};

// The value of one provider "header" entry: one header value or several.
struct StringOrList : StringOrStrings {
  static constexpr std::string_view kFormName = "StringOrList";
};

// "auto-route" of "tun": a boolean, or a mode string ("fake-ip", "global";
// the TUN build rejects other strings).
struct RawAutoRoute {
  std::variant<bool, std::string> value;
  bool operator==(const RawAutoRoute&) const = default;
};

struct RawAutoRouteForm {
  using value_type = RawAutoRoute;
  static constexpr bool kSeesTags = true;
  static ConfigResult<RawAutoRoute> read(const yaml::Value& v, ReadOptions o);
};

template <>
struct FormFor<RawAutoRoute> { using type = RawAutoRouteForm; };

// ---- DNS and hosts --------------------------------------------------------------

struct RawFallbackFilter {
  std::optional<bool> geoip;
  std::optional<std::string> geoip_code;
  std::optional<std::vector<std::string>> ipcidr;
  std::optional<std::vector<std::string>> domain;
  bool operator==(const RawFallbackFilter&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawFallbackFilter);

struct RawDns {
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<std::string> enhanced_mode;
  std::optional<std::string> fake_ip_range;
  std::optional<std::string> fake_ip_filter_mode;
  std::optional<bool> store_fake_ip;
  std::optional<std::vector<std::string>> default_nameserver;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::vector<std::string>> proxy_server_nameserver;
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::optional<bool> use_hosts;
  std::optional<bool> use_system_hosts;
  std::optional<RawMap<RawNspValue>> nameserver_policy;
  std::optional<RawFallbackFilter> fallback_filter;
  bool operator==(const RawDns&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawDns);

// ---- TUN, listeners, sniffer ------------------------------------------------------

struct RawTun {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<std::uint16_t> mtu;
  std::optional<std::string> inet4_address;
  std::optional<RawAutoRoute> auto_route;
  std::optional<std::string> outbound_interface;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<std::uint64_t> udp_timeout;  // seconds
  // Kept as written: the TUN build takes one string or a list here, and
  // names the rest in its not-supported warnings.
  std::optional<yaml::Value> inet6_address;
  std::optional<yaml::Value> stack;
  std::optional<yaml::Value> strict_route;
  std::optional<yaml::Value> auto_detect_interface;
  std::optional<yaml::Value> auto_redirect;
  std::optional<yaml::Value> endpoint_independent_nat;
  std::optional<yaml::Value> mtu_v6;
  std::optional<yaml::Value> route_address;
  std::optional<yaml::Value> route_exclude_address;
  std::optional<yaml::Value> include_uid;
  std::optional<yaml::Value> exclude_uid;
  bool operator==(const RawTun&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawTun);

struct RawSimpleObfs {
  bool enable = false;
  std::optional<std::string> mode;
  bool operator==(const RawSimpleObfs&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawSimpleObfs);

struct RawListener {
  std::string name;
  std::string type;
  std::optional<std::uint16_t> port;
  std::optional<std::string> listen;
  std::optional<bool> tproxy_sni;
  std::optional<bool> firewall;
  std::optional<std::uint64_t> udp_timeout;  // seconds
  std::optional<std::size_t> max_connections;
  std::optional<std::string> cipher;
  std::optional<std::string> password;  // sensitive
  std::optional<bool> udp;
  std::optional<RawSimpleObfs> simple_obfs;
  // Kept as written for the listener build's not-supported warnings.
  std::optional<yaml::Value> shadow_tls;
  std::optional<yaml::Value> res_tls;
  std::optional<yaml::Value> jls_config;
  std::optional<yaml::Value> kcp_tun;
  std::optional<yaml::Value> mux_option;
  bool operator==(const RawListener&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawListener);

struct RawSniffProtocol {
  // Absent (key missing or null) differs from an empty list.
  std::optional<std::vector<std::uint16_t>> ports;
  bool operator==(const RawSniffProtocol&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawSniffProtocol);

// At most this many "sniff" entries; the 33rd fails before it is read.
inline constexpr std::size_t kMaxSniffEntries = 32;

// The "sniff" map: protocol name as written -> its record.
struct SniffMapForm {
  using value_type = RawMap<RawSniffProtocol>;
  static constexpr std::string_view kExpected = "a protocol \xE2\x86\x92 port-list map";
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions o);
};

struct RawSniffer {
  std::optional<bool> enable;
  std::optional<std::uint64_t> timeout;  // milliseconds
  std::optional<bool> parse_pure_ip;
  std::optional<bool> override_destination;
  std::optional<bool> force_dns_mapping;
  std::optional<RawMap<RawSniffProtocol>> sniff;
  std::optional<std::vector<std::string>> force_domain;
  std::optional<std::vector<std::string>> skip_domain;
  bool operator==(const RawSniffer&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawSniffer);

// ---- Groups, providers, subscriptions, geodata ----------------------------------

struct RawProxyGroup {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;  // seconds
  std::optional<std::uint16_t> tolerance;
  std::optional<std::string> expected_status;
  std::optional<std::string> strategy;
  std::optional<bool> lazy;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
  std::optional<bool> include_all;
  std::optional<bool> include_all_proxies;
  std::optional<bool> include_all_providers;
  bool operator==(const RawProxyGroup&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawProxyGroup);

struct RawHealthCheck {
  std::optional<bool> enable;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> expected_status;
  std::optional<bool> lazy;
  bool operator==(const RawHealthCheck&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawHealthCheck);

struct RawProxyProvider {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;  // seconds
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
  std::optional<RawHealthCheck> health_check;
  std::optional<RawMap<StringOrList>> header;
  std::optional<bool> allow_external_plugin;
  std::optional<std::string> proxy;
  std::optional<std::string> dialer_proxy;
  // A mapping of option name -> any value, in document order.
  std::optional<yaml::Value> override_options;
  bool operator==(const RawProxyProvider&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawProxyProvider);

struct RawRuleProvider {
  std::string type;
  std::string behavior;
  std::optional<std::string> format;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;  // seconds
  std::optional<std::string> proxy;
  std::optional<RawMap<StringOrList>> header;
  std::optional<std::vector<std::string>> payload;
  bool operator==(const RawRuleProvider&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawRuleProvider);

inline constexpr std::string_view kBlankSubscriptionProxyText =
    "subscription 'proxy' must be a proxy/group name \xE2\x80\x94 whitespace-only is not valid";

// A subscription's "proxy": trimmed of Unicode white space; "" is absent;
// white space only is an error.
struct SubscriptionProxyForm {
  using value_type = std::optional<std::string>;
  static ConfigResult<value_type> read(const yaml::Value& v, ReadOptions o);
};

struct RawSubscription {
  std::string name;
  std::string url;
  std::optional<std::uint64_t> interval;
  std::optional<std::int64_t> last_updated;
  std::optional<std::string> proxy;
  // What this subscription merged last time, so that the next merge can take
  // exactly that out again.
  std::vector<std::string> applied_proxies;
  std::vector<std::string> applied_groups;
  std::vector<std::string> applied_rules;
  bool operator==(const RawSubscription&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawSubscription);

struct RawGeoDataUrls {
  std::optional<std::string> mmdb;
  std::optional<std::string> asn;
  std::optional<std::string> geosite;
  bool operator==(const RawGeoDataUrls&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawGeoDataUrls);

struct RawGeoDataConfig {
  std::optional<std::string> mmdb_path;
  std::optional<std::string> asn_path;
  std::optional<std::string> geosite_path;
  bool auto_update = false;
  std::optional<std::uint32_t> auto_update_interval;  // hours
  std::optional<RawGeoDataUrls> url;
  // Kept as written for the geodata build's not-supported warnings.
  std::optional<yaml::Value> geodata_mode;
  std::optional<yaml::Value> geodata_loader;
  std::optional<yaml::Value> geoip_matcher;
  bool operator==(const RawGeoDataConfig&) const = default;
};
VESK_RAW_RECORD_SCHEMA(RawGeoDataConfig);

#undef VESK_RAW_RECORD_SCHEMA

}  // namespace vesk::config
