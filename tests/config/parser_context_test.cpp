/*
 * Builds whole parser contexts from small YAML texts and checks what comes out: rules, sub-rule
 * blocks, providers, the outbound registry and the error or warnings. A shared fixture supplies a
 * temporary provider directory, offline inputs and a dialer registry cell, and its build() takes a
 * text through parsing to the finished context. Some tests build twice and hand the first result
 * to the second, to see what is reused. Others put two faults in one configuration or look at the
 * cell after a failure, because the order of the build's steps is part of what is fixed here.
 */
#include "config/parser_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy/group_fakes.hpp"
#include "raw_config_fixture.hpp"
#include "rules/kinds/set_rules.hpp"
#include "rules/regex.hpp"
#include "support/log_capture.hpp"
#include "support/regex_budget.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Every "proxies" entry becomes a stand-in outbound of its name.
std::expected<common::OutboundProxyPtr, std::string> fake_proxy(const config::yaml::Value& e, proxy::TcpDialerPtr,
                                                                bool) {
  const auto* n = e.find("name");
  if (!n || !n->is_string()) return std::unexpected("missing proxy name");
  return proxy::test::member(n->as_string()).proxy;
}

// Ends with a newline so that more top-level keys can be appended straight after it.
constexpr std::string_view kProxies = "proxies: [{name: a}, {name: b}]\n";

// Holds what a build needs from outside the configuration. Each test gets its own directory and
// cell, while the builds inside one test share them, which is what the reuse and publishing tests
// rely on.
class ParserContextBuild : public ::testing::Test {
 protected:
  // Must be declared before home, since members are initialized in order and home is made from
  // this path.
  test::TempDir tmp{"vesk-parser-context"};
  // Resolved to its canonical form, because shown() looks for this exact text in error messages
  // and would miss a path spelled through a symbolic link.
  fs::path home = fs::canonical(tmp.path());
  // Kept outside the build result, so what a build publishes can be examined even when the build
  // itself returned an error.
  common::DialerRegistryCellPtr cell = std::make_shared<common::DialerRegistryCell>();

  // Returns a fresh set on each call, which a test may change before building. The geodata indexes
  // are given but empty, so the build does not make its own, and fetching is offline.
  ParserContextInputs inputs(ProxyProviders previous = {}) {
    ParserContextInputs in;
    in.provider_dir = home;
    in.previous_proxy_providers = std::move(previous);
    in.geodata = rules::GeodataIndexes{};
    in.dialer_registry = cell;
    in.default_test_url = "http://probe.test/generate_204";
    in.fetch.offline = true;
    in.parse_proxy = fake_proxy;
    return in;
  }

  // The short way for tests that need no special inputs. Providers from an earlier build go in as
  // previous, from where the new build may keep them.
  std::expected<ParserContext, std::string> build(std::string_view yaml, ProxyProviders previous = {}) {
    return build_parser_context(parse_ok(yaml), inputs(std::move(previous)));
  }

  // Creates the parent directories first, as a stream does not. Binary mode keeps line endings as
  // given, and the temporary stream is closed by the end of the statement, so the file is complete
  // when the build reads it.
  void write(const std::string& rel, std::string_view body) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << body;
  }

  // Replaces the random directory name so that a table can hold fixed error texts. Searching from
  // the start each time still ends, because the text put in does not contain the path.
  std::string shown(std::string text) const {
    for (auto at = text.find(home.string()); at != std::string::npos; at = text.find(home.string()))
      text.replace(at, home.string().size(), "HOME");
    return text;
  }
};

Names parser_context_warnings(const test::LogCapture& log) {
  Names out;
  for (const auto& e : log.events())
    if (e.starts_with("WARN ")) out.push_back(e.substr(5));
  return out;
}

// Turns rules into short texts such as "RULE-SET(ads)", so that a list can be compared at once
// with its order. MATCH has no payload and reads "MATCH()".
Names describe(const std::vector<rules::RulePtr>& rules) {
  Names out;
  for (const auto& r : rules) out.push_back(fmt::format("{}({})", rules::fmt_rule_type(r->rule_type()), r->payload()));
  return out;
}

