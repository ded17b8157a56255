/*
 * Holds the reading rules for the records nested in RawConfig. Three hand-written forms turn one
 * YAML value into a C++ value or a ConfigError, and below them a table per record ties YAML keys
 * to members. A table row may name a form, such as PortListForm for ports, or leave the choice to
 * field(). The two parts meet in SniffMapForm, which calls read_record for the RawSniffProtocol of
 * each entry. The forms return at the first error, so a caller gets a complete value or one error.
 */
#include "config/raw_sections.hpp"

#include <fmt/format.h>

#include "common/unicode_text.hpp"
#include "config/field_forms.hpp"

namespace vesk::config {
namespace {

// Marks keys that must be present. The members behind them are plain std::string, which has no
// absent state to fall back on.
constexpr FieldFlags kRequired{.required = true};
// Set on a listener's password, the one row here that carries this flag.
constexpr FieldFlags kRawSectionsSensitive{.sensitive = true};

// A value that fits no alternative has no single expected type to report, so the message names the
// form instead: "RawAutoRoute" gives a text ending in "untagged enum RawAutoRoute".
ConfigError no_variant(std::string_view form_name) {
  return ConfigError{fmt::format("data did not match any variant of untagged enum {}", form_name)};
}

}  // namespace

// Keeps the kind that was written, boolean or string, so that raw_config_writer.cpp can write the
// same kind back. Which mode strings are allowed is not checked here.
ConfigResult<RawAutoRoute> RawAutoRouteForm::read(const yaml::Value& v, ReadOptions) {
  // Comes before the type tests, so a value with a tag on it or deeper inside it fails with this
  // text whatever its type.
  if (v.has_tag_anywhere()) return std::unexpected(ConfigError{std::string(kEnumInputText)});
  if (v.is_bool()) return RawAutoRoute{v.as_bool()};
  if (v.is_string()) return RawAutoRoute{v.as_string()};
  // Reached by numbers, lists and mappings: a plain 1 ends here and is not taken as true.
  return std::unexpected(no_variant("RawAutoRoute"));
}

// Reads entries in document order. One bad entry fails the whole map, and what was read before it
// is dropped with out. An empty mapping is accepted and gives an empty map.
ConfigResult<SniffMapForm::value_type> SniffMapForm::read(const yaml::Value& v, ReadOptions o) {
  if (!v.is_mapping()) return std::unexpected(invalid_type(v, kExpected, o));
  value_type out;
  std::size_t count = 0;
  for (const yaml::MapEntry& e : v.entries()) {
    // count is 31 when the 32nd entry starts, so that one passes and raises it to 32. The next
    // entry finds 32 and fails, even if its key is a repeat or its record is malformed.
    if (count == kMaxSniffEntries)
      return std::unexpected(ConfigError{fmt::format("sniff map exceeds {} entries", kMaxSniffEntries)});
    ++count;
    auto key = read_map_key(e.key);
    if (!key) return std::unexpected(std::move(key.error()));
    auto protocol = read_record<RawSniffProtocol>(e.value);
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    // try_emplace tells in .second whether the key was new, so a repeat is an error and does not
    // replace the first entry. The message takes the name from e.key because *key has been handed
    // over as an rvalue and may no longer hold it.
    if (!out.try_emplace(std::move(*key), std::move(*protocol)).second)
      return std::unexpected(duplicate_map_key(e.key.as_string()));
  }
  return out;
}

// Tells three cases apart by looking at both the trimmed and the raw text: " HK " gives "HK", ""
// gives no proxy, and " " gives an error. A value that StringForm refuses fails with StringForm's
// own error.
ConfigResult<std::optional<std::string>> SubscriptionProxyForm::read(const yaml::Value& v, ReadOptions o) {
  auto text = StringForm::read(v, o);
  if (!text) return std::unexpected(std::move(text.error()));
  // This is a view into *text, so text has to stay alive and unchanged until the next line has
  // copied it.
  std::string_view trimmed = common::trim_white_space(*text);
  if (!trimmed.empty()) return std::string(trimmed);
  // trimmed is empty from here on, so the raw text was either empty or all white space.
  // std::nullopt is a successful result meaning no proxy, not a failure.
  if (text->empty()) return std::nullopt;
  return std::unexpected(ConfigError{std::string(kBlankSubscriptionProxyText)});
}

// Defines the fields() that the header declares for Name. RecordSchema<Name> is an explicit
// specialization, hence no template<> in front. The table is a function-local static, built once
// on the first call and kept for the rest of the run, so the returned span stays valid. The alias
// R lets a row say &R::member whatever the record.
#define VESK_FIELDS(Name, ...)                                                  \
  std::span<const FieldSpec<Name>> RecordSchema<Name>::fields() {              \
    using R = Name;                                                             \
    static const FieldSpec<Name> kFields[] = {__VA_ARGS__};                     \
    return kFields;                                                             \
  }

// Rows pair a member with its YAML key, as in geoip_code and "geoip-code". Keys and their order
// match the put overloads in raw_config_writer.cpp, so a new field needs a row here and an entry
// there: without the row the schema does not list the key, and without the entry the value is lost
// on writing.
VESK_FIELDS(RawFallbackFilter,
            field<&R::geoip>("geoip"),
            field<&R::geoip_code>("geoip-code"),
            field<&R::ipcidr>("ipcidr"),
            field<&R::domain>("domain"))

VESK_FIELDS(RawDns,
            field<&R::enable>("enable"),
            field<&R::listen>("listen"),
            field<&R::enhanced_mode>("enhanced-mode"),
            field<&R::fake_ip_range>("fake-ip-range"),
            field<&R::fake_ip_filter_mode>("fake-ip-filter-mode"),
            field<&R::store_fake_ip>("store-fake-ip"),
            field<&R::default_nameserver>("default-nameserver"),
            field<&R::nameserver>("nameserver"),
            field<&R::fallback>("fallback"),
            field<&R::proxy_server_nameserver>("proxy-server-nameserver"),
            field<&R::fake_ip_filter>("fake-ip-filter"),
            field<&R::use_hosts>("use-hosts"),
            field<&R::use_system_hosts>("use-system-hosts"),
            field<&R::nameserver_policy>("nameserver-policy"),
            field<&R::fallback_filter>("fallback-filter"))

VESK_FIELDS(RawTun,
            field<&R::enable>("enable"),
            field<&R::device>("device"),
            field<&R::mtu>("mtu"),
            field<&R::inet4_address>("inet4-address"),
            field<&R::auto_route>("auto-route"),
            field<&R::outbound_interface>("outbound-interface"),
            field<&R::dns_hijack>("dns-hijack"),
            field<&R::udp_timeout>("udp-timeout"),
            field<&R::inet6_address>("inet6-address"),
            field<&R::stack>("stack"),
            field<&R::strict_route>("strict-route"),
            field<&R::auto_detect_interface>("auto-detect-interface"),
            field<&R::auto_redirect>("auto-redirect"),
            field<&R::endpoint_independent_nat>("endpoint-independent-nat"),
            field<&R::mtu_v6>("mtu-v6"),
            field<&R::route_address>("route-address"),
            field<&R::route_exclude_address>("route-exclude-address"),
            field<&R::include_uid>("include-uid"),
            field<&R::exclude_uid>("exclude-uid"))

VESK_FIELDS(RawSimpleObfs,
            field<&R::enable>("enable"),
            field<&R::mode>("mode"))

VESK_FIELDS(RawListener,
            field<&R::name>("name", kRequired),
            field<&R::type>("type", kRequired),
            field<&R::port>("port"),
            field<&R::listen>("listen"),
            field<&R::tproxy_sni>("tproxy-sni"),
            field<&R::firewall>("firewall"),
            field<&R::udp_timeout>("udp-timeout"),
            field<&R::max_connections, UsizeForm>("max-connections"),
            field<&R::cipher>("cipher"),
            field<&R::password>("password", kRawSectionsSensitive),
            field<&R::udp>("udp"),
            field<&R::simple_obfs>("simple-obfs"),
            field<&R::shadow_tls>("shadow-tls"),
            field<&R::res_tls>("res-tls"),
            field<&R::jls_config>("jls-config"),
            field<&R::kcp_tun>("kcp-tun"),
            field<&R::mux_option>("mux-option"))

VESK_FIELDS(RawSniffProtocol,
            field<&R::ports, PortListForm>("ports"))

VESK_FIELDS(RawSniffer,
            field<&R::enable>("enable"),
            field<&R::timeout>("timeout"),
            field<&R::parse_pure_ip>("parse-pure-ip"),
            field<&R::override_destination>("override-destination"),
            field<&R::force_dns_mapping>("force-dns-mapping"),
            field<&R::sniff, SniffMapForm>("sniff"),
            field<&R::force_domain>("force-domain"),
            field<&R::skip_domain>("skip-domain"))

VESK_FIELDS(RawProxyGroup,
            field<&R::name>("name", kRequired),
            field<&R::type>("type", kRequired),
            field<&R::proxies>("proxies"),
            field<&R::url>("url"),
            field<&R::interval>("interval"),
            field<&R::tolerance>("tolerance"),
            field<&R::expected_status, ExpectedStatusForm>("expected-status"),
            field<&R::strategy>("strategy"),
            field<&R::lazy>("lazy"),
            field<&R::use>("use"),
            field<&R::filter>("filter"),
            field<&R::exclude_filter>("exclude-filter"),
            field<&R::exclude_type, StringOrListForm>("exclude-type"),
            field<&R::include_all>("include-all"),
            field<&R::include_all_proxies>("include-all-proxies"),
            field<&R::include_all_providers>("include-all-providers"))

VESK_FIELDS(RawHealthCheck,
            field<&R::enable>("enable"),
            field<&R::url>("url"),
            field<&R::interval>("interval"),
            field<&R::timeout>("timeout"),
            field<&R::expected_status, ExpectedStatusForm>("expected-status"),
            field<&R::lazy>("lazy"))

VESK_FIELDS(RawProxyProvider,
            field<&R::type>("type", kRequired),
            field<&R::url>("url"),
            field<&R::path>("path"),
            field<&R::interval>("interval"),
            field<&R::filter>("filter"),
            field<&R::exclude_filter>("exclude-filter"),
            field<&R::exclude_type, StringOrListForm>("exclude-type"),
            field<&R::health_check>("health-check"),
            field<&R::header>("header"),
            field<&R::allow_external_plugin>("allow-external-plugin"),
            field<&R::proxy>("proxy"),
            field<&R::dialer_proxy>("dialer-proxy"),
            field<&R::override_options, AnyMapForm>("override"))

VESK_FIELDS(RawRuleProvider,
            field<&R::type>("type", kRequired),
            field<&R::behavior>("behavior", kRequired),
            field<&R::format>("format"),
            field<&R::url>("url"),
            field<&R::path>("path"),
            field<&R::interval>("interval"),
            field<&R::proxy>("proxy"),
            field<&R::header>("header"),
            field<&R::payload>("payload"))

VESK_FIELDS(RawSubscription,
            field<&R::name>("name", kRequired),
            field<&R::url>("url", kRequired),
            field<&R::interval>("interval"),
            field<&R::last_updated>("last-updated"),
            field<&R::proxy, SubscriptionProxyForm>("proxy"),
            field<&R::applied_proxies>("applied-proxies"),
            field<&R::applied_groups>("applied-groups"),
            field<&R::applied_rules>("applied-rules"))

VESK_FIELDS(RawGeoDataUrls,
            field<&R::mmdb>("mmdb"),
            field<&R::asn>("asn"),
            field<&R::geosite>("geosite"))

VESK_FIELDS(RawGeoDataConfig,
            field<&R::mmdb_path>("mmdb-path"),
            field<&R::asn_path>("asn-path"),
            field<&R::geosite_path>("geosite-path"),
            field<&R::auto_update>("auto-update"),
            field<&R::auto_update_interval>("auto-update-interval"),
            field<&R::url>("url"),
            field<&R::geodata_mode>("geodata-mode"),
            field<&R::geodata_loader>("geodata-loader"),
            field<&R::geoip_matcher>("geoip-matcher"))

#undef VESK_FIELDS

}  // namespace vesk::config
