/*
 * Checks how parse_subscription turns remote YAML into nodes, groups and rules, and what strict
 * mode changes. A fault in the document's structure fails in both modes, while a bad single entry
 * fails only in strict mode and is otherwise skipped with a warning. External plugins are the
 * exception: their nodes are dropped with a warning in both modes. The helpers capture the log
 * around the parse and reduce the result to name lists that are easy to compare.
 */
#include "config/subscription_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml/reader.hpp"
#include "config/merge_filters.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

struct Parsed {
  std::expected<SubscriptionContent, std::string> result;
  std::vector<std::string> warnings;
};

// The capture must exist before the parse, and its events are copied out before it is destroyed on
// return.
Parsed subscription_document_parse(std::string_view text, bool strict) {
  test::LogCapture log("warn");
  auto r = parse_subscription(text, strict);
  return {std::move(r), log.events()};
}

std::string subscription_document_warn(std::string_view message) { return "WARN vesk_config::subscription: " + std::string(message); }

std::vector<std::string> node_names(const SubscriptionContent& c) {
  std::vector<std::string> out;
  // A node without a usable name still takes a place in the list, so one that wrongly survived the
  // parse shows up in the comparison.
  for (const auto& n : c.proxies) out.push_back(node_name(n).value_or("<unnamed>"));
  return out;
}

std::vector<std::string> group_names(const SubscriptionContent& c) {
  std::vector<std::string> out;
  for (const auto& g : c.proxy_groups) out.push_back(g.name);
  return out;
}

// Builds the expected warning for one dropped node. The caller passes "?" as the name of a node
// that has none.
std::string dropped(std::string_view node, std::string_view plugin) {
  return subscription_document_warn("subscription node '" + std::string(node) + "': dropping external SIP003 plugin '" +
              std::string(plugin) +
              "' (would spawn a local executable selected by remote content); declare the node in local config if "
              "intended");
}

// Some cases also fix the order of the checks. The 129 open brackets are never closed, yet the
// depth limit is reported rather than a syntax error. The bad merge sits inside a "proxies" that
// is not a list, yet the merge error comes first. In the list of found keys, the number 5 is left
// out and the quote in q" is escaped. A null "proxies" counts as present with the wrong type, not
// as missing.
TEST(SubscriptionDocumentTest, StructuralFaultsFailInBothModes) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;  // a "YAML parse error: " case checks the prefix
  };
  const Case cases[] = {
      {"nesting", "proxies: " + std::string(129, '['), "subscription YAML exceeds the nesting-depth limit"},
      {"syntax", "proxies: [a", "YAML parse error: "},
      {"merge key", "a: &x 1\nproxies: {<<: *x}",
       "YAML merge expand error: expected a mapping or list of mappings for merging, but found scalar"},
      {"empty document", "", "subscription root is not a mapping"},
      {"root a list", "[proxies]", "subscription root is not a mapping"},
      {"only rules", "rules: ['MATCH,DIRECT']", R"(subscription missing 'proxies' key; found keys: ["rules"])"},
      {"string keys listed in order", "{z: 1, 5: 2, 'q\"': 3, proxy: 4}",
       R"(subscription missing 'proxies' key; found keys: ["z", "q\"", "proxy"])"},
      {"proxies a mapping", "proxies: {a: 1}", "'proxies' is not a sequence"},
      {"proxies null", "proxies:", "'proxies' is not a sequence"},
      {"groups a string", "proxies: []\nproxy-groups: x", "subscription 'proxy-groups' is not a sequence"},
      {"rules a mapping", "proxies: []\nrules: {a: b}", "subscription 'rules' is not a sequence"},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : ""));
      Parsed p = subscription_document_parse(c.yaml, strict);
      ASSERT_FALSE(p.result);
      // What follows the prefix is the YAML reader's own wording, which this test does not pin
      // down.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(p.result.error().starts_with(c.error)) << p.result.error();
      else
        EXPECT_EQ(p.result.error(), c.error);
    }
  }
}

