// random_raw_config: a RawConfig with every record and form filled at random
// (each optional field present half the time), for round-trip tests of the
// writer. Its values are already in the shape the reader gives back: lists
// where one-string-or-list was read, expected-status as text, ports
// expanded, untagged keys in "proxies" and "override", and no untagged null
// where a field would read back absent.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "config/raw_config.hpp"

namespace vesk::test {

// Builds RawConfig records from a stream of pseudo-random numbers, to be compared with what comes
// back after a trip through text. config() walks the top-level fields in order and hands nested
// records to private builders, which use small helpers for optional scalars, strings, lists, maps
// and raw YAML values. They all draw from one generator, so the order of calls decides the values:
// a draw added, removed or moved changes what follows it for the same seed. A second config() call
// continues the stream and does not start it again.
class RawConfigRandom {
 public:
  // One seed repeats one sequence of records within a build. It need not carry over to another
  // standard library or compiler, since the output of the uniform distributions and the order in
  // which some operands and arguments are evaluated are left to the implementation.
  explicit RawConfigRandom(std::uint32_t seed) : rng_(seed) {}

  config::RawConfig config() {
    config::RawConfig r;
    r.port = opt<std::uint16_t>();
    r.socks_port = opt<std::uint16_t>();
    r.mixed_port = opt<std::uint16_t>();
    r.allow_lan = opt_bool();
    r.bind_address = opt_str();
    r.mode = opt_str();
    r.log_level = opt_str();
    r.ipv6 = opt_bool();
    r.external_controller = opt_str();
    r.external_ui = opt_str();
    r.external_ui_name = opt_str();
    r.external_ui_url = opt_str();
    r.secret = opt_str();
    if (coin()) r.dns = dns();
    // any_map() and not any(), because an item of this list has to be a mapping. Its values can
    // nest two levels further.
    if (coin()) r.proxies = list([&] { return any_map(2); });
    if (coin()) r.proxy_groups = list([&] { return group(); });
    if (coin()) r.proxy_providers = map([&] { return proxy_provider(); });
    r.rules = opt_strs();
    if (coin()) r.rule_providers = map([&] { return rule_provider(); });
    if (coin()) r.sub_rules = map([&] { return strs(); });
    if (coin()) r.subscriptions = list([&] { return subscription(); });
    r.strict = opt_bool();
    r.tproxy_port = opt<std::uint16_t>();
    r.tproxy_sni = opt_bool();
    r.routing_mark = opt<std::uint32_t>();
    r.tcp_connect_timeout = opt<std::uint64_t>();
    if (coin()) r.hosts = map([&] { return either<config::HostsValue>(); });
    if (coin()) r.sniffer = sniffer();
    if (coin()) r.listeners = list([&] { return listener(); });
    r.authentication = opt_strs();
    r.skip_auth_prefixes = opt_strs();
    if (coin()) r.geodata = geodata();
    if (coin()) r.tun = tun();
    r.max_connections = opt<std::size_t>();
    r.firewall = opt_any();
    r.udp = opt_any();
    r.udp_timeout = opt_any();
    return r;
  }

  // A string made of pieces that stress the writer's quoting.
  std::string str() {
    // Each multi-byte piece is a whole UTF-8 sequence, so pieces joined in any order still give
    // valid UTF-8. Some pieces matter to YAML only in certain places, as "- " at the start or " #"
    // after text, and random joining puts them both there and elsewhere.
    static const std::vector<std::string> kPieces = {
        "a", "Z", "0", "1", "9", " ", ":", ": ", "#", " #", "-", "- ", "'", "\"", "\n", "\t", "\r", "\xC3\xA9",
        "\xE6\x97\xA5", "~", "!", "&", "*", "[", "]", "{", "}", ",", "?", "|", ">", "%", "@", "`", "\\", ".", "+",
        "e", "0x", "0o", "0b", "_", "true", "null", "<<", ".inf", "---", "...", "\xC2\x85", "\xE2\x80\xA8"};
    // Whole words that must come back as strings.
    static const std::vector<std::string> kWords = {"", "true", "False", "null", "~", "12", "-3", "0123", "1.5",
                                                    "1e5", ".nan", "<<", "yes", "0x1F", "on"};
    // One draw in six gives a whole word, since joined pieces would seldom spell one such as 0123
    // exactly.
    if (pick(6) == 0) return kWords[pick(kWords.size())];
    std::string s;
    // Zero to five pieces; with zero the result is the empty string.
    const std::size_t n = pick(6);
    for (std::size_t i = 0; i < n; ++i) s += kPieces[pick(kPieces.size())];
    return s;
  }

