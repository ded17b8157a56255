// The configuration written back, read by ruamel.yaml (the reference reader of
// tests/interop/yaml_oracle): its tree equals ours for a rich document and for
// random ones. And a missing GeoIP database downloaded from nginx on
// 127.0.0.1 (a Country.mmdb written by MaxMind's own writer) ends up where the
// index build reads it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/yaml/reader.hpp"
#include "config/geodata.hpp"
#include "config/geodata_download.hpp"
#include "config/raw_config_random.hpp"
#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "support/geodata_nginx.hpp"
#include "support/yaml_oracle.hpp"
#include "support/yaml_text.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// The written text as ruamel.yaml reads it and as we read it.
void expect_same_reading(const std::string& text) {
  // Both readers get the same text, so this compares how they take the writer's quoting and tags,
  // not the text with the config it came from.
  const test::OracleRun ref = test::run_yaml_oracle({"--text", text});
  // A failed ASSERT returns from this helper only; the caller goes on, so the random test still
  // tries its remaining seeds.
  ASSERT_EQ(ref.status, 0) << ref.out << "\n" << text;
  auto ours = config::yaml::read_document(text);
  ASSERT_TRUE(ours.has_value()) << ours.error().message;
  // Both trees are compared as JSON text, so a scalar that one side reads as a string and the
  // other as a number or boolean shows up.
  EXPECT_EQ(test::yaml_canonical_json(*ours), ref.out) << text;
}

TEST(ConfigWritebackRuamel, RichDocumentReadsTheSame) {
  auto raw = parse_raw_config(R"(
port: 7890
mode: Rule
secret: '0123'
external-ui: "true"
dns:
  enable: true
  nameserver: [1.1.1.1, 'https://dns.example/dns-query#PROXY']
  nameserver-policy: {'+.example.com': 10.0.0.1, 'geosite:cn': [udp://1.2.3.4, tcp://5.6.7.8]}
  fallback-filter: {geoip: true, ipcidr: ['240.0.0.0/4']}
proxies:
  - {name: "s\u00e9", type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: "12", udp: true,
     plugin-opts: {mode: websocket, path: "/a b", host: "null"}, weight: 1.5, big: 1e20, tag: !custom x}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [s], interval: 300, expected-status: 204, exclude-type: vmess}
rules:
  - 'DOMAIN-SUFFIX,example.com,Auto'
  - "MATCH,DIRECT"
hosts: {a.com: 1.2.3.4, b.com: ['::1', 10.0.0.1]}
sniffer: {sniff: {HTTP: {ports: [80, '8080-8083']}}}
subscriptions: [{name: sub, url: 'http://x/y?token=1', interval: 3600, last-updated: 1700000000}]
tun: {enable: true, auto-route: global, inet6-address: ['fd00::1/126'], stack: system}
firewall: {rules: [{allow: yes}, {deny: 'off'}]}
)");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  expect_same_reading(raw_config_to_yaml(*raw).value());
}

TEST(ConfigWritebackRuamel, RandomConfigsReadTheSame) {
  // The seeds are fixed, so the same 40 are tried on each run and the trace names the one that
  // failed.
  for (std::uint32_t seed = 1000; seed < 1040; ++seed) {
    SCOPED_TRACE(seed);
    expect_same_reading(raw_config_to_yaml(test::RawConfigRandom(seed).config()).value());
  }
}

using test::GeodataNginx;

TEST_F(GeodataNginx, MissingCountryDatabaseIsDownloadedOnceAndIndexed) {
  const fs::path target = dir / "home" / "geo" / "Country.mmdb";
  // fmt turns each doubled brace into a single one, so the text holds a nested flow mapping.
  auto raw = parse_raw_config(fmt::format("geodata: {{mmdb-path: '{}', url: {{mmdb: 'http://127.0.0.1:{}/Country.mmdb'}}}}\n"
                                          "rules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n",
                                          target.string(), kPort));
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  auto geodata = build_geodata_config(raw->geodata).value();
  const auto texts = collect_rule_texts(*raw, {});
  // Refers into `texts`, which has to outlive both uses below.
  const auto& rules = texts.lines;

  const auto wanted = missing_geodata_downloads(*raw, geodata, rules);
  // Stops the test here on any other count, since wanted[0] is read next.
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].path, target);
  auto done = run(download_geodata_file(wanted[0].url, wanted[0].path, nullptr));
  ASSERT_TRUE(done.has_value()) << done.error();
  // The same arguments as before the download: only the file on disk has changed, and that alone
  // must empty the list.
  EXPECT_TRUE(missing_geodata_downloads(*raw, geodata, rules).empty());

  auto indexes = build_geodata_indexes(*raw, geodata, {}, /*test_mode=*/false);
  ASSERT_TRUE(indexes.has_value()) << indexes.error().message;
  // Checked before it is dereferenced; an index build can succeed without a country index.
  ASSERT_TRUE(indexes->country);
  EXPECT_TRUE(indexes->country->contains("CN"));

  // A missing file on the server is an error and leaves nothing behind.
  auto missing = run(download_geodata_file(fmt::format("http://127.0.0.1:{}/none.mmdb", kPort),
                                           dir / "home" / "none.mmdb", nullptr));
  ASSERT_FALSE(missing.has_value());
  // The error text has to carry the server's HTTP status, so that the cause can be read from it.
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(dir / "home" / "none.mmdb"));
}

}  // namespace
}  // namespace vesk::config
