/*
 * Checks two decisions about parsed configs: whether a dns section depends on proxies or rule
 * providers, and whether two configs amount to the same DNS setup. Both tests are tables of YAML
 * text that goes through parse and straight into the function under test. The tables tie the two
 * together: a change to proxies, groups or providers breaks equality where the dns section refers
 * to them, and proxies may differ freely where it is plain.
 */
#include "config/dns_reuse.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"

namespace vesk::config {
namespace {

// EXPECT_TRUE is used because the ASSERT macros return void and cannot stand in a function with a
// result. After a parse error the test is marked failed but carries on with an empty RawConfig.
RawConfig parse(const std::string& text) {
  auto raw = parse_raw_config(text);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().message);
  return raw ? *raw : RawConfig{};
}

TEST(DnsReuse, ReferencesProxies) {
  struct Case {
    const char* name;
    const char* yaml;
    bool references;
  };
  const Case cases[] = {
      {"no dns section", "mode: rule\n", false},
      {"plain nameservers", "dns:\n  nameserver: [1.1.1.1, 'tls://dns.example']\n", false},
      {"nameserver through an outbound", "dns:\n  nameserver: ['tls://dns.example#proxy-a']\n", true},
      {"fallback through an outbound", "dns:\n  fallback: ['8.8.8.8#proxy-a']\n", true},
      {"default nameserver through an outbound", "dns:\n  default-nameserver: ['8.8.8.8#p']\n", true},
      {"proxy-server nameserver through an outbound", "dns:\n  proxy-server-nameserver: ['8.8.8.8#p']\n", true},
      {"policy value through an outbound", "dns:\n  nameserver-policy:\n    'example.com': 'https://d/q#p'\n", true},
      {"policy list value through an outbound",
       "dns:\n  nameserver-policy:\n    'example.com': ['1.1.1.1', '8.8.8.8#p']\n", true},
      {"plain policy", "dns:\n  nameserver-policy:\n    'example.com': '1.1.1.1'\n", false},
      {"rule-set policy key", "dns:\n  nameserver-policy:\n    'rule-set:cn': '1.1.1.1'\n", true},
      {"disabled section still counts", "dns:\n  enable: false\n  nameserver: ['1.1.1.1#p']\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns_references_proxies(parse(c.yaml)), c.references);
  }
}

TEST(DnsReuse, ConfigEqual) {
  const std::string base =
      "ipv6: false\n"
      "hosts: {'a.test': 127.0.0.1}\n"
      "dns: {enable: true, nameserver: [1.1.1.1]}\n"
      "proxies: [{name: p, type: http, server: 127.0.0.1, port: 1}]\n"
      "rules: ['MATCH,DIRECT']\n";
  // Here the nameserver goes out through p, so moving p's port from 1 to 2 must break equality,
  // whereas base can lose its proxies altogether and stay equal.
  const std::string via_proxy =
      "dns: {enable: true, nameserver: ['1.1.1.1#p']}\n"
      "proxies: [{name: p, type: http, server: 127.0.0.1, port: 1}]\n";
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"identical", base, base, true},
      {"only rules differ", base, base + "mode: global\n", true},
      {"proxies differ, dns plain", base,
       "ipv6: false\nhosts: {'a.test': 127.0.0.1}\ndns: {enable: true, nameserver: [1.1.1.1]}\n", true},
      {"nameserver differs", base,
       "ipv6: false\nhosts: {'a.test': 127.0.0.1}\ndns: {enable: true, nameserver: [8.8.8.8]}\n", false},
      {"hosts differ", "hosts: {'a.test': 127.0.0.1}\n", "hosts: {'a.test': 127.0.0.2}\n", false},
      {"ipv6 differs", "ipv6: false\n", "ipv6: true\n", false},
      {"absent versus false ipv6", "mode: rule\n", "ipv6: false\n", false},
      {"geodata differs", "geodata: {mmdb-path: a.mmdb}\n", "geodata: {mmdb-path: b.mmdb}\n", false},
      {"proxies differ, dns through them", via_proxy,
       "dns: {enable: true, nameserver: ['1.1.1.1#p']}\n"
       "proxies: [{name: p, type: http, server: 127.0.0.1, port: 2}]\n",
       false},
      {"groups differ, dns through proxies", via_proxy,
       via_proxy + "proxy-groups: [{name: g, type: select, proxies: [p]}]\n", false},
      {"rule providers differ, rule-set policy",
       "dns:\n  nameserver-policy: {'rule-set:cn': 1.1.1.1}\n"
       "rule-providers: {cn: {type: inline, behavior: domain, payload: [a.test]}}\n",
       "dns:\n  nameserver-policy: {'rule-set:cn': 1.1.1.1}\n"
       "rule-providers: {cn: {type: inline, behavior: domain, payload: [b.test]}}\n",
       false},
      {"same dns through proxies, same proxies", via_proxy, via_proxy + "rules: ['MATCH,p']\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig a = parse(c.a);
    const RawConfig b = parse(c.b);
    // Equality has to be symmetric: a comparison that looked for proxy references in its first
    // argument alone could pass one way and fail the other.
    EXPECT_EQ(dns_config_equal(a, b), c.equal);
    EXPECT_EQ(dns_config_equal(b, a), c.equal);
  }
}

}  // namespace
}  // namespace vesk::config
