#include "config/rule_set_payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/mrs_fixtures.hpp"

namespace vesk::config {
namespace {

using rules::RuleSetBehavior;
using test::Bytes;
using test::operator+;
using test::text_bytes;

const rules::GeodataIndexes kRuleSetPayloadNoIndexes{};

constexpr auto D = RuleSetBehavior::Domain;
constexpr auto I = RuleSetBehavior::IpCidr;
constexpr auto C = RuleSetBehavior::Classical;
constexpr auto kYaml = RuleSetFormat::Yaml;
constexpr auto kText = RuleSetFormat::Text;
constexpr auto kMrs = RuleSetFormat::Mrs;
constexpr auto kNone = RuleSetFormat::NotGiven;

common::Metadata host(const char* h) {
  common::Metadata m;
  m.host = h;
  return m;
}

common::Metadata dst(const char* ip) {
  common::Metadata m;
  m.destinationIP = *common::parse_ip_addr(ip);
  return m;
}

TEST(RuleSetFormatChoice, ConfiguredFormatAndPayloadMagic) {
  EXPECT_EQ(choose_rule_set_format(std::nullopt), RuleSetFormat::NotGiven);
  EXPECT_EQ(choose_rule_set_format("YAML"), RuleSetFormat::Yaml);
  EXPECT_EQ(choose_rule_set_format("Text"), RuleSetFormat::Text);
  EXPECT_EQ(choose_rule_set_format("mrs"), RuleSetFormat::Mrs);
  EXPECT_EQ(choose_rule_set_format("JSON"), std::unexpected("unsupported rule-set format: json"));

  const struct {
    const char* name;
    Bytes bytes;
    RuleSetFormat format;
    PayloadLayout want;
  } cases[] = {
      {"own magic beats yaml", text_bytes("MRS!xx"), kYaml, PayloadLayout::Mrs},
      {"zstd magic beats text", Bytes{0x28, 0xB5, 0x2F, 0xFD}, kText, PayloadLayout::Mrs},
      {"declared mrs whatever the bytes", text_bytes("payload: []"), kMrs, PayloadLayout::Mrs},
      {"declared mrs, empty", {}, kMrs, PayloadLayout::Mrs},
      {"three magic bytes are not enough", text_bytes("MRS"), kText, PayloadLayout::Text},
      {"not given reads yaml", text_bytes("payload: []"), kNone, PayloadLayout::Yaml},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_payload_layout(c.bytes, c.format), c.want);
  }
}

// Every reading path: the error text (chain) or the entry count.
TEST(RuleSetPayload, FormatsErrorsAndModes) {
  const Bytes domains = test::zstd_compress(test::mrs_strings({"a.com", "+.b.org"}));
  const Bytes classical = test::zstd_compress(test::mrs_strings({"DOMAIN,a.com", "MATCH"}));
  const Bytes lumbra_ips = test::zstd_compress(test::lumbra_content({"ipcidr", "10.0.0.1-10.0.0.6"}));
  const Bytes lumbra_domains = test::zstd_compress(test::lumbra_content({"domain", "a.com", "+.b.org"}));
  const struct {
    const char* name;
    Bytes bytes;
    RuleSetBehavior behavior;
    RuleSetFormat format;
    bool strict;
    std::string error;  // empty: success with `count` entries
    std::uint64_t count = 0;
  } cases[] = {
      {"text", text_bytes("a.com\n\n  # note\n   \r\n  +.b.org \r\n#c.com\nd.com"), D, kText, true, "", 3},
      {"empty text", {}, D, kText, true, "", 0},
      {"yaml", text_bytes("payload:\n  - a.com\n  - ' +.b.org '\n  - ''\n"), D, kYaml, true, "", 2},
      {"yaml, not given", text_bytes("payload: [a.com]\n"), D, kNone, true, "", 1},
      {"yaml, empty list", text_bytes("payload: []\n"), D, kYaml, true, "", 0},
      {"yaml item not a string, lenient", text_bytes("payload: [a.com, 42, b.com]"), D, kYaml, false, "", 2},
      {"yaml item not a string, strict", text_bytes("payload: [a.com, 42, b.com]"), D, kYaml, true,
       "rule-set 'payload' item 1 is not a string"},
      {"yaml null item, strict", text_bytes("payload:\n  - a.com\n  -\n"), D, kYaml, true,
       "rule-set 'payload' item 1 is not a string"},
      {"yaml nesting", text_bytes("payload: " + std::string(129, '[')), D, kYaml, false,
       "rule-set yaml exceeds the nesting-depth limit"},
      {"yaml indentation", text_bytes("payload:\n" + std::string(257, ' ') + "- a.com\n"), D, kYaml, false,
       "rule-set yaml exceeds the nesting-depth limit"},
      {"yaml syntax", text_bytes("payload: [a.com"), D, kYaml, false,
       "rule-set yaml parse error: did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
       "sequence at line 1 column 10"},
      {"yaml without payload", text_bytes("rules: [a]\n"), D, kYaml, false, "rule-set yaml missing 'payload' key"},
      {"yaml sequence document", text_bytes("- a.com\n"), D, kYaml, false, "rule-set yaml missing 'payload' key"},
      {"yaml empty document", {}, D, kNone, false, "rule-set yaml missing 'payload' key"},
      {"yaml payload scalar", text_bytes("payload: a.com\n"), D, kYaml, false, "rule-set 'payload' is not a sequence"},
      {"not UTF-8", text_bytes("a.com\n") + Bytes{0xC3, 0x28}, D, kText, false, "payload is not valid UTF-8"},
      {"not UTF-8, yaml", Bytes{0xFF, 0xFE, 'p'}, D, kNone, false, "payload is not valid UTF-8"},
      {"bad entry, lenient", text_bytes("10.0.0.0/8\nnot-an-ip\n"), I, kText, false, "", 1},
      {"bad entry, strict", text_bytes("10.0.0.0/8\nnot-an-ip\n"), I, kText, true,
       "rule-set entry error: 'not-an-ip': invalid IP address syntax"},
      {"bad yaml entry, strict", text_bytes("payload: [10.0.0.0/8, 10.0.0.1]"), I, kYaml, true,
       "rule-set entry error: '10.0.0.1': invalid IP address syntax"},
      {"own mrs declared yaml", test::own_mrs(0, domains), D, kYaml, true, "", 2},
      {"own mrs declared text", test::own_mrs(0, domains), D, kText, true, "", 2},
      {"upstream mrs declared text", lumbra_ips, I, kText, true, "", 4},
      {"upstream domains, not given", lumbra_domains, D, kNone, true, "", 2},
      {"declared mrs, text bytes", text_bytes("a.com\n"), D, kMrs, false,
       "mrs parse error: mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS!')"},
      {"declared mrs, empty", {}, D, kMrs, false,
       "mrs parse error: mrs: wrong format (not an mrs file \xE2\x80\x94 first 4 bytes are not 'MRS!')"},
      {"mrs version", test::own_mrs(0, domains, 2), D, kMrs, false,
       "mrs parse error: mrs: unsupported version 2 (expected 1)"},
      {"mrs behavior mismatch", test::own_mrs(1, domains), D, kYaml, false,
       "mrs parse error: mrs: behavior mismatch: config says Domain, file says IPCIDR"},
      {"mrs truncated header", text_bytes("MRS!\x01"), D, kText, false,
       "mrs parse error: mrs: truncated header at offset 4: need 6 bytes, have 1"},
      {"mrs classical, lenient", test::own_mrs(2, classical), C, kMrs, false, "", 1},
      {"mrs classical, strict", test::own_mrs(2, classical), C, kMrs, true,
       "mrs parse error: 'MATCH': MATCH is not allowed in a classical rule-set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse_rule_set_payload(c.bytes, c.behavior, c.format, kRuleSetPayloadNoIndexes, c.strict);
    if (!c.error.empty()) {
      ASSERT_FALSE(set.has_value()) << "rule_count " << (*set)->rule_count();
      EXPECT_EQ(set.error().chain(), c.error);
      continue;
    }
    ASSERT_TRUE(set.has_value()) << set.error().chain();
    EXPECT_EQ((*set)->behavior(), c.behavior);
    EXPECT_EQ((*set)->rule_count(), c.count);
  }
}

TEST(RuleSetPayload, EntriesAreWhatTheSetMatches) {
  auto text = parse_rule_set_payload(text_bytes("  +.b.org\r\n#a.com\nc.net"), D, kText, kRuleSetPayloadNoIndexes, true);
  ASSERT_TRUE(text.has_value());
  for (const char* h : {"b.org", "x.b.org", "c.net"}) EXPECT_TRUE((*text)->matches(host(h))) << h;
  EXPECT_FALSE((*text)->matches(host("a.com")));

  auto yaml = parse_rule_set_payload(text_bytes("payload:\n  - '10.0.0.0/8'\n  - 2001:db8::/32\n"), I, kYaml,
                                     kRuleSetPayloadNoIndexes, true);
  ASSERT_TRUE(yaml.has_value()) << yaml.error().chain();
  EXPECT_TRUE((*yaml)->matches(dst("10.9.9.9")));
  EXPECT_TRUE((*yaml)->matches(dst("2001:db8::5")));
  EXPECT_FALSE((*yaml)->matches(dst("11.0.0.1")));
}

// The same list read from text, from the own layout and from the upstream
// layout gives sets that answer every name alike. The list is big enough
// for the upstream trie to span many bitmap words, with shared suffixes and
// every pattern form.
TEST(RuleSetPayload, BinaryLayoutsMatchLikeText) {
  std::mt19937 rng(7);
  auto label = [&] {
    std::string s(1 + rng() % 6, 'a');
    for (char& c : s) c = "abc-9"[rng() % 5];
    return s;
  };
  static const char* const kForms[] = {"", "+.", "*.", "."};
  static const char* const kTlds[] = {"com", "net", "a.org"};
  std::vector<std::string> names;
  std::vector<std::string> entries;
  while (entries.size() < 600) {
    std::string name = label() + "." + kTlds[rng() % 3];
    if (rng() % 3 == 0) name = label() + "." + name;
    entries.push_back(kForms[rng() % 4] + name);
    names.push_back(std::move(name));
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  Bytes text;
  Bytes own;
  for (const auto& e : entries) {
    text = text + text_bytes(e + "\n");
    own = own + test::u16_be(e.size()) + text_bytes(e);
  }
  std::vector<std::string> args{"domain"};
  args.insert(args.end(), entries.begin(), entries.end());
  const Bytes payloads[] = {test::own_mrs(0, test::zstd_compress(own)),
                            test::zstd_compress(test::lumbra_content(args))};

  auto from_text = parse_rule_set_payload(text, D, kText, kRuleSetPayloadNoIndexes, true);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().chain();
  std::vector<std::string> probes{"com", "a.org", "zzz.net"};
  for (const auto& n : names)
    for (const std::string& p : {n, "x." + n, "x.y." + n, n.substr(n.find('.') + 1)}) probes.push_back(p);
  for (const Bytes& payload : payloads) {
    auto set = parse_rule_set_payload(payload, D, kMrs, kRuleSetPayloadNoIndexes, true);
    ASSERT_TRUE(set.has_value()) << set.error().chain();
    EXPECT_EQ((*set)->rule_count(), (*from_text)->rule_count());
    for (const auto& p : probes) EXPECT_EQ((*set)->matches_domain(p), (*from_text)->matches_domain(p)) << p;
  }
}

TEST(RuleSetPayload, LenientReadingWarnsOncePerBadEntry) {
  test::LogCapture log("warn");
  auto set = parse_rule_set_payload(text_bytes("10.0.0.0/8\nbad-1\nbad-2\n"), I, kText, kRuleSetPayloadNoIndexes, false);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set)->rule_count(), 1u);
  EXPECT_EQ(log.events().size(), 2u);
  EXPECT_TRUE(log.contains("skipping invalid entry 'bad-1'"));
}

TEST(RuleSetPayload, StrictYamlFeedsNothingBeforeAFailingItem) {
  std::vector<std::string> seen;
  auto r = read_yaml_rule_set_entries("payload: [a, 1, b]", /*strict=*/true,
                                      [&](std::string_view e) { seen.emplace_back(e); });
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(seen.empty());
  r = read_yaml_rule_set_entries("payload: [' a ', 1, b]", /*strict=*/false,
                                 [&](std::string_view e) { seen.emplace_back(e); });
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vesk::config
