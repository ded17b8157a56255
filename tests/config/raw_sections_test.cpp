/*
 * Pins how YAML text becomes a RawConfig record and which message is returned when it cannot. The
 * section tests run small documents through parse_ok or outcome and compare fields or the exact
 * error, while the FieldFormsTest cases call single field readers on values built by
 * raw_sections_doc. Much of the checking is about near-equal inputs: absent, null, tagged null and
 * empty, or a single string and a list of one. Maps have a rule of their own: they keep file order
 * but compare equal in any order, so order is checked through keys_of.
 */
#include "config/raw_sections.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/raw_config_fixture.hpp"
#include "config/yaml/reader.hpp"
#include "config/field_forms.hpp"
#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

// Folds a parse into one string so that a table row can hold either result. On success the record
// is dropped, so an "ok" row says only that the text was accepted.
std::string outcome(std::string_view text) {
  auto r = parse_raw_config(text);
  return r ? "ok" : r.error().message;
}


// Parses text to a plain YAML value without going through the config reader. A syntax error is
// recorded as a test failure and a default value is returned, so the caller never dereferences a
// failed result.
yaml::Value raw_sections_doc(std::string_view text) {
  auto v = yaml::read_document(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : yaml::Value();
}

// A "sniff" mapping of n entries p0..p(n-1); the last one's value is `last`.
std::string sniff_entries(int n, std::string_view last = "~") {
  std::string s = "sniffer:\n  sniff:\n";
  // Only the last entry takes the given value; the ones before it are well formed. With n = 2 and
  // the default, the lines are "p0: {ports: [1]}" and "p1: ~". A bad last value therefore sits
  // exactly at position n.
  for (int i = 0; i < n; ++i) s += "    p" + std::to_string(i) + ": " + (i == n - 1 ? std::string(last) : "{ports: [1]}") + "\n";
  return s;
}

struct RawSectionsCase {
  // Put in the failure trace, since many rows expect the same message and the message alone would
  // not tell them apart.
  const char* what;
  std::string yaml;
  std::string expected;  // "ok" or the exact error
};

// One row is one document and its complete outcome. Messages are compared whole, so a change of
// wording in the reader has to be repeated here. A null item in a list of records behaves like an
// empty mapping: "listeners: [~]" reports the missing name, not a wrong type. The password row
// expects its number to be masked as "(value hidden)", so a rejected password is not echoed in the
// error.
TEST(RawSectionsTest, ReadingOutcomes) {
  const RawSectionsCase cases[] = {
      // dns and hosts
      {"dns enable quoted true", "dns: {enable: 'true'}", "invalid type: string \"true\", expected a boolean"},
      {"fallback-filter a sequence", "dns: {fallback-filter: []}",
       "invalid type: sequence, expected struct RawFallbackFilter"},
      {"nameserver-policy not a map", "dns: {nameserver-policy: [a]}", "invalid type: sequence, expected a map"},
      {"policy value null", "dns: {nameserver-policy: {a: ~}}",
       "data did not match any variant of untagged enum RawNspValue"},
      {"policy value tagged element", "dns: {nameserver-policy: {a: [x, !t y]}}",
       "untagged and internally tagged enums do not support enum input"},
      {"hosts value null", "hosts: {a: ~}", "data did not match any variant of untagged enum HostsValue"},
      {"hosts value a map", "hosts: {a: {b: c}}", "data did not match any variant of untagged enum HostsValue"},
      {"hosts list holding a number", "hosts: {a: [1.1.1.1, 5]}",
       "data did not match any variant of untagged enum HostsValue"},
      {"hosts tagged", "hosts: {a: !ip 1.1.1.1}", "untagged and internally tagged enums do not support enum input"},
      {"hosts integer key", "hosts: {1: a}", "invalid type: integer `1`, expected a string"},
      // tun
      {"tun enable null", "tun: {enable: ~}", "invalid type: unit value, expected a boolean"},
      {"auto-route integer", "tun: {auto-route: 1}", "data did not match any variant of untagged enum RawAutoRoute"},
      {"auto-route tagged inside", "tun: {auto-route: [!x a]}",
       "untagged and internally tagged enums do not support enum input"},
      {"mtu too large", "tun: {mtu: 65536}", "invalid value: integer `65536`, expected u16"},
      // listeners
      {"listener null", "listeners: [~]", "missing field `name`"},
      {"listener without name", "listeners: [{type: http}]", "missing field `name`"},
      {"listener without type", "listeners: [{name: a}]", "missing field `type`"},
      {"listener password hidden", "listeners: [{name: a, type: shadowsocks, password: 12345678}]",
       "invalid type: integer (value hidden), expected a string"},
      {"simple-obfs enable null", "listeners: [{name: a, type: b, simple-obfs: {enable: ~}}]",
       "invalid type: unit value, expected a boolean"},
      // sniffer
      {"sniff a sequence", "sniffer: {sniff: []}",
       "invalid type: sequence, expected a protocol \xE2\x86\x92 port-list map"},
      {"sniff entry a number", "sniffer: {sniff: {http: 5}}", "invalid type: integer `5`, expected struct RawSniffProtocol"},
      {"32 sniff entries", sniff_entries(32), "ok"},
      {"33 sniff entries", sniff_entries(33), "sniff map exceeds 32 entries"},
      {"33rd entry malformed", sniff_entries(33, "[bad]"), "sniff map exceeds 32 entries"},
      {"33rd entry bad key", "sniffer:\n  sniff: {" + [] {
         // Builds the entries p0 to p31 in flow style, and the text after the lambda adds a 33rd
         // whose key is the integer 7. The expected error is the cap and not the key's type, so
         // the limit has to be tested before the key of the entry beyond it is read.
         std::string s;
         for (int i = 0; i < 32; ++i) s += "p" + std::to_string(i) + ": ~, ";
         return s;
       }() + "7: x}",
       "sniff map exceeds 32 entries"},
      {"ports not a list", "sniffer: {sniff: {http: {ports: 80}}}",
       "invalid type: integer `80`, expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])"},
      // groups, providers, subscriptions, geodata
      {"group null", "proxy-groups: [~]", "missing field `name`"},
      {"group without type", "proxy-groups: [{name: g}]", "missing field `type`"},
      {"expected-status float", "proxy-groups: [{name: g, type: t, expected-status: 2.5}]",
       "invalid type: floating point `2.5`, expected an HTTP status code (integer) or status-range string"},
      {"expected-status tagged", "proxy-groups: [{name: g, type: t, expected-status: !s 204}]",
       "invalid type: enum, expected an HTTP status code (integer) or status-range string"},
      {"exclude-type number element", "proxy-groups: [{name: g, type: t, exclude-type: [a, 1]}]",
       "invalid type: integer `1`, expected a string"},
      {"exclude-type tagged", "proxy-providers: {p: {type: http, exclude-type: !e a}}",
       "invalid type: enum, expected a string or list of strings"},
      {"exclude-type a map", "proxy-providers: {p: {type: http, exclude-type: {a: b}}}",
       "invalid type: map, expected a string or list of strings"},
      {"provider null", "proxy-providers: {p: ~}", "missing field `type`"},
      {"health-check a list", "proxy-providers: {p: {type: http, health-check: []}}",
       "invalid type: sequence, expected struct RawHealthCheck"},
      {"header number", "proxy-providers: {p: {type: http, header: {A: 5}}}",
       "data did not match any variant of untagged enum StringOrList"},
      {"header not a map", "rule-providers: {r: {type: http, behavior: domain, header: [a]}}",
       "invalid type: sequence, expected a map"},
      {"override not a map", "proxy-providers: {p: {type: http, override: [a]}}", "invalid type: sequence, expected a map"},
      {"rule provider empty", "rule-providers: {r: {}}", "missing field `type`"},
      {"rule provider without behavior", "rule-providers: {r: {type: http}}", "missing field `behavior`"},
      {"subscription without url", "subscriptions: [{name: s}]", "missing field `url`"},
      {"subscription empty", "subscriptions: [{}]", "missing field `name`"},
      {"subscription proxy blank", "subscriptions: [{name: s, url: u, proxy: '  '}]",
       std::string(kBlankSubscriptionProxyText)},
      {"subscription proxy ideographic space", "subscriptions: [{name: s, url: u, proxy: \"\\u3000\"}]",
       std::string(kBlankSubscriptionProxyText)},
      {"last-updated above i64", "subscriptions: [{name: s, url: u, last-updated: 9223372036854775808}]",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"geodata auto-update null", "geodata: {auto-update: ~}", "invalid type: unit value, expected a boolean"},
      {"geodata interval above u32", "geodata: {auto-update-interval: 4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"geodata url a string", "geodata: {url: x}", "invalid type: string \"x\", expected struct RawGeoDataUrls"},
      // A tagged null is a tagged value, not an absent field, for the forms
      // that read tags; the plain forms ignore the tag and see a null.
      {"expected-status tagged null", "proxy-groups: [{name: g, type: t, expected-status: !s ~}]",
       "invalid type: enum, expected an HTTP status code (integer) or status-range string"},
      {"health-check expected-status tagged null", "proxy-providers: {p: {type: http, health-check: {expected-status: !s ~}}}",
       "invalid type: enum, expected an HTTP status code (integer) or status-range string"},
      {"exclude-type tagged null", "proxy-groups: [{name: g, type: t, exclude-type: !e null}]",
       "invalid type: enum, expected a string or list of strings"},
      {"ports tagged null", "sniffer: {sniff: {http: {ports: !p ~}}}",
       "invalid type: enum, expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])"},
      {"auto-route tagged null", "tun: {auto-route: !r ~}", "untagged and internally tagged enums do not support enum input"},
      {"header tagged null", "rule-providers: {r: {type: http, behavior: domain, header: {A: !h ~}}}",
       "untagged and internally tagged enums do not support enum input"},
      {"string field tagged null", "tun: {device: !d ~}", "ok"},
  };
  for (const RawSectionsCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No row stops the loop, so one run reports each row that differs.
    EXPECT_EQ(outcome(c.yaml), c.expected);
  }
}

TEST(RawSectionsTest, DnsAndHostsKeepTheirShapes) {
  // The key named unknown is there on purpose: the document must still parse, so a key the dns
  // section does not know is not an error.
  RawConfig c = parse_ok(R"(
dns:
  enable: true
  nameserver: [1.1.1.1, tls://dns.example]
  nameserver-policy: {one: 8.8.8.8, list: [8.8.8.8], empty: []}
  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [240.0.0.0/4]}
  unknown: {x: 1}
hosts: {a.example: 1.2.3.4, b.example: [1.1.1.1, 2.2.2.2]}
)");
  // Fatal, because the lines below dereference the optional section.
  ASSERT_TRUE(c.dns);
  EXPECT_EQ(c.dns->enable, true);
  // A false optional means that the key was absent. Comparing with a plain value, as in the line
  // above, needs the field to be present and equal.
  EXPECT_FALSE(c.dns->listen);
  EXPECT_EQ(c.dns->nameserver, (std::vector<std::string>{"1.1.1.1", "tls://dns.example"}));
  const auto& nsp = *c.dns->nameserver_policy;
  // A bare string and a one-item list differ in is_single() but give the same result from
  // strings(), so code that needs only the addresses can ignore the form.
  EXPECT_TRUE(nsp.at("one").is_single());
  EXPECT_FALSE(nsp.at("list").is_single());
  EXPECT_EQ(nsp.at("one").strings(), nsp.at("list").strings());
  // An empty list stays in the map as an entry without strings; at() would throw if the entry had
  // been dropped.
  EXPECT_TRUE(nsp.at("empty").strings().empty());
  EXPECT_EQ(c.dns->fallback_filter->geoip_code, "CN");
  EXPECT_FALSE(c.dns->fallback_filter->domain);
  EXPECT_EQ(c.hosts->at("b.example").strings(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));

  // Map order in the file does not change the record (the reload compares).
  RawConfig swapped = parse_ok(R"(
dns:
  enable: true
  nameserver: [1.1.1.1, tls://dns.example]
  nameserver-policy: {empty: [], list: [8.8.8.8], one: 8.8.8.8}
  fallback-filter: {ipcidr: [240.0.0.0/4], geoip-code: CN, geoip: true}
hosts: {b.example: [1.1.1.1, 2.2.2.2], a.example: 1.2.3.4}
)");
  EXPECT_EQ(c.dns, swapped.dns);
  EXPECT_EQ(c.hosts, swapped.hosts);
  // A single string and a list of it are different records: the writer keeps
  // the shape.
  RawConfig listed = parse_ok("hosts: {a.example: [1.2.3.4], b.example: [1.1.1.1, 2.2.2.2]}");
  // The entry for b.example is the same in both documents, so the inequality rests on a.example
  // alone.
  EXPECT_NE(c.hosts, listed.hosts);
}

// Covers keys whose value is stored as a YAML value, with nesting and tags intact, beside typed
// keys in the same sections.
TEST(RawSectionsTest, TunAndListenerKeepAnyValuesAsWritten) {
  RawConfig c = parse_ok(R"(
tun:
  device: utun
  auto-route: 'true'
  inet6-address: {a: [1, !t x]}
  stack: system
listeners:
  - name: ss
    type: shadowsocks
    password: secret
    simple-obfs: {}
    mux-option: !m {padding: true}
)");
  ASSERT_TRUE(c.tun);
  // This checks that enable was not given at all. An explicit "enable: false" would be a present
  // value and would fail here.
  EXPECT_FALSE(c.tun->enable);
  // The quotes decide the alternative: 'true' is stored as a string, while the unquoted false
  // checked further down is stored as a boolean.
  EXPECT_EQ(c.tun->auto_route, RawAutoRoute{std::string("true")});
  // The expected value is the same text parsed on its own, so the inner !t tag and the nesting
  // have to survive for the two to be equal.
  EXPECT_EQ(c.tun->inet6_address, raw_sections_doc("{a: [1, !t x]}"));
  EXPECT_EQ(c.tun->stack, yaml::Value::string("system"));
  EXPECT_FALSE(c.tun->strict_route);
  EXPECT_EQ(parse_ok("tun: {auto-route: false}").tun->auto_route, RawAutoRoute{false});

  const RawListener& l = c.listeners->at(0);
  EXPECT_EQ(l.password, "secret");
  // An empty mapping gives a present record with default fields, which is not the same as leaving
  // simple-obfs out.
  EXPECT_EQ(l.simple_obfs, RawSimpleObfs{});
  ASSERT_TRUE(l.mux_option);
  // The tag is stored with its leading exclamation mark.
  EXPECT_EQ(l.mux_option->tag(), "!m");
}

// Lists the keys in the map's own iteration order. Equality between maps ignores order, so a test
// that cares about order has to compare these lists instead.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// Parses one document holding many maps, then the same content with the keys reversed, then copies
// with a single change. The three steps check in turn that order is kept, that it does not affect
// equality, and that real differences still do.
TEST(RawSectionsTest, MapsKeepFileOrderAndCompareInAnyOrder) {
  const std::string text = R"(
hosts: {z.example: 1.1.1.1, a.example: 2.2.2.2, m.example: 3.3.3.3}
dns: {nameserver-policy: {z: 1.1.1.1, a: 2.2.2.2}}
sub-rules: {zz: [a], aa: ~}
proxy-providers: {zp: {type: file, header: {Z: a, A: b}}, ap: {type: file}}
rule-providers: {zr: {type: file, behavior: domain}, ar: {type: file, behavior: domain}}
sniffer: {sniff: {TLS: {ports: [443]}, HTTP: ~}}
tun: {inet6-address: {z: [1, {y: 2, x: 3}], a: !t {q: 1, p: 2}}}
listeners: [{name: l, type: ss, mux-option: {z: 1, a: 2}}]
geodata: {geoip-matcher: {z: 1, a: 2}}
)";
  RawConfig c = parse_ok(text);
  using Keys = std::vector<std::string>;
  // The keys in these maps are deliberately not in alphabetical order; a sorted container would
  // return a.example first and fail.
  EXPECT_EQ(keys_of(*c.hosts), (Keys{"z.example", "a.example", "m.example"}));
  EXPECT_EQ(keys_of(*c.dns->nameserver_policy), (Keys{"z", "a"}));
  EXPECT_EQ(keys_of(*c.sub_rules), (Keys{"zz", "aa"}));
  EXPECT_EQ(keys_of(*c.proxy_providers), (Keys{"zp", "ap"}));
  EXPECT_EQ(keys_of(*c.proxy_providers->at("zp").header), (Keys{"Z", "A"}));
  EXPECT_EQ(keys_of(*c.rule_providers), (Keys{"zr", "ar"}));
  EXPECT_EQ(keys_of(*c.sniffer->sniff), (Keys{"TLS", "HTTP"}));

  // Every map above, and every mapping inside an any-value key, written in
  // the opposite order: the records are equal.
  RawConfig reversed = parse_ok(R"(
hosts: {m.example: 3.3.3.3, a.example: 2.2.2.2, z.example: 1.1.1.1}
dns: {nameserver-policy: {a: 2.2.2.2, z: 1.1.1.1}}
sub-rules: {aa: ~, zz: [a]}
proxy-providers: {ap: {type: file}, zp: {type: file, header: {A: b, Z: a}}}
rule-providers: {ar: {type: file, behavior: domain}, zr: {type: file, behavior: domain}}
sniffer: {sniff: {HTTP: ~, TLS: {ports: [443]}}}
tun: {inet6-address: {a: !t {p: 2, q: 1}, z: [1, {x: 3, y: 2}]}}
listeners: [{name: l, type: ss, mux-option: {a: 2, z: 1}}]
geodata: {geoip-matcher: {a: 2, z: 1}}
)");
  // The tun and listeners sections are compared before the whole record, so a failure in comparing
  // nested YAML values is located and not just reported as two unequal configs.
  EXPECT_EQ(c.tun, reversed.tun);
  EXPECT_EQ(c.listeners, reversed.listeners);
  EXPECT_EQ(c, reversed);

  // Order still counts inside sequences, and a value or tag that differs
  // still makes the records differ.
  const std::pair<std::string, std::string> changes[] = {
      {"z: [1, {y: 2, x: 3}]", "z: [{y: 2, x: 3}, 1]"},
      {"a: !t {q: 1, p: 2}", "a: {q: 1, p: 2}"},
      {"a: !t {q: 1, p: 2}", "a: !t {q: 1, p: 3}"},
      {"mux-option: {z: 1, a: 2}", "mux-option: {z: 1, b: 2}"},
      {"HTTP: ~", "HTTP: {ports: []}"},
  };
  // Each pair makes one edit to the original text: swapped list items, a removed tag, a changed
  // value, a renamed key, and a null protocol turned into one with an empty port list.
  for (const auto& [from, to] : changes) {
    SCOPED_TRACE(to);
    std::string changed = text;
    // The first string of a pair must occur in the text exactly as written, spaces included. If it
    // does not, find returns npos and replace throws std::out_of_range. Only the first occurrence
    // is replaced.
    changed.replace(changed.find(from), from.size(), to);
    EXPECT_NE(parse_ok(changed), c);
  }
}

// For a key stored as a YAML value, a plain null means absent, but a tagged null is kept because
// the tag carries information. Both cases are in the same tun mapping: stack has the tag and
// strict-route does not.
TEST(RawSectionsTest, TaggedNullOnAnyValueKeyIsKept) {
  RawConfig c = parse_ok("tun: {stack: !s ~, strict-route: ~}\nfirewall: !f ~");
  ASSERT_TRUE(c.tun->stack);
  // The optional is set although the value inside it is null, so testing the field for presence
  // does not rule out a null value.
  EXPECT_TRUE(c.tun->stack->is_null());
  EXPECT_EQ(c.tun->stack->tag(), "!s");
  EXPECT_FALSE(c.tun->strict_route);
  ASSERT_TRUE(c.firewall);
  EXPECT_EQ(c.firewall->tag(), "!f");
}

// A protocol can lack ports in three ways. A null entry and a null ports key both leave the field
// unset, while [] gives a list that is present and empty.
TEST(RawSectionsTest, SnifferPortsAbsentNullAndEmptyDiffer) {
  RawConfig c = parse_ok(R"(
sniffer:
  timeout: 0
  sniff:
    HTTP: {ports: [80, "8080-8082", 80]}
    TLS: ~
    QUIC: {ports: ~}
    Empty: {ports: []}
)");
  const auto& sniff = *c.sniffer->sniff;
  // Zero is kept as a given value and is not treated as a missing timeout.
  EXPECT_EQ(c.sniffer->timeout, 0u);
  // The range expands in place and duplicates stay: 80, then 8080 to 8082, then the second 80,
  // five entries in all.
  EXPECT_EQ(sniff.at("HTTP").ports, (std::vector<std::uint16_t>{80, 8080, 8081, 8082, 80}));
  // The null entry still creates the protocol, since at() would throw for a missing key; it is
  // only the ports that are unset.
  EXPECT_FALSE(sniff.at("TLS").ports);
  EXPECT_FALSE(sniff.at("QUIC").ports);
  // An unset optional never equals a vector, not even an empty one, so this line also proves that
  // the field is present.
  EXPECT_EQ(sniff.at("Empty").ports, std::vector<std::uint16_t>{});
}

// Checks keys that accept several spellings for one meaning. The groups g and h write the same
// status and type in different forms and must end up with equal fields, and group i leaves both
// out.
TEST(RawSectionsTest, GroupsProvidersSubscriptionsGeodata) {
  RawConfig c = parse_ok(R"(
proxy-groups:
  - {name: g, type: select, expected-status: 204, exclude-type: ss}
  - {name: h, type: select, expected-status: "204", exclude-type: [ss]}
  - {name: i, type: select}
proxy-providers:
  p:
    type: http
    header: {A: one, B: [x, y]}
    health-check: {enable: true, expected-status: 200-299}
    override: {udp: true, nested: {k: [1, 2]}}
subscriptions:
  - {name: s, url: u, proxy: "  node a  ", last-updated: -5, applied-proxies: [b, a]}
  - {name: t, url: u, proxy: "", applied-groups: ~}
geodata: {mmdb-path: /x, geodata-mode: !m true, url: {asn: https://example.invalid/asn}}
)");
  const auto& g = *c.proxy_groups;
  // The integer 204 is stored as its decimal text, so it equals the quoted form in the second
  // group.
  EXPECT_EQ(g[0].expected_status, "204");
  EXPECT_EQ(g[0].expected_status, g[1].expected_status);
  EXPECT_EQ(g[0].exclude_type, g[1].exclude_type);
  // A single string is turned into a one-item list, and the original spelling is not kept. This
  // differs from header and hosts values, which remember their form.
  EXPECT_EQ(g[0].exclude_type, std::vector<std::string>{"ss"});
  // Built by hand with just a name and a type. Equality with the parsed group shows that nothing
  // else was filled in for keys the document left out.
  RawProxyGroup bare;
  bare.name = "i";
  bare.type = "select";
  EXPECT_EQ(g[2], bare);

  const RawProxyProvider& p = c.proxy_providers->at("p");
  EXPECT_TRUE(p.header->at("A").is_single());
  EXPECT_EQ(p.header->at("B").strings(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.health_check->expected_status, "200-299");
  // The override mapping is kept as a YAML value, so it is compared with the same text parsed
  // separately.
  EXPECT_EQ(p.override_options, raw_sections_doc("{udp: true, nested: {k: [1, 2]}}"));

  const auto& s = *c.subscriptions;
  // Spaces are trimmed from both ends while the one inside the name stays.
  EXPECT_EQ(s[0].proxy, "node a");
  EXPECT_EQ(s[0].last_updated, -5);
  // The order of the list is kept, b before a, and not sorted.
  EXPECT_EQ(s[0].applied_proxies, (std::vector<std::string>{"b", "a"}));
  // An empty proxy string counts as absent. A string holding only spaces is different:
  // ReadingOutcomes expects an error for it.
  EXPECT_FALSE(s[1].proxy);
  // These lists are not optional: a null applied-groups and a missing applied-rules both give an
  // empty list, so the record cannot tell the two apart.
  EXPECT_TRUE(s[1].applied_groups.empty());
  EXPECT_TRUE(s[1].applied_rules.empty());

  EXPECT_FALSE(c.geodata->auto_update);
  // The mode is stored as a YAML value, which is why its tag is still available here.
  EXPECT_EQ(c.geodata->geodata_mode->tag(), "!m");
  EXPECT_EQ(c.geodata->url->asn, "https://example.invalid/asn");
  EXPECT_FALSE(c.geodata->url->mmdb);
}

// ---- field forms ----------------------------------------------------------------

std::string ports_outcome(std::string_view yaml_text) {
  // Turns the nested result into one string. An error gives its message, a null input gives
  // "none", a list without items gives "empty", and otherwise the ports are joined by spaces, as
  // in "443 80".
  auto r = parse_port_list(raw_sections_doc(yaml_text));
  if (!r) return r.error().message;
  if (!*r) return "none";
  std::string out;
  // The first dereference opens the result and the second opens the optional list; both were
  // checked above.
  for (std::uint16_t p : **r) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out.empty() ? "empty" : out;
}

// Rows pair the YAML for a whole port list with what ports_outcome should return. An unquoted -80
// is an integer and fails as a port, while the quoted '-80' is a string that splits into a range
// with an empty start. A string splits at its first hyphen, so 8080-8090-9000 reports the end as
// "8090-9000". Spaces around the bounds and a leading plus are accepted, 100-100 gives one port,
// and 0x50 is 5 * 16 = 80.
TEST(FieldFormsTest, PortList) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "none"},
      {"[]", "empty"},
      {"[443, '443', ' 80 - 82 ', 100-100, '+80', 443]", "443 443 80 81 82 100 80 443"},
      {"[90-80]", "invalid port range: 90-80"},
      {"[-80]", "invalid port: -80"},
      {"['-80']", "invalid port range start: \"\""},
      {"[80-]", "invalid port range end: \"\""},
      {"[8080-8090-9000]", "invalid port range end: \"8090-9000\""},
      {"['80 -x']", "invalid port range end: \"x\""},
      {"['-1-5']", "invalid port range start: \"\""},
      {"[65536]", "invalid port: 65536"},
      {"[-1]", "invalid port: -1"},
      {"[80.5]", "invalid port: 80.5"},
      {"[0x50]", "80"},
      {"['http']", "invalid port: http"},
      {"['65536']", "invalid port: 65536"},
      {"[true]", "expected port number or range string, got: boolean `true`"},
      {"[~]", "expected port number or range string, got: unit value"},
      {"[[80]]", "expected port number or range string, got: sequence"},
      {"[!p 80]", "expected port number or range string, got: enum"},
      {"80", "invalid type: integer `80`, expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])"},
      {"'80'", "invalid type: string \"80\", expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])"},
      {"!p [80]", "invalid type: enum, expected a list of ports or port ranges (e.g. [80, \"8080-8880\"])"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ports_outcome(text), want);
  }
}

// The limit applies to the ports after ranges are expanded, not to the items written in the list:
// one item can fill it.
TEST(FieldFormsTest, PortListCapCountsExpandedPorts) {
  auto full = parse_port_list(raw_sections_doc("[0-65535]"));
  ASSERT_TRUE(full && *full);
  // The range 0-65535 includes both ends and so gives 65536 ports, exactly the limit, which must
  // still pass.
  EXPECT_EQ((*full)->size(), kMaxPortListEntries);
  EXPECT_EQ((*full)->back(), 65535);
  const std::string cap = "port list expands beyond 65536 entries";
  // One port more than the limit fails whether it comes as a number, as a quoted string or before
  // the range.
  EXPECT_EQ(ports_outcome("[0-65535, 1]"), cap);
  EXPECT_EQ(ports_outcome("[0-65535, '1']"), cap);
  EXPECT_EQ(ports_outcome("[1, 0-65535]"), cap);
  // Two ranges of 32768 ports add up to 65536. Reaching the limit over several items is accepted
  // just as with a single range.
  auto halves = parse_port_list(raw_sections_doc("[0-32767, 32768-65535]"));
  ASSERT_TRUE(halves && *halves);
  EXPECT_EQ(**halves, **full);
}

TEST(FieldFormsTest, ExpectedStatusAndStringOrList) {
  // The status is not checked for being a plausible HTTP code; a negative integer is simply turned
  // into text.
  EXPECT_EQ(deserialize_expected_status(raw_sections_doc("-1")).value(), "-1");
  EXPECT_EQ(deserialize_expected_status(raw_sections_doc("200/302")).value(), "200/302");
  // Null is a successful read without a value. An error would make value() throw, so this line
  // tells the two apart.
  EXPECT_FALSE(deserialize_expected_status(raw_sections_doc("~")).value());
  EXPECT_EQ(deserialize_expected_status(raw_sections_doc("[200]")).error().message,
            "invalid type: sequence, expected an HTTP status code (integer) or status-range string");
  // A tag on an item inside the list is ignored, while ReadingOutcomes shows that a tag on the
  // whole value is rejected.
  EXPECT_EQ(deserialize_string_or_list(raw_sections_doc("[a, !t b]")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(deserialize_string_or_list(raw_sections_doc("~")).value());
  EXPECT_EQ(deserialize_string_or_list(raw_sections_doc("true")).error().message,
            "invalid type: boolean `true`, expected a string or list of strings");
}

}  // namespace
}  // namespace vesk::config