  // Any value; `depth` bounds the nesting. Never an untagged null at the top
  // when `top` is set (it would read back as an absent field).
  config::yaml::Value any(int depth, bool top = false) {
    using config::yaml::Value;
    Value v;
    // Draws 6 and 7 are the containers, so at depth 0 only scalars are left and the recursion
    // ends. With depth 2 a sequence takes its items from any(1), whose own containers hold any(0)
    // scalars.
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: v = Value::null(); break;
      case 1: v = Value::boolean(coin()); break;
      // rng_() gives 32 bits and the shift is at most 89, so the magnitude needs up to 121 bits
      // and goes far past the 64-bit range on both sides of zero. Int has to be wide enough for
      // that.
      case 2: v = Value::integer((static_cast<config::yaml::Int>(rng_()) << pick(90)) * (coin() ? 1 : -1)); break;
      case 3: v = Value::floating(floating()); break;
      case 4:
      case 5: v = Value::string(str()); break;
      case 6: {
        std::vector<Value> items;
        for (std::size_t i = 0, n = pick(3); i < n; ++i) items.push_back(any(depth - 1));
        v = Value::sequence(std::move(items));
        break;
      }
      default: v = any_map(depth - 1); break;
    }
    // The first test tags one value in five. The second forces a tag on a null at the top, so that
    // it still reads back as present. Nested calls leave top false, and plain nulls do occur
    // inside sequences and mappings.
    if (pick(5) == 0 || (top && v.is_null())) v.set_tag(pick(2) ? "!t" : "tag:example.com,2000:x");
    return v;
  }

  // A mapping with distinct untagged string keys.
  config::yaml::Value any_map(int depth) {
    using config::yaml::Value;
    std::vector<config::yaml::MapEntry> entries;
    // The index is the last character of the key, so "a#0" and "a#1" differ even if str() returns
    // the same text twice. The suffix also keeps a key from being exactly <<, which YAML would
    // take as a merge key.
    for (std::size_t i = 0, n = pick(4); i < n; ++i)
      entries.push_back({Value::string(str() + "#" + std::to_string(i)), any(depth)});
    return Value::mapping(std::move(entries));
  }