// The steps that end the build, in both modes where the mode matters.
TEST_F(ParserContextBuild, ErrorTable) {
  // Most rows have one fault, and the first has two: a repeated subscription name and a provider
  // that strict mode rejects, of which the subscription must be reported. In the cycle row the
  // search starts at a, the first name in byte order, though a is not on the loop, so the path
  // reads a -> m -> z -> m.
  const struct {
    const char* name;
    std::string yaml;
    // Empty in the registry row, where the expected text is taken from a direct registry build
    // instead of being written out.
    std::string error;
  } cases[] = {
      // Fails before the (strictly broken) provider is looked at.
      {"duplicate subscription",
       "strict: true\nsubscriptions: [{name: s, url: 'http://x/1'}, {name: t, url: 'http://x/2'}, "
       "{name: s, url: 'http://x/3'}]\nproxy-providers: {p: {type: File, path: a.yaml}}\n",
       "subscription 's': the duplicate name \xE2\x80\x94 declared more than once"},
      {"strict provider", "strict: true\nproxy-providers: {p: {type: File, path: a.yaml}}\n",
       "proxy-provider 'p' failed to load (strict mode): unknown proxy-provider type 'File'"},
      {"registry error unchanged", "strict: true\n" + std::string(kProxies) + "proxy-groups: [{name: g, type: nope, proxies: [a]}]\n",
       ""},
      {"rule-provider path", "rule-providers: {r: {type: file, behavior: domain, path: ../r.txt}}\n",
       "rule-provider 'r': path '../r.txt' escapes the provider directory 'HOME'"},
      // Left out with a warning by its own build, the path still fails here.
      {"proxy-provider path", "proxy-providers: {p: {type: http, url: 'http://h/', path: ../p.yaml}}\n",
       "proxy-provider 'p': path '../p.yaml' escapes the provider directory 'HOME'"},
      {"undefined block", "sub-rules: {a: ['SUB-RULE,zz']}\n", "sub-rule block 'a' references undefined block 'zz'"},
      // The search starts at the first root in byte order that reaches the cycle.
      {"cycle", "sub-rules: {z: ['SUB-RULE,m'], m: ['SUB-RULE,z'], a: ['SUB-RULE,m']}\n",
       "sub-rule cycle detected: a -> m -> z -> m"},
      {"self reference", "sub-rules: {s: ['sub-rule,s']}\n", "sub-rule cycle detected: s -> s"},
      {"bad block line, lenient", "sub-rules: {a: ['RULE-SET,nope,DIRECT']}\n",
       "sub-rule 'a': unknown rule-provider 'nope'"},
      {"strict rule", "strict: true\nrules: ['  RULE-SET,nope,DIRECT ']\n",
       "rules: failed to parse 'RULE-SET,nope,DIRECT' (strict mode): unknown rule-provider 'nope'"},
      {"top-level SUB-RULE to a missing block, lenient", "rules: ['SUB-RULE,missing', 'MATCH,DIRECT']\n",
       "rules: SUB-RULE,missing references undefined sub-rule block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig raw = parse_ok(c.yaml);
    std::string expected = c.error;
    // Runs the registry build by itself with the same reader and strictness as the full one. Equal
    // texts then prove that the context build passes the error on without adding a prefix, and the
    // row need not change when the registry's wording does.
    if (expected.empty()) {
      RegistryBuildOptions options;
      options.parse_proxy = fake_proxy;
      options.strict = true;
      auto direct = build_outbound_registry(raw, options);
      ASSERT_FALSE(direct);
      expected = direct.error();
    }
    test::LogCapture log("warn");
    auto built = build_parser_context(raw, inputs());
    ASSERT_FALSE(built);
    EXPECT_EQ(shown(built.error()), expected);
  }
}

// A file rule provider used by RULE-SET lines, blocks that refer forward,
// an empty block and a comment-only block, and lenient rule errors.
TEST_F(ParserContextBuild, RulesProvidersAndBlocks) {
  // Written before the build, which loads file providers as it goes; the single line accounts for
  // the rule count of 1 checked below.
  write("lists/ads.txt", "ads.example\n");
  const std::string yaml = std::string(kProxies) + R"(
rule-providers:
  ads: {type: file, behavior: domain, format: text, path: lists/ads.txt}
sub-rules:
  outer: ['SUB-RULE,inner', '# note', '', 'MATCH,b']
  inner: ['RULE-SET,ads,REJECT', 'SUB-RULE,empty']
  empty: []
  quiet: ['# only a comment']
rules:
  - '  RULE-SET,ads,a '
  - '# comment'
  - ''
  - 'NOT-A-RULE,x,y'
  - 'SUB-RULE,outer'
  - 'MATCH,DIRECT'
)";
  test::LogCapture log("warn");
  auto built = build(yaml);
  ASSERT_TRUE(built) << built.error();
  const ParserContext& ctx = *built;

  // Six lines go in and three rules come out: the comment, the blank and the unparsable line are
  // dropped, and the rest keep their order. The spaces around the first line do not matter.
  ASSERT_EQ(describe(ctx.rules), (Names{"RULE-SET(ads)", "SUB-RULE(outer)", "MATCH()"}));
  const auto* outer = dynamic_cast<const rules::SubRule*>(ctx.rules[1].get());
  ASSERT_NE(outer, nullptr);
  // The block outer names inner, which is declared after it, and the reference must still lead to
  // the finished block. Its comment and blank lines are gone as well.
  ASSERT_EQ(describe(*outer->block()), (Names{"SUB-RULE(inner)", "MATCH()"}));
  const auto* inner = dynamic_cast<const rules::SubRule*>(outer->block()->front().get());
  ASSERT_EQ(describe(*inner->block()), (Names{"RULE-SET(ads)", "SUB-RULE(empty)"}));

  ASSERT_TRUE(ctx.rule_providers.contains("ads"));
  EXPECT_EQ(ctx.rule_providers.at("ads")->rule_count(), 1u);
  ASSERT_TRUE(ctx.rule_payloads);
  EXPECT_TRUE(ctx.rule_payloads->contains("ads"));

  EXPECT_TRUE(ctx.registry.contains("a"));
  // The context hands back the caller's cell, and the cell must give out the same object as the
  // registry rather than a second build of it.
  EXPECT_EQ(ctx.dialer_registry, cell);
  EXPECT_EQ(cell->find("b"), ctx.registry.at("b"));

  const Names w = parser_context_warnings(log);
  // Two warnings and no more: the block quiet, which holds just a comment, stays silent while the
  // truly empty list is reported.
  ASSERT_EQ(w.size(), 2u) << fmt::format("{}", fmt::join(w, "\n"));
  EXPECT_EQ(w[0], "vesk_config::sub_rules_parser: sub-rule block 'empty' has no rules; will always fall through "
                  "block=empty");
  // Only the beginning is compared, since the reason after it belongs to the rule parser.
  EXPECT_TRUE(w[1].starts_with("vesk_config::rule_parser: Failed to parse rule 'NOT-A-RULE,x,y': ")) << w[1];
}

