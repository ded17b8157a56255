/*
 * Turns a RawConfig into YAML text by walking it depth first through one overload set named put.
 * raw_config_to_yaml creates a Writer and puts the whole record; a record overload opens a
 * mapping, writes its pairs through the entry helpers and closes it, and the container overloads
 * call put again for what they hold. The Writer is the state they all share, so begin and end
 * calls must pair up and a key must come before its value. No step on the way checks for failure;
 * finish reports it.
 */
#include "config/raw_config_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/yaml/writer.hpp"

namespace vesk::config {
namespace {

using config::yaml::Writer;

// Records and forms are declared first so that the templates below find
// them (the unnamed namespace is out of reach of argument-dependent lookup).
void put(Writer& w, const StringOrStrings& v);
void put(Writer& w, const RawAutoRoute& v);
void put(Writer& w, const RawFallbackFilter& r);
void put(Writer& w, const RawDns& r);
void put(Writer& w, const RawProxyGroup& r);
void put(Writer& w, const RawHealthCheck& r);
void put(Writer& w, const RawProxyProvider& r);
void put(Writer& w, const RawRuleProvider& r);
void put(Writer& w, const RawSubscription& r);
void put(Writer& w, const RawSniffProtocol& r);
void put(Writer& w, const RawSniffer& r);
void put(Writer& w, const RawSimpleObfs& r);
void put(Writer& w, const RawListener& r);
void put(Writer& w, const RawGeoDataUrls& r);
void put(Writer& w, const RawGeoDataConfig& r);
void put(Writer& w, const RawTun& r);
// The containers need declaring ahead too, since the optional body calls put for vectors and maps
// defined after it: an optional string list passes through optional, vector, then string.
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <class T>
void put(Writer& w, const std::vector<T>& items);
template <class T>
void put(Writer& w, const RawMap<T>& map);

// A string literal handed to put would convert to bool sooner than to std::string, so keys go
// straight to write_string instead.
void put(Writer& w, bool b) { w.write_bool(b); }
void put(Writer& w, const std::string& s) { w.write_string(s); }
void put(Writer& w, const CompactLines& lines) {
  w.begin_sequence();
  for (std::string_view line : lines) w.write_string(line);
  w.end_sequence();
}
void put(Writer& w, const yaml::Value& v) { w.write_value(v); }

// Being an exact match, this beats put(bool) for integers; without it a uint16_t port of 7890
// would convert to bool and be written as true.
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void put(Writer& w, T i) {
  // The cast is unchecked, so yaml::Int has to cover both the std::uint64_t fields, such as
  // udp_timeout, and the signed std::int64_t of last_updated.
  w.write_int(static_cast<yaml::Int>(i));
}

// The either forms: the alternative that was read.
void put(Writer& w, const StringOrStrings& v) {
  // RawNspValue and StringOrList arrive here through their StringOrStrings base. A list of one
  // item stays a sequence and is not reduced to a single string.
  if (const auto* one = std::get_if<std::string>(&v.value)) return w.write_string(*one);
  put(w, std::get<std::vector<std::string>>(v.value));
}

// A boolean true and the mode "fake-ip" each keep their kind. The variant has just these two
// alternatives, so std::get finds the string once get_if has found no bool.
void put(Writer& w, const RawAutoRoute& v) {
  if (const auto* b = std::get_if<bool>(&v.value)) return w.write_bool(*b);
  w.write_string(std::get<std::string>(v.value));
}

// entry has already written the key by the time this runs, so an absent value must still write
// something; null completes the pair.
template <class T>
void put(Writer& w, const std::optional<T>& v) {
  if (!v) return w.write_null();
  put(w, *v);
}

// An empty list still opens and closes a sequence, which keeps it distinct from an absent one,
// written as null by the optional overload.
template <class T>
void put(Writer& w, const std::vector<T>& items) {
  w.begin_sequence();
  for (const T& item : items) put(w, item);
  w.end_sequence();
}

// Each value goes back through put, so one nameserver-policy map can mix entries holding a single
// string with entries holding a list.
template <class T>
void put(Writer& w, const RawMap<T>& map) {
  w.begin_mapping();
  for (const auto& [key, value] : map) {
    w.write_string(key);
    put(w, value);
  }
  w.end_mapping();
}

// One mapping entry, always written.
template <class T>
void entry(Writer& w, std::string_view key, const T& value) {
  w.write_string(key);
  put(w, value);
}

// Left out when absent.
template <class T>
void entry_if_present(Writer& w, std::string_view key, const std::optional<T>& value) {
  // Presence is tested, not content: an expected_status holding an empty string is still written.
  // Passing the inner value bypasses the null branch of the optional overload.
  if (value) entry(w, key, *value);
}

// Left out when empty.
template <class T>
void entry_if_nonempty(Writer& w, std::string_view key, const std::vector<T>& value) {
  // Takes a plain vector and does not accept an optional one, so it cannot blur absent and empty.
  if (!value.empty()) entry(w, key, value);
}

void put(Writer& w, const RawFallbackFilter& r) {
  w.begin_mapping();
  entry(w, "geoip", r.geoip);
  entry(w, "geoip-code", r.geoip_code);
  entry(w, "ipcidr", r.ipcidr);
  entry(w, "domain", r.domain);
  w.end_mapping();
}

void put(Writer& w, const RawDns& r) {
  w.begin_mapping();
  entry(w, "enable", r.enable);
  entry(w, "listen", r.listen);
  entry(w, "enhanced-mode", r.enhanced_mode);
  entry(w, "fake-ip-range", r.fake_ip_range);
  entry(w, "fake-ip-filter-mode", r.fake_ip_filter_mode);
  entry(w, "store-fake-ip", r.store_fake_ip);
  entry(w, "default-nameserver", r.default_nameserver);
  entry(w, "nameserver", r.nameserver);
  entry(w, "fallback", r.fallback);
  entry(w, "proxy-server-nameserver", r.proxy_server_nameserver);
  entry(w, "fake-ip-filter", r.fake_ip_filter);
  entry(w, "use-hosts", r.use_hosts);
  entry(w, "use-system-hosts", r.use_system_hosts);
  entry(w, "nameserver-policy", r.nameserver_policy);
  entry(w, "fallback-filter", r.fallback_filter);
  w.end_mapping();
}

void put(Writer& w, const RawProxyGroup& r) {
  w.begin_mapping();
  entry(w, "name", r.name);
  entry(w, "type", r.type);
  entry(w, "proxies", r.proxies);
  entry(w, "url", r.url);
  entry(w, "interval", r.interval);
  entry(w, "tolerance", r.tolerance);
  entry_if_present(w, "expected-status", r.expected_status);
  entry(w, "strategy", r.strategy);
  entry(w, "lazy", r.lazy);
  entry(w, "use", r.use);
  entry(w, "filter", r.filter);
  entry(w, "exclude-filter", r.exclude_filter);
  entry_if_present(w, "exclude-type", r.exclude_type);
  entry(w, "include-all", r.include_all);
  entry(w, "include-all-proxies", r.include_all_proxies);
  entry(w, "include-all-providers", r.include_all_providers);
  w.end_mapping();
}

void put(Writer& w, const RawHealthCheck& r) {
  w.begin_mapping();
  entry(w, "enable", r.enable);
  entry(w, "url", r.url);
  entry(w, "interval", r.interval);
  entry(w, "timeout", r.timeout);
  entry_if_present(w, "expected-status", r.expected_status);
  entry(w, "lazy", r.lazy);
  w.end_mapping();
}

// The member override_options goes out under the key "override"; the other keys here are the
// member names with hyphens for underscores.
void put(Writer& w, const RawProxyProvider& r) {
  w.begin_mapping();
  entry(w, "type", r.type);
  entry(w, "url", r.url);
  entry(w, "path", r.path);
  entry(w, "interval", r.interval);
  entry(w, "filter", r.filter);
  entry(w, "exclude-filter", r.exclude_filter);
  entry_if_present(w, "exclude-type", r.exclude_type);
  entry(w, "health-check", r.health_check);
  entry_if_present(w, "header", r.header);
  entry(w, "allow-external-plugin", r.allow_external_plugin);
  entry_if_present(w, "proxy", r.proxy);
  entry_if_present(w, "dialer-proxy", r.dialer_proxy);
  entry_if_present(w, "override", r.override_options);
  w.end_mapping();
}

// An absent proxy is written as null here, whereas RawProxyProvider leaves the same key out;
// header is the one conditional key in this record.
void put(Writer& w, const RawRuleProvider& r) {
  w.begin_mapping();
  entry(w, "type", r.type);
  entry(w, "behavior", r.behavior);
  entry(w, "format", r.format);
  entry(w, "url", r.url);
  entry(w, "path", r.path);
  entry(w, "interval", r.interval);
  entry(w, "proxy", r.proxy);
  entry_if_present(w, "header", r.header);
  entry(w, "payload", r.payload);
  w.end_mapping();
}

// The applied lists are tested one by one, so a subscription that merged proxies but no rules gets
// "applied-proxies" without "applied-rules".
void put(Writer& w, const RawSubscription& r) {
  w.begin_mapping();
  entry(w, "name", r.name);
  entry(w, "url", r.url);
  entry(w, "interval", r.interval);
  entry(w, "last-updated", r.last_updated);
  entry_if_present(w, "proxy", r.proxy);
  entry_if_nonempty(w, "applied-proxies", r.applied_proxies);
  entry_if_nonempty(w, "applied-groups", r.applied_groups);
  entry_if_nonempty(w, "applied-rules", r.applied_rules);
  w.end_mapping();
}

// Keeps the states of ports apart: absent gives null, an empty list gives an empty sequence, and
// 443 alone gives a sequence of one number.
void put(Writer& w, const RawSniffProtocol& r) {
  w.begin_mapping();
  entry(w, "ports", r.ports);
  w.end_mapping();
}

void put(Writer& w, const RawSniffer& r) {
  w.begin_mapping();
  entry(w, "enable", r.enable);
  entry(w, "timeout", r.timeout);
  entry(w, "parse-pure-ip", r.parse_pure_ip);
  entry(w, "override-destination", r.override_destination);
  entry(w, "force-dns-mapping", r.force_dns_mapping);
  entry(w, "sniff", r.sniff);
  entry(w, "force-domain", r.force_domain);
  entry(w, "skip-domain", r.skip_domain);
  w.end_mapping();
}

void put(Writer& w, const RawSimpleObfs& r) {
  w.begin_mapping();
  entry(w, "enable", r.enable);
  entry(w, "mode", r.mode);
  w.end_mapping();
}

// The members shadow_tls to mux_option hold yaml::Value trees that are written whole. The password
// goes out unmasked, as reading back to an equal record requires.
void put(Writer& w, const RawListener& r) {
  w.begin_mapping();
  entry(w, "name", r.name);
  entry(w, "type", r.type);
  entry(w, "port", r.port);
  entry(w, "listen", r.listen);
  entry(w, "tproxy-sni", r.tproxy_sni);
  entry(w, "firewall", r.firewall);
  entry(w, "udp-timeout", r.udp_timeout);
  entry(w, "max-connections", r.max_connections);
  entry(w, "cipher", r.cipher);
  entry(w, "password", r.password);
  entry(w, "udp", r.udp);
  entry(w, "simple-obfs", r.simple_obfs);
  entry(w, "shadow-tls", r.shadow_tls);
  entry(w, "res-tls", r.res_tls);
  entry(w, "jls-config", r.jls_config);
  entry(w, "kcp-tun", r.kcp_tun);
  entry(w, "mux-option", r.mux_option);
  w.end_mapping();
}

void put(Writer& w, const RawGeoDataUrls& r) {
  w.begin_mapping();
  entry(w, "mmdb", r.mmdb);
  entry(w, "asn", r.asn);
  entry(w, "geosite", r.geosite);
  w.end_mapping();
}

// Here url is a nested RawGeoDataUrls mapping, not a string as in the group, provider and
// subscription records.
void put(Writer& w, const RawGeoDataConfig& r) {
  w.begin_mapping();
  entry(w, "mmdb-path", r.mmdb_path);
  entry(w, "asn-path", r.asn_path);
  entry(w, "geosite-path", r.geosite_path);
  entry(w, "auto-update", r.auto_update);
  entry(w, "auto-update-interval", r.auto_update_interval);
  entry(w, "url", r.url);
  entry(w, "geodata-mode", r.geodata_mode);
  entry(w, "geodata-loader", r.geodata_loader);
  entry(w, "geoip-matcher", r.geoip_matcher);
  w.end_mapping();
}

// enable is a plain bool, so it is written as true or false, never null. From "inet6-address" on,
// every entry is an optional yaml::Value.
void put(Writer& w, const RawTun& r) {
  w.begin_mapping();
  entry(w, "enable", r.enable);
  entry(w, "device", r.device);
  entry(w, "mtu", r.mtu);
  entry(w, "inet4-address", r.inet4_address);
  entry(w, "auto-route", r.auto_route);
  entry(w, "outbound-interface", r.outbound_interface);
  entry(w, "dns-hijack", r.dns_hijack);
  entry(w, "udp-timeout", r.udp_timeout);
  entry(w, "inet6-address", r.inet6_address);
  entry(w, "stack", r.stack);
  entry(w, "strict-route", r.strict_route);
  entry(w, "auto-detect-interface", r.auto_detect_interface);
  entry(w, "auto-redirect", r.auto_redirect);
  entry(w, "endpoint-independent-nat", r.endpoint_independent_nat);
  entry(w, "mtu-v6", r.mtu_v6);
  entry(w, "route-address", r.route_address);
  entry(w, "route-exclude-address", r.route_exclude_address);
  entry(w, "include-uid", r.include_uid);
  entry(w, "exclude-uid", r.exclude_uid);
  w.end_mapping();
}

// Needs no declaration at the top, since its one caller comes below. Every key goes through entry,
// so the set of top-level keys does not depend on the contents.
void put(Writer& w, const RawConfig& r) {
  w.begin_mapping();
  entry(w, "port", r.port);
  entry(w, "socks-port", r.socks_port);
  entry(w, "mixed-port", r.mixed_port);
  entry(w, "allow-lan", r.allow_lan);
  entry(w, "bind-address", r.bind_address);
  entry(w, "mode", r.mode);
  entry(w, "log-level", r.log_level);
  entry(w, "ipv6", r.ipv6);
  entry(w, "external-controller", r.external_controller);
  entry(w, "external-ui", r.external_ui);
  entry(w, "external-ui-name", r.external_ui_name);
  entry(w, "external-ui-url", r.external_ui_url);
  entry(w, "secret", r.secret);
  entry(w, "dns", r.dns);
  entry(w, "proxies", r.proxies);
  entry(w, "proxy-groups", r.proxy_groups);
  entry(w, "proxy-providers", r.proxy_providers);
  entry(w, "rules", r.rules);
  entry(w, "rule-providers", r.rule_providers);
  entry(w, "sub-rules", r.sub_rules);
  entry(w, "subscriptions", r.subscriptions);
  entry(w, "strict", r.strict);
  entry(w, "tproxy-port", r.tproxy_port);
  entry(w, "tproxy-sni", r.tproxy_sni);
  entry(w, "routing-mark", r.routing_mark);
  entry(w, "tcp-connect-timeout", r.tcp_connect_timeout);
  entry(w, "hosts", r.hosts);
  entry(w, "sniffer", r.sniffer);
  entry(w, "listeners", r.listeners);
  entry(w, "authentication", r.authentication);
  entry(w, "skip-auth-prefixes", r.skip_auth_prefixes);
  entry(w, "geodata", r.geodata);
  entry(w, "tun", r.tun);
  entry(w, "max-connections", r.max_connections);
  entry(w, "firewall", r.firewall);
  entry(w, "udp", r.udp);
  entry(w, "udp-timeout", r.udp_timeout);
  w.end_mapping();
}

}  // namespace

ConfigResult<std::string> raw_config_to_yaml(const RawConfig& raw) {
  Writer w;
  put(w, raw);
  // Has to follow put, which closes the outer mapping. This is the one place where a writer
  // failure is seen, and its message alone is carried into ConfigError.
  auto text = w.finish();
  if (!text) return std::unexpected(ConfigError{std::move(text.error().message)});
  return std::move(*text);
}

}  // namespace vesk::config