 private:
  bool coin() { return rng_() & 1; }
  // Gives 0 to n - 1. The test for zero avoids a remainder by zero, which would be undefined.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  double floating() {
    switch (pick(6)) {
      case 0: return std::numeric_limits<double>::infinity();
      case 1: return -std::numeric_limits<double>::infinity();
      // NaN differs from itself under ==, so a plain comparison of doubles would not match it
      // after a round trip.
      case 2: return std::numeric_limits<double>::quiet_NaN();
      // Eighths are exact in binary: a draw of 7 gives 0.875 with no rounding. The range is 0 to
      // 124.875.
      case 3: return static_cast<double>(pick(1000)) / 8.0;
      default: {
        // A double reaches about 1.8e308, so exponents up to 300 either way keep the product
        // finite and away from zero. The long factor makes a value that needs many digits to come
        // back unchanged.
        std::uniform_real_distribution<double> exponent(-300, 300);
        return (coin() ? 1 : -1) * std::pow(10.0, exponent(rng_)) * 1.2345678901234567;
      }
    }
  }

  template <class T>
  std::optional<T> opt() {
    if (!coin()) return std::nullopt;
    // The draw is made in 64 bits with both ends included, so for uint16_t it covers 0 to 65535
    // and the cast loses nothing. A signed T would never come out negative.
    std::uniform_int_distribution<std::uint64_t> d(0, std::numeric_limits<T>::max());
    return static_cast<T>(d(rng_));
  }
  // The first coin decides presence and the second the value: absent half of the time, true and
  // false a quarter each.
  std::optional<bool> opt_bool() { return coin() ? std::optional<bool>(coin()) : std::nullopt; }
  std::optional<std::string> opt_str() { return coin() ? std::optional<std::string>(str()) : std::nullopt; }
  std::vector<std::string> strs() {
    std::vector<std::string> out;
    for (std::size_t i = 0, n = pick(4); i < n; ++i) out.push_back(str());
    return out;
  }
  std::optional<std::vector<std::string>> opt_strs() {
    // A present list is still empty one time in four, which has to stay distinct from an absent
    // list.
    return coin() ? std::optional<std::vector<std::string>>(strs()) : std::nullopt;
  }
  std::optional<config::yaml::Value> opt_any() {
    return coin() ? std::optional<config::yaml::Value>(any(2, /*top=*/true)) : std::nullopt;
  }
  // A simple name: what fields that trim or look names up hold.
  std::string name() { return "n" + std::to_string(pick(1000)); }

  template <class F>
  std::vector<std::invoke_result_t<F&>> list(F make) {
    std::vector<std::invoke_result_t<F&>> out;
    for (std::size_t i = 0, n = pick(3); i < n; ++i) out.push_back(make());
    return out;
  }
  template <class F>
  config::RawMap<std::invoke_result_t<F&>> map(F make) {
    config::RawMap<std::invoke_result_t<F&>> out;
    // The index at the end keeps the keys apart, so try_emplace drops nothing. An empty str()
    // leaves the key "0", which reads back as a string only if it is written with quotes.
    for (std::size_t i = 0, n = pick(3); i < n; ++i) out.try_emplace(str() + std::to_string(i), make());
    return out;
  }
  template <class T>
  T either() {
    T out;
    if (coin())
      out.value = str();
    else
      out.value = strs();
    return out;
  }

  config::RawDns dns() {
    config::RawDns d;
    d.enable = opt_bool();
    d.listen = opt_str();
    d.enhanced_mode = opt_str();
    d.fake_ip_range = opt_str();
    d.fake_ip_filter_mode = opt_str();
    d.store_fake_ip = opt_bool();
    d.default_nameserver = opt_strs();
    d.nameserver = opt_strs();
    d.fallback = opt_strs();
    d.proxy_server_nameserver = opt_strs();
    d.fake_ip_filter = opt_strs();
    d.use_hosts = opt_bool();
    d.use_system_hosts = opt_bool();
    if (coin()) d.nameserver_policy = map([&] { return either<config::RawNspValue>(); });
    // The filter can be present with its members all absent, which differs from having no filter.
    if (coin()) {
      config::RawFallbackFilter f;
      f.geoip = opt_bool();
      f.geoip_code = opt_str();
      f.ipcidr = opt_strs();
      f.domain = opt_strs();
      d.fallback_filter = f;
    }
    return d;
  }

  config::RawProxyGroup group() {
    config::RawProxyGroup g;
    g.name = str();
    g.type = str();
    g.proxies = opt_strs();
    g.url = opt_str();
    g.interval = opt<std::uint64_t>();
    g.tolerance = opt<std::uint16_t>();
    g.expected_status = opt_str();
    g.strategy = opt_str();
    g.lazy = opt_bool();
    g.use = opt_strs();
    g.filter = opt_str();
    g.exclude_filter = opt_str();
    g.exclude_type = opt_strs();
    g.include_all = opt_bool();
    g.include_all_proxies = opt_bool();
    g.include_all_providers = opt_bool();
    return g;
  }

  config::RawProxyProvider proxy_provider() {
    config::RawProxyProvider p;
    p.type = str();
    p.url = opt_str();
    p.path = opt_str();
    p.interval = opt<std::uint64_t>();
    p.filter = opt_str();
    p.exclude_filter = opt_str();
    p.exclude_type = opt_strs();
    if (coin()) {
      config::RawHealthCheck h;
      h.enable = opt_bool();
      h.url = opt_str();
      h.interval = opt<std::uint64_t>();
      h.timeout = opt<std::uint64_t>();
      h.expected_status = opt_str();
      h.lazy = opt_bool();
      p.health_check = h;
    }
    if (coin()) p.header = map([&] { return either<config::StringOrList>(); });
    p.allow_external_plugin = opt_bool();
    p.proxy = opt_str();
    p.dialer_proxy = opt_str();
    if (coin()) p.override_options = any_map(1);
    return p;
  }

  config::RawRuleProvider rule_provider() {
    config::RawRuleProvider p;
    p.type = str();
    p.behavior = str();
    p.format = opt_str();
    p.url = opt_str();
    p.path = opt_str();
    p.interval = opt<std::uint64_t>();
    p.proxy = opt_str();
    if (coin()) p.header = map([&] { return either<config::StringOrList>(); });
    p.payload = opt_strs();
    return p;
  }

  config::RawSubscription subscription() {
    config::RawSubscription s;
    s.name = str();
    s.url = str();
    s.interval = opt<std::uint64_t>();
    // Centres the 32-bit draw on zero: 0 gives -2147483648 and 4294967295 gives 2147483647. The
    // cast comes first so that the subtraction is signed.
    if (coin()) s.last_updated = static_cast<std::int64_t>(rng_()) - (1LL << 31);
    // str() could begin or end with spaces, which a trimmed field would not give back.
    if (coin()) s.proxy = name();
    s.applied_proxies = strs();
    s.applied_groups = strs();
    s.applied_rules = strs();
    return s;
  }

  config::RawSniffer sniffer() {
    config::RawSniffer s;
    s.enable = opt_bool();
    s.timeout = opt<std::uint64_t>();
    s.parse_pure_ip = opt_bool();
    s.override_destination = opt_bool();
    s.force_dns_mapping = opt_bool();
    if (coin()) s.sniff = map([&] {
      config::RawSniffProtocol p;
      if (coin()) {
        std::vector<std::uint16_t> ports;
        // The cast keeps the low 16 bits, so 0x12345 becomes 0x2345, or 9029. The list may be
        // empty or hold a port twice.
        for (std::size_t i = 0, n = pick(5); i < n; ++i) ports.push_back(static_cast<std::uint16_t>(rng_()));
        p.ports = ports;
      }
      return p;
    });
    s.force_domain = opt_strs();
    s.skip_domain = opt_strs();
    return s;
  }

  config::RawListener listener() {
    config::RawListener l;
    l.name = str();
    l.type = str();
    l.port = opt<std::uint16_t>();
    l.listen = opt_str();
    l.tproxy_sni = opt_bool();
    l.firewall = opt_bool();
    l.udp_timeout = opt<std::uint64_t>();
    l.max_connections = opt<std::size_t>();
    l.cipher = opt_str();
    l.password = opt_str();
    l.udp = opt_bool();
    if (coin()) {
      config::RawSimpleObfs o;
      o.enable = coin();
      o.mode = opt_str();
      l.simple_obfs = o;
    }
    // These fields are held as raw YAML values, so a scalar, sequence or mapping will do for each.
    l.shadow_tls = opt_any();
    l.res_tls = opt_any();
    l.jls_config = opt_any();
    l.kcp_tun = opt_any();
    l.mux_option = opt_any();
    return l;
  }

  config::RawGeoDataConfig geodata() {
    config::RawGeoDataConfig g;
    g.mmdb_path = opt_str();
    g.asn_path = opt_str();
    g.geosite_path = opt_str();
    g.auto_update = coin();
    g.auto_update_interval = opt<std::uint32_t>();
    if (coin()) g.url = config::RawGeoDataUrls{opt_str(), opt_str(), opt_str()};
    g.geodata_mode = opt_any();
    g.geodata_loader = opt_any();
    g.geoip_matcher = opt_any();
    return g;
  }

  config::RawTun tun() {
    config::RawTun t;
    t.enable = coin();
    t.device = opt_str();
    t.mtu = opt<std::uint16_t>();
    t.inet4_address = opt_str();
    if (coin()) {
      config::RawAutoRoute a;
      // The value is a boolean or text. str() can return the word "true", which must come back as
      // text and not as the boolean.
      if (coin())
        a.value = coin();
      else
        a.value = str();
      t.auto_route = a;
    }
    t.outbound_interface = opt_str();
    t.dns_hijack = opt_strs();
    t.udp_timeout = opt<std::uint64_t>();
    t.inet6_address = opt_any();
    t.stack = opt_any();
    t.strict_route = opt_any();
    t.auto_detect_interface = opt_any();
    t.auto_redirect = opt_any();
    t.endpoint_independent_nat = opt_any();
    t.mtu_v6 = opt_any();
    t.route_address = opt_any();
    t.route_exclude_address = opt_any();
    t.include_uid = opt_any();
    t.exclude_uid = opt_any();
    return t;
  }

  std::mt19937 rng_;
};

}  // namespace vesk::test