// The configuration's rules and its sub-rule blocks are one list with one
// regex budget. What does not fit is skipped with a warning, and the rest
// of the rules stay; in strict mode it fails the build; a block line that
// does not fit fails it in both modes, like any block line that does not
// parse.
TEST_F(ParserContextBuild, RulesAndBlocksShareOneRegexBudget) {
  // The doubled backslash is C++ escaping; inside the single quotes of the YAML the one that
  // remains is taken literally.
  constexpr std::string_view kPattern = "^ad[0-9]+\\.";
  const std::string line = fmt::format("DOMAIN-REGEX,{},REJECT", kPattern);
  // How many copies of the pattern fit is asked of a helper instead of being written down, so the
  // counts below follow the budget.
  const std::size_t fit = test::regex_list_fit(kPattern);
  // The indent is a parameter because the same lines are used under a block name and directly
  // under "rules".
  const auto lines = [&](std::size_t n, std::string_view indent) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}- '{}'\n", indent, line);
    return out;
  };
  const std::string over = fmt::format(
      "rules and sub-rules: the regular expressions exceed their memory budget of {} bytes", rules::kRegexListMaxMem);

  // Half the room in a block, the other half and two more at the top.
  const std::string yaml = "sub-rules:\n  blk:\n" + lines(fit / 2, "    ") + "rules:\n  - 'SUB-RULE,blk'\n" +
                           lines(fit - fit / 2 + 2, "  ") + "  - 'MATCH,DIRECT'\n";
  {
    test::LogCapture log("warn");
    auto built = build(yaml);
    ASSERT_TRUE(built) << built.error();
    // The SUB-RULE line, the regex lines that fit and the MATCH line. With a fit of 9, for
    // example, the block takes 4, the top has 7 lines of which 5 fit, and 7 rules remain. That the
    // two refusals fall on top-level lines shows that blocks draw on the budget first.
    ASSERT_EQ(built->rules.size(), 1 + (fit - fit / 2) + 1);
    // MATCH comes after the refused lines, so its presence shows that parsing went on past them.
    EXPECT_EQ(describe({built->rules.back()}), Names{"MATCH()"});
    const std::string warning =
        fmt::format("vesk_config::rule_parser: Failed to parse rule '{}': {}", line, over);
    // The two refused lines have the same text, hence the same warning twice.
    EXPECT_EQ(parser_context_warnings(log), (Names{warning, warning}));
  }
  // The same text in strict mode ends at the first line that does not fit.
  auto strict = build("strict: true\n" + yaml);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), fmt::format("rules: failed to parse '{}' (strict mode): {}", line, over));

  // One line more than fits, all inside the block, so the top-level rules have no part in this
  // failure.
  auto block = build("sub-rules:\n  blk:\n" + lines(fit + 1, "    ") + "rules: ['SUB-RULE,blk']\n");
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), fmt::format("sub-rule 'blk': {}", over));
}

