/*
 * Checks the YAML text written for a RawConfig, with the reader supplying the input. The table
 * tests hand their rows to expect_sections, which parses a document with parse_ok, writes it with
 * write_ok and cuts out one top-level block with section, so key order, indentation and quoting
 * all count. The last test starts from generated records instead: the written text must read back
 * to an equal record, and writing that record must give the same text again.
 */
#include "config/raw_config_writer.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "config/raw_config_random.hpp"
#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

// A failed write is recorded without stopping the test; the caller then gets an empty string, so
// its own text comparison normally fails too.
std::string write_ok(const RawConfig& raw) {
  auto text = raw_config_to_yaml(raw);
  // The streamed part is evaluated only when the check fails, which it has to be, because error()
  // may be called only on a result that holds an error.
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text.value_or("");
}

// The lines of top-level key `key` in `text`, from "key:" to the next
// top-level key.
std::string section(std::string_view text, std::string_view key) {
  const std::string head = std::string(key) + ":";
  // The key has to begin a line, so it is looked for at the start of the text or right after a
  // newline. Without the newline in the search, an indented "proxies: null" inside a group could
  // be taken for the top-level "proxies:".
  std::size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
  if (at == std::string_view::npos) return {};
  // A match from the search sits on the newline before the key, so one step reaches the key
  // itself.
  if (at != 0) ++at;
  std::size_t end = at;
  // The key's own line is taken before the condition is tested. Later lines belong to the block
  // while they start with a space or with '-', since the writer puts the items of a top-level list
  // at column zero: for "rules:\n- a\nudp: null\n" the loop stops at the 'u'.
  do {
    end = text.find('\n', end);
    if (end == std::string_view::npos) return std::string(text.substr(at));
    // Stepping past the newline keeps it in the result, which is why the expected strings end in
    // "\n".
    ++end;
  } while (end < text.size() && (text[end] == ' ' || text[end] == '-'));
  return std::string(text.substr(at, end - at));
}

// The whole text is compared, not one section, so a new, missing or moved top-level key fails
// here.
TEST(RawConfigWriter, EmptyConfigWritesEveryTopLevelKeyAsNull) {
  const std::vector<std::string_view> keys = {
      "port", "socks-port", "mixed-port", "allow-lan", "bind-address", "mode", "log-level", "ipv6",
      "external-controller", "external-ui", "external-ui-name", "external-ui-url", "secret", "dns", "proxies",
      "proxy-groups", "proxy-providers", "rules", "rule-providers", "sub-rules", "subscriptions", "strict",
      "tproxy-port", "tproxy-sni", "routing-mark", "tcp-connect-timeout", "hosts", "sniffer", "listeners",
      "authentication", "skip-auth-prefixes", "geodata", "tun", "max-connections", "firewall", "udp",
      "udp-timeout"};
  // Checks the table itself before it is used, so an entry dropped or doubled by an edit is
  // caught.
  ASSERT_EQ(keys.size(), 37u);
  std::string expected;
  for (std::string_view k : keys) expected += std::string(k) + ": null\n";
  EXPECT_EQ(write_ok(parse_ok("")), expected);
}

// A document read, written back, and the section `key` of the text.
struct SectionCase {
  const char* what;
  std::string yaml;
  std::string key;
  std::string expected;
};

void expect_sections(const std::vector<SectionCase>& cases) {
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A key missing from the output makes section return an empty string, which then shows up as a
    // mismatch with the expected block.
    EXPECT_EQ(section(write_ok(parse_ok(c.yaml)), c.key), c.expected);
  }
}