// Each document has one bad entry beside a good node "a", and is parsed in both modes. Strict
// errors for nodes and rules print the offending entry, while the lenient warnings leave it out. A
// name must be a YAML string: the number 5 is not converted.
TEST(SubscriptionDocumentTest, BadEntries) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string strict_error;
    std::string lenient_warning;
    // What lenient mode keeps besides node "a".
    std::vector<std::string> groups = {};
    // Rules are kept as written, so the trailing space in "MATCH,DIRECT " must survive.
    std::vector<std::string> rules = {};
  };
  const Case cases[] = {
      {"node not a mapping", "proxies: [5, {name: a, type: http}]",
       "subscription 'proxies' entry is not a mapping (strict mode): Number(5)",
       subscription_document_warn("subscription 'proxies' entry is not a mapping; skipping")},
      // The credential never reaches the error text.
      {"node without a name", "proxies: [{type: ss, password: s3cret, port: 1}, {name: a, type: http}]",
       R"(subscription 'proxies' entry has no string 'name' (strict mode): {"type": String("ss"), )"
       R"("password": String(value hidden), "port": Number(1)})",
       subscription_document_warn("subscription 'proxies' entry has no string 'name'; skipping")},
      {"node name a number", "proxies: [{name: 5}, {name: a, type: http}]",
       R"(subscription 'proxies' entry has no string 'name' (strict mode): {"name": Number(5)})",
       subscription_document_warn("subscription 'proxies' entry has no string 'name'; skipping")},
      {"group without a type", "proxies: [{name: a}]\nproxy-groups: [{name: g}, {name: h, type: select}]",
       "subscription 'proxy-groups' entry failed to parse (strict mode): missing field `type`",
       subscription_document_warn("subscription 'proxy-groups' entry failed to parse; skipping: missing field `type`"), {"h"}},
      {"rule not a string", "proxies: [{name: a}]\nrules: [[x], 'MATCH,DIRECT ']",
       R"(subscription 'rules' entry is not a string (strict mode): Sequence [String("x")])",
       subscription_document_warn("subscription 'rules' entry is not a string; skipping"), {}, {"MATCH,DIRECT "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed strict = subscription_document_parse(c.yaml, true);
    ASSERT_FALSE(strict.result);
    EXPECT_EQ(strict.result.error(), c.strict_error);

    Parsed lenient = subscription_document_parse(c.yaml, false);
    ASSERT_TRUE(lenient.result) << lenient.result.error();
    // Exactly one warning is expected, so skipping an entry must not set off further messages
    // about it.
    EXPECT_EQ(lenient.warnings, std::vector<std::string>{c.lenient_warning});
    EXPECT_EQ(node_names(*lenient.result), std::vector<std::string>{"a"});
    EXPECT_EQ(group_names(*lenient.result), c.groups);
    EXPECT_EQ(lenient.result->rules, c.rules);
  }
}

// A node is dropped when its type is exactly "ss" and its plugin is a non-empty string other than
// a built-in name, such as v2ray-plugin here. Tags on either value do not hide it, nor does a
// merge, which is expanded first. "SS", an empty plugin and the number 5 do not match, so those
// nodes stay.
TEST(SubscriptionDocumentTest, ExternalPluginsAreDroppedInBothModes) {
  const std::string yaml = R"(
proxies:
  - {name: builtin, type: ss, plugin: v2ray-plugin}
  - {name: program, type: ss, plugin: my-plugin}
  - {type: ss, plugin: /bin/sh}
  - {name: tagged-type, type: !t ss, plugin: evil}
  - {name: tagged-plugin, type: "ss", plugin: !x evil}
  - {name: merged, <<: {type: ss, plugin: evil}}
  - {name: other-case, type: SS, plugin: evil}
  - {name: vmess, type: vmess, plugin: evil}
  - {name: empty, type: ss, plugin: ""}
  - {name: not-text, type: ss, plugin: 5}
)";
  const std::vector<std::string> kept{"builtin", "other-case", "vmess", "empty", "not-text"};
  // In document order. The node without a name is listed as "?" even in strict mode, where a
  // missing name is otherwise an error, so the plugin test must run before the name test.
  const std::vector<std::string> warnings{dropped("program", "my-plugin"), dropped("?", "/bin/sh"),
                                          dropped("tagged-type", "evil"), dropped("tagged-plugin", "evil"),
                                          dropped("merged", "evil")};
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    Parsed p = subscription_document_parse(yaml, strict);
    ASSERT_TRUE(p.result) << p.result.error();
    EXPECT_EQ(node_names(*p.result), kept);
    EXPECT_EQ(p.warnings, warnings);
    // A node of another type keeps its "plugin".
    EXPECT_NE(p.result->proxies[2].find("plugin"), nullptr);
  }
}

TEST(SubscriptionDocumentTest, Content) {
  Parsed p = subscription_document_parse(R"(
proxies:
  - {name: a, 5: x, !k tagged: y, true: z, port: 1}
  - {!k name: first, name: second}
  - !n {name: tagged-node}
proxy-groups:
  - {name: g, type: select, proxies: [a]}
rules:
  - ' DOMAIN,a.com,g'
  - MATCH,DIRECT
other: ignored
)",
                   /*strict=*/true);
  // Strict mode accepts this document, so unknown top-level keys, keys that are not strings and
  // stray tags are not faults.
  ASSERT_TRUE(p.result) << p.result.error();
  ASSERT_EQ(p.result->proxies.size(), 3u);
  // Only string keys stay; tags on keys and nodes go, and the first of two
  // keys that then read alike stays.
  const yaml::Value want = *config::yaml::read_document("{name: a, tagged: y, port: 1}");
  // The keys 5 and true are gone and "!k tagged" has become plain "tagged", leaving three entries.
  EXPECT_EQ(p.result->proxies[0], want);
  EXPECT_EQ(node_name(p.result->proxies[1]), "first");
  // Once its tag is removed, "!k name" collides with the second "name". One entry must remain, so
  // that a later lookup cannot find the other value.
  EXPECT_EQ(p.result->proxies[1].entries().size(), 1u);
  EXPECT_FALSE(p.result->proxies[2].has_tag());
  EXPECT_EQ(group_names(*p.result), std::vector<std::string>{"g"});
  EXPECT_EQ(p.result->proxy_groups[0].proxies, std::vector<std::string>{"a"});
  // The leading space of the first rule is kept; the parser hands rules on without trimming them.
  EXPECT_EQ(p.result->rules, (std::vector<std::string>{" DOMAIN,a.com,g", "MATCH,DIRECT"}));
  // Removing keys and tags is silent, unlike skipping a whole entry.
  EXPECT_TRUE(p.warnings.empty());
}

}  // namespace
}  // namespace vesk::config