// Without prepared inputs the geodata indexes, payloads and rule providers
// are made here; with them, none of the three is made again.
TEST_F(ParserContextBuild, PreparedInputsAreUsed) {
  write("r.txt", "a.example\n");
  const RawConfig raw = parse_ok("rule-providers: {r: {type: file, behavior: domain, format: text, path: r.txt}}\n"
                                 "rules: ['RULE-SET,r,DIRECT']\n");
  // Clears the indexes that the fixture fills in, so that the first build has to make all three
  // inputs by itself.
  ParserContextInputs fresh = inputs();
  fresh.geodata.reset();
  auto first = build_parser_context(raw, fresh);
  ASSERT_TRUE(first) << first.error();

  // With the list file gone, a second build that read it again could not produce the same
  // provider.
  fs::remove(home / "r.txt");
  ParserContextInputs prepared = inputs();
  prepared.rule_payloads = first->rule_payloads;
  prepared.rule_providers = first->rule_providers;
  auto second = build_parser_context(raw, prepared);
  ASSERT_TRUE(second) << second.error();
  // Payloads and provider are compared as handles, so an equal copy made again would not pass.
  EXPECT_EQ(second->rule_payloads, first->rule_payloads);
  EXPECT_EQ(second->rule_providers.at("r"), first->rule_providers.at("r"));
}

// A provider without a url is left out with one warning, while the other provider and the group
// that uses it are still built.
TEST_F(ParserContextBuild, ProviderFailureIsSkippedWhenLenient) {
  test::LogCapture log("warn");
  auto built = build(std::string(kProxies) +
                     "proxy-providers:\n  bad: {type: http}\n  good: {type: http, url: 'http://h/'}\n"
                     "proxy-groups: [{name: g, type: select, use: [good]}]\n");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->proxy_providers.size(), 1u);
  EXPECT_TRUE(built->proxy_providers.contains("good"));
  EXPECT_TRUE(built->registry.contains("g"));
  EXPECT_EQ(parser_context_warnings(log), Names{"vesk_config: failed to create proxy-provider 'bad': http proxy-provider requires "
                                 "'url'"});
}

// The registry is published before the rule steps, and stays when one fails.
TEST_F(ParserContextBuild, PublishedRegistryOutlivesALaterFailure) {
  // The failure has to come from a step after publishing, and a top-level SUB-RULE without its
  // block fails even in lenient mode.
  auto built = build(std::string(kProxies) + "rules: ['SUB-RULE,missing']\n");
  ASSERT_FALSE(built);
  // Asserted first because the next line dereferences the result.
  ASSERT_NE(cell->find("a"), nullptr);
  EXPECT_EQ(cell->find("a")->name(), "a");
}

TEST_F(ParserContextBuild, WarnsAboutUnknownNodeFronts) {
  const std::string yaml = std::string(kProxies) + "proxy-providers: {p: {type: http, url: 'http://h/'}}\n";
  auto first = build(yaml);
  ASSERT_TRUE(first) << first.error();
  // Sets the names directly, as offline builds bring in no nodes that could declare them. One name
  // is a configured proxy and the other is not.
  first->proxy_providers.at("p")->set_dialer_proxy_names({"a", "ghost"});
  test::LogCapture log("warn");
  // Passing the first build's providers is what carries the declared names over: the definition is
  // unchanged, so the same object is kept. The proxy a must cause no warning, which leaves ghost
  // alone in the list.
  auto second = build(yaml, first->proxy_providers);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(parser_context_warnings(log), Names{"vesk_config: provider node declares dialer-proxy 'ghost', which is not a built "
                                 "proxy or group \xE2\x80\x94 chained dials will fail provider=p"});
}

