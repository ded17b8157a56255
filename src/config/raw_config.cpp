/*
 * Ties the configuration document's top-level keys to the members of RawConfig through one static
 * table. RecordSchema<RawConfig>::fields() hands that table out as a span, and
 * read_record<RawConfig> is the reader that turns a mapping into the struct.
 */
#include "config/raw_config.hpp"

namespace vesk::config {
namespace {

// Set on the two rows that hold credentials, secret and authentication.
constexpr FieldFlags kSensitive{.sensitive = true};

using R = RawConfig;

// Key spellings are written out, not derived from member names, so a new member also needs a row
// here. A second template argument replaces the form implied by the member's type: proxies holds
// plain yaml::Value elements, and AnyMapForm narrows each to a mapping.
const FieldSpec<RawConfig> kRawConfigFields[] = {
    field<&R::port>("port"),
    field<&R::socks_port>("socks-port"),
    field<&R::mixed_port>("mixed-port"),
    field<&R::allow_lan>("allow-lan"),
    field<&R::bind_address>("bind-address"),
    field<&R::mode>("mode"),
    field<&R::log_level>("log-level"),
    field<&R::ipv6>("ipv6"),
    field<&R::external_controller>("external-controller"),
    field<&R::external_ui>("external-ui"),
    field<&R::external_ui_name>("external-ui-name"),
    field<&R::external_ui_url>("external-ui-url"),
    field<&R::secret>("secret", kSensitive),
    field<&R::dns>("dns"),
    field<&R::proxies, SeqForm<AnyMapForm>>("proxies"),
    field<&R::proxy_groups>("proxy-groups"),
    field<&R::proxy_providers>("proxy-providers"),
    field<&R::rules>("rules"),
    field<&R::rule_providers>("rule-providers"),
    field<&R::sub_rules, MapForm<NullAsEmptySeqForm<StringForm>>>("sub-rules"),
    field<&R::subscriptions>("subscriptions"),
    field<&R::strict>("strict"),
    field<&R::tproxy_port>("tproxy-port"),
    field<&R::tproxy_sni>("tproxy-sni"),
    field<&R::routing_mark>("routing-mark"),
    field<&R::tcp_connect_timeout>("tcp-connect-timeout"),
    field<&R::hosts>("hosts"),
    field<&R::sniffer>("sniffer"),
    field<&R::listeners>("listeners"),
    field<&R::authentication>("authentication", kSensitive),
    field<&R::skip_auth_prefixes>("skip-auth-prefixes"),
    field<&R::geodata>("geodata"),
    field<&R::tun>("tun"),
    field<&R::max_connections, UsizeForm>("max-connections"),
    field<&R::firewall>("firewall"),
    field<&R::udp>("udp"),
    field<&R::udp_timeout>("udp-timeout"),
};

}  // namespace

// The span takes its length from the array, which has static storage, so it stays valid after the
// call.
std::span<const FieldSpec<RawConfig>> RecordSchema<RawConfig>::fields() { return kRawConfigFields; }

}  // namespace vesk::config