// An absent key follows one of two rules, depending on the key. In a group, url is written as null
// while expected-status and exclude-type are left out; proxy is left out of a proxy provider but
// written as null in a rule provider. An empty applied-rules list is also left out. The integer
// 204 comes back as the quoted string '204', and the single string vmess as a one-item list.
TEST(RawConfigWriter, KeysLeftOutWhenAbsentOrEmpty) {
  const std::vector<SectionCase> cases = {
      {"group without optional keys", "proxy-groups: [{name: A, type: select}]", "proxy-groups",
       "proxy-groups:\n- name: A\n  type: select\n  proxies: null\n  url: null\n  interval: null\n"
       "  tolerance: null\n  strategy: null\n  lazy: null\n  use: null\n  filter: null\n"
       "  exclude-filter: null\n  include-all: null\n  include-all-proxies: null\n"
       "  include-all-providers: null\n"},
      {"group with them", "proxy-groups: [{name: A, type: url-test, expected-status: 204, exclude-type: vmess}]",
       "proxy-groups",
       "proxy-groups:\n- name: A\n  type: url-test\n  proxies: null\n  url: null\n  interval: null\n"
       "  tolerance: null\n  expected-status: '204'\n  strategy: null\n  lazy: null\n  use: null\n"
       "  filter: null\n  exclude-filter: null\n  exclude-type:\n  - vmess\n  include-all: null\n"
       "  include-all-proxies: null\n  include-all-providers: null\n"},
      {"bare subscription", "subscriptions: [{name: s, url: 'http://h/x', applied-rules: []}]", "subscriptions",
       "subscriptions:\n- name: s\n  url: http://h/x\n  interval: null\n  last-updated: null\n"},
      {"full subscription",
       "subscriptions: [{name: s, url: u, interval: 60, last-updated: -5, proxy: ' P ', applied-proxies: [a], "
       "applied-groups: [g], applied-rules: ['MATCH,P']}]",
       "subscriptions",
       "subscriptions:\n- name: s\n  url: u\n  interval: 60\n  last-updated: -5\n  proxy: P\n"
       "  applied-proxies:\n  - a\n  applied-groups:\n  - g\n  applied-rules:\n  - MATCH,P\n"},
      {"bare proxy provider", "proxy-providers: {p: {type: http}}", "proxy-providers",
       "proxy-providers:\n  p:\n    type: http\n    url: null\n    path: null\n    interval: null\n"
       "    filter: null\n    exclude-filter: null\n    health-check: null\n"
       "    allow-external-plugin: null\n"},
      {"proxy provider with every optional key",
       "proxy-providers: {p: {type: file, exclude-type: [ss], header: {A: x, B: [y, z]}, proxy: DIRECT, "
       "dialer-proxy: d, override: {udp: true}, health-check: {enable: true, expected-status: '200-299'}}}",
       "proxy-providers",
       "proxy-providers:\n  p:\n    type: file\n    url: null\n    path: null\n    interval: null\n"
       "    filter: null\n    exclude-filter: null\n    exclude-type:\n    - ss\n    health-check:\n"
       "      enable: true\n      url: null\n      interval: null\n      timeout: null\n"
       "      expected-status: 200-299\n      lazy: null\n    header:\n      A: x\n      B:\n      - 'y'\n"
       "      - z\n    allow-external-plugin: null\n    proxy: DIRECT\n    dialer-proxy: d\n    override:\n"
       "      udp: true\n"},
      {"rule provider without header", "rule-providers: {r: {type: inline, behavior: domain}}", "rule-providers",
       "rule-providers:\n  r:\n    type: inline\n    behavior: domain\n    format: null\n    url: null\n"
       "    path: null\n    interval: null\n    proxy: null\n    payload: null\n"},
  };
  expect_sections(cases);
}

// The port range '8080-8082' is written as three numbers, so the range form is not recovered. A
// hosts entry keeps its string or list form, including an empty list, whereas a null sub-rules
// block comes back as []. Strings such as '0123' and 'true' need their quotes, or they would read
// back as another type.
TEST(RawConfigWriter, ValueFormsComeBackInTheirReadShape) {
  const std::vector<SectionCase> cases = {
      {"port range expanded", "sniffer: {sniff: {HTTP: {ports: [80, '8080-8082']}, TLS: {}}}", "sniffer",
       "sniffer:\n  enable: null\n  timeout: null\n  parse-pure-ip: null\n  override-destination: null\n"
       "  force-dns-mapping: null\n  sniff:\n    HTTP:\n      ports:\n      - 80\n      - 8080\n      - 8081\n"
       "      - 8082\n    TLS:\n      ports: null\n  force-domain: null\n  skip-domain: null\n"},
      {"either forms as read", "hosts: {a.com: 1.2.3.4, b.com: ['::1', 10.0.0.1], c.com: []}", "hosts",
       "hosts:\n  a.com: 1.2.3.4\n  b.com:\n  - ::1\n  - 10.0.0.1\n  c.com: []\n"},
      {"strings that look like other things", "rules: ['0123', 'true', '', \"a\\nb\", 'DOMAIN,x.com,DIRECT']",
       "rules", "rules:\n- '0123'\n- 'true'\n- ''\n- |-\n  a\n  b\n- DOMAIN,x.com,DIRECT\n"},
      {"any-values with tags", "firewall: !fw {rules: [1, 2.5, .inf, null, !x y]}", "firewall",
       "firewall: !fw\n  rules:\n  - 1\n  - 2.5\n  - .inf\n  - null\n  - !x 'y'\n"},
      {"sub-rules block and empty block", "sub-rules: {a: ['MATCH,DIRECT'], b: ~}", "sub-rules",
       "sub-rules:\n  a:\n  - MATCH,DIRECT\n  b: []\n"},
  };
  expect_sections(cases);
  // auto-route keeps its alternative.
  EXPECT_NE(write_ok(parse_ok("tun: {auto-route: false}")).find("\n  auto-route: false\n"), std::string::npos);
  // The searched text includes the newline and two spaces, so it also checks that the key is
  // nested directly under tun.
  EXPECT_NE(write_ok(parse_ok("tun: {auto-route: 'global'}")).find("\n  auto-route: global\n"), std::string::npos);
}

// Written, read back and written again: the same record and the same text.
TEST(RawConfigWriter, RandomConfigsRoundTrip) {
  // Fixed seeds with the seed in the trace let a failing record be generated again by itself.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    const RawConfig original = test::RawConfigRandom(seed).config();
    const std::string text = write_ok(original);
    auto back = parse_raw_config(text);
    // This must be fatal, because the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
    EXPECT_TRUE(*back == original) << text;
    // Record equality ignores the order of map keys, so comparing the text is what would catch
    // keys written back in another order.
    EXPECT_EQ(write_ok(*back), text);
  }
}

}  // namespace
}  // namespace vesk::config