// A rebuild keeps a provider only while its definition and the ipv6 flag
// are equal field by field; the kept object keeps its nodes.
TEST_F(ParserContextBuild, ProviderKeptOnlyWhileDefinitionIsEqual) {
  // Sets many fields at once, so that each row below can change one of them and leave the rest
  // equal.
  const std::string base =
      "{type: http, url: 'http://h/p', path: p.yaml, interval: 60, filter: HK, exclude-filter: US, "
      "exclude-type: [vmess], health-check: {enable: true, url: 'http://t/'}, header: {A: x, B: [y]}, "
      "allow-external-plugin: false, proxy: a, dialer-proxy: b, override: {dialer-proxy: a, n: 1}}";
  // Each changed row edits one place in a copy of base, found by its text. A replacement must
  // therefore match the intended place first: "proxy: a" occurs again inside the override, but the
  // provider's own field comes earlier. The order of map keys does not count as a difference,
  // while the kind of a value does: x is not [x], and 1 is neither '1' nor a tagged 1.
  const struct {
    const char* name;
    // The flag for the second build; the first is built with "false" in each row.
    std::string ipv6;
    std::string provider;
    bool kept;
  } cases[] = {
      {"unchanged", "false", base, true},
      {"reordered maps", "false",
       "{type: http, url: 'http://h/p', path: p.yaml, interval: 60, filter: HK, exclude-filter: US, "
       "exclude-type: [vmess], health-check: {url: 'http://t/', enable: true}, header: {B: [y], A: x}, "
       "allow-external-plugin: false, proxy: a, dialer-proxy: b, override: {n: 1, dialer-proxy: a}}",
       true},
      {"ipv6", "true", base, false},
      {"url", "false", std::string(base).replace(base.find("h/p"), 3, "h/q"), false},
      {"path", "false", std::string(base).replace(base.find("p.yaml"), 6, "q.yaml"), false},
      {"interval", "false", std::string(base).replace(base.find("60"), 2, "61"), false},
      {"filter", "false", std::string(base).replace(base.find("HK"), 2, "JP"), false},
      {"exclude-filter", "false", std::string(base).replace(base.find("US"), 2, "UK"), false},
      {"exclude-type", "false", std::string(base).replace(base.find("[vmess]"), 7, "[vmess, ss]"), false},
      {"health-check", "false", std::string(base).replace(base.find("enable: true"), 12, "enable: true, lazy: true"),
       false},
      {"header string to list", "false", std::string(base).replace(base.find("A: x"), 4, "A: [x]"), false},
      {"header value", "false", std::string(base).replace(base.find("B: [y]"), 6, "B: [y, z]"), false},
      {"allow-external-plugin", "false",
       std::string(base).replace(base.find("plugin: false"), 13, "plugin: true"), false},
      {"proxy", "false", std::string(base).replace(base.find("proxy: a"), 8, "proxy: b"), false},
      {"dialer-proxy", "false", std::string(base).replace(base.find("dialer-proxy: b"), 15, "dialer-proxy: a"), false},
      {"override number to string", "false", std::string(base).replace(base.find("n: 1"), 4, "n: '1'"), false},
      {"override tagged", "false", std::string(base).replace(base.find("n: 1"), 4, "n: !t 1"), false},
  };
  // Produces the full text around a provider definition, so that both builds differ in nothing but
  // the two arguments.
  auto config = [](const std::string& ipv6, const std::string& provider) {
    return fmt::format("ipv6: {}\n{}proxy-providers: {{p: {}}}\n", ipv6, kProxies, provider);
  };
  const auto node = proxy::test::member("HK-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture quiet("error");
    auto first = build(config("false", base));
    ASSERT_TRUE(first) << first.error();
    // Held across the second build, so the old object stays alive and a new one cannot turn up at
    // the same address and pass for it.
    const ProxyProviderPtr before = first->proxy_providers.at("p");
    // Stands in for a finished load. The mark is on the object and not in the configuration, so it
    // can reach the second build only if the object itself is kept.
    before->nodes()->proxies = {node.proxy};

    auto second = build(config(c.ipv6, c.provider), first->proxy_providers);
    ASSERT_TRUE(second) << second.error();
    const ProxyProviderPtr after = second->proxy_providers.at("p");
    EXPECT_EQ(after == before, c.kept);
    // A kept provider still has the one node, while a replaced one starts empty.
    EXPECT_EQ(after->nodes()->proxies.size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vesk::config
