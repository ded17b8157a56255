// RawConfig: the typed image of the configuration document. Its fields are the
// document's top-level keys in the order they are written back; every field is
// optional and none has a default at this level. Plain data: copied whole,
// compared field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/compact_lines.hpp"
#include "config/yaml/value.hpp"
#include "config/raw_sections.hpp"
#include "config/record_reader.hpp"

namespace vesk::config {

struct RawConfig {
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> bind_address;
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
  std::optional<bool> ipv6;
  std::optional<std::string> external_controller;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_name;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;  // sensitive
  std::optional<RawDns> dns;
  // Each element is one proxy's mapping: string keys, values of any kind,
  // kept in document order with keys the proxy parser may not know.
  std::optional<std::vector<yaml::Value>> proxies;
  std::optional<std::vector<RawProxyGroup>> proxy_groups;
  std::optional<RawMap<RawProxyProvider>> proxy_providers;
  // The rule lines, often 100,000 or more, kept compactly.
  std::optional<CompactLines> rules;
  std::optional<RawMap<RawRuleProvider>> rule_providers;
  std::optional<RawMap<std::vector<std::string>>> sub_rules;
  std::optional<std::vector<RawSubscription>> subscriptions;
  std::optional<bool> strict;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<bool> tproxy_sni;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::uint64_t> tcp_connect_timeout;  // seconds
  std::optional<RawMap<HostsValue>> hosts;
  std::optional<RawSniffer> sniffer;
  std::optional<std::vector<RawListener>> listeners;
  std::optional<std::vector<std::string>> authentication;  // sensitive
  std::optional<std::vector<std::string>> skip_auth_prefixes;
  std::optional<RawGeoDataConfig> geodata;
  std::optional<RawTun> tun;
  std::optional<std::size_t> max_connections;
  std::optional<yaml::Value> firewall;
  std::optional<yaml::Value> udp;
  std::optional<yaml::Value> udp_timeout;

  bool operator==(const RawConfig&) const = default;
};

template <>
struct RecordSchema<RawConfig> {
  static constexpr std::string_view kName = "RawConfig";
  static std::span<const FieldSpec<RawConfig>> fields();
};

}  // namespace vesk::config
