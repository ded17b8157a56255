// The registry build over small configurations, each chosen where several
// checks compete and the build's order decides which text wins; the proxy
// entries go through a fake reader so that the registry's own steps are what
// is tested.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "config/outbound/outbound_registry.hpp"
#include "proxy/dialer/front_proxy_dialer.hpp"
#include "proxy/group/relay_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group_fakes.hpp"
#include "raw_config_fixture.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using common::AdapterType;
using common::OutboundProxyPtr;
using Names = std::vector<std::string>;

// The names the build puts in every registry whatever the configuration says. configured()
// subtracts them, so the tables list just what each YAML adds. A new built-in must be entered
// here, in the literal 6 of the pass-bound test and in the GLOBAL member lists below.
constexpr const char* kBuiltins[] = {"COMPATIBLE", "DIRECT", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP"};

// The fake reader: type "fake" (Socks5) and "fake-http" (Http) always build;
// "direct" refuses a front-proxy dialer like the real one; "broken" fails.
// Each build records the front its dialer names ("" for the default dialer).
struct FakeReader {
  // Held by pointer so that the function made by fn() shares the map: it can be moved into the
  // options, or outlive a temporary reader, and its records still show up here.
  std::shared_ptr<std::map<std::string, std::string>> fronts = std::make_shared<std::map<std::string, std::string>>();

  // Takes a copy of the shared pointer rather than this, which is what lets FakeReader{}.fn() work
  // after the temporary is gone. The checks inside run in a fixed order, and the expected texts in
  // the tables depend on it.
  ProxyParseFn fn() const {
    return [fronts = fronts](const config::yaml::Value& e, proxy::TcpDialerPtr dialer,
                             bool) -> std::expected<OutboundProxyPtr, std::string> {
      // The name comes before the type because later messages quote it. A name that is not a
      // string counts as missing, so {name: 7} fails here and the strict build has to call the
      // entry '<unnamed>'.
      const auto* n = e.find("name");
      if (!n || !n->is_string()) return std::unexpected("missing proxy name");
      const auto* t = e.find("type");
      const std::string type = t && t->is_string() ? t->as_string() : "";
      const std::string& name = n->as_string();
      // The cast gives null for the default dialer and also for a null pointer; in both cases no
      // front is recorded or refused.
      const auto* front = dynamic_cast<const proxy::FrontProxyTcpDialer*>(dialer.get());
      // This refusal returns before anything is recorded, so a front rejected by a direct entry
      // leaves the record of its earlier plain build in the map.
      if (type == "direct" && front)
        return std::unexpected(fmt::format("direct[{}]: `dialer-proxy` is not supported for this proxy type", name));
      if (type == "broken") return std::unexpected(fmt::format("broken[{}]: missing server", name));
      // An unknown type also lands on Socks5 here, which does no harm because the check that
      // follows returns before the kind is used.
      AdapterType kind = type == "fake-http" ? AdapterType::Http : type == "direct" ? AdapterType::Direct
                                                                                    : AdapterType::Socks5;
      // Past this check the build succeeds. The map is keyed by name, so a second successful build
      // of the same entry overwrites the first and the test sees the front of the last one.
      if (type != "fake" && type != "fake-http" && type != "direct")
        return std::unexpected(fmt::format("unsupported proxy type: {}", type));
      (*fronts)[name] = front ? front->ref().front : "";
      return proxy::test::member(name, kind).proxy;
    };
  }
};

// What one build leaves behind: its result or error text, the log lines it wrote and the fronts
// its reader saw. Everything is taken out before the helper returns, so tests can compare it after
// the capture has ended.
struct OutboundRegistryBuilt {
  std::expected<common::OutboundRegistry, std::string> registry;
  // In the order logged, with the level prefix cut off; the tables compare the order too.
  Names warnings;
  Names infos;
  std::map<std::string, std::string> fronts;
};

// Runs one build of the YAML with the fake reader and the log captured. Strictness is read from
// the YAML itself, so a case switches mode with a "strict: true" line. The stored selections stand
// for choices remembered from an earlier run.
OutboundRegistryBuilt outbound_registry_build(std::string_view yaml, proxy::Selections stored = {}) {
  RawConfig raw = parse_ok(yaml);
  FakeReader reader;
  // Supplies the executor that the group store asks for; this helper does not run it.
  boost::asio::io_context io;
  RegistryBuildOptions options{.cell = std::make_shared<common::DialerRegistryCell>(),
                               .strict = raw.strict.value_or(false),
                               .default_test_url = "http://probe.test/generate_204",
                               .parse_proxy = reader.fn()};
  // A store is handed over only when a test gives selections, so the other cases build their
  // groups without one. The selections are passed in memory, next to a path that is not meant to
  // exist.
  if (!stored.empty())
    options.store = proxy::GroupStore{
        std::make_shared<proxy::SelectorStore>("/nonexistent/selector-cache.json", std::move(stored)),
        io.get_executor()};
  // The capture has to be in place before the build on the next statement, and at info level,
  // because the line about the auto-created GLOBAL is logged as info.
  test::LogCapture logs("info");
  OutboundRegistryBuilt out{build_outbound_registry(raw, options), {}, {}, {}};
  // Splits the captured lines by level. Both prefixes are five characters long with their space,
  // hence the same substr(5); lines of other levels are left out.
  for (auto& line : logs.events()) {
    if (line.starts_with("WARN ")) out.warnings.push_back(line.substr(5));
    if (line.starts_with("INFO ")) out.infos.push_back(line.substr(5));
  }
  // Copied after the build, when the reader has finished writing to the shared map.
  out.fronts = *reader.fronts;
  return out;
}

// configured: the registry's names without the built-ins, sorted.
Names configured(const common::OutboundRegistry& r) {
  Names out;
  for (const auto& [name, p] : r)
    if (std::find(std::begin(kBuiltins), std::end(kBuiltins), name) == std::end(kBuiltins)) out.push_back(name);
  // Sorting makes the result independent of the registry's iteration order. The comparison is by
  // byte, so upper case comes first and the tables write {"GLOBAL", "a"}.
  std::sort(out.begin(), out.end());
  return out;
}

// One row of a table. Names left out of a row default to empty, which is a demand and not a blank:
// a row without warnings fails if the build logs one.
struct Case {
  const char* name;
  const char* yaml;
  std::string error;  // empty: the build succeeds
  Names names{};      // configured names on success
  Names warnings{};   // every warning, as "target: message"
};

// Builds each row and compares the result with it. The ASSERT lines return from this function, so
// a row with the wrong kind of result also ends the rows after it, while a wrong text or list lets
// them go on.
void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = outbound_registry_build(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(b.registry) << b.registry.error();
      EXPECT_EQ(configured(*b.registry), c.names);
    } else {
      // The whole error text is compared, because the wording is what tells which of several
      // competing checks fired first.
      ASSERT_FALSE(b.registry);
      EXPECT_EQ(b.registry.error(), c.error);
    }
    // Outside the branch on purpose: a failed build may have warned before it stopped. The
    // duplicate proxy 'a' is such a row, where the replacement is logged first and the group of
    // the same name then ends the build.
    EXPECT_EQ(b.warnings, c.warnings);
  }
}

// Pins the order of the early checks: the timeout, then the proxy entries, then the group names
// and intervals, then group cycles. Rows with two faults show it, such as a timeout one second
// over the ceiling beside a broken entry, where the timeout's text must win.
TEST(OutboundRegistry, ProxiesAndGroupNames) {
  // Several rows come in pairs, one per mode: the lenient build drops the entry with a warning and
  // goes on, the strict one ends with an error. Duplicate group names and cycles are errors even
  // when lenient. In the last row the walk enters at X, but the reported path leaves X out, since
  // A is the node it meets twice.
  const Case cases[] = {
      {"timeout ceiling passes", "tcp-connect-timeout: 315360000\nproxies: [{name: a, type: fake}]\n", "",
       {"GLOBAL", "a"}, {}},
      {"timeout ceiling first, before any entry",
       "strict: true\ntcp-connect-timeout: 315360001\nproxies: [{name: a, type: broken}]\n",
       "tcp-connect-timeout: 315360001s exceeds the 315360000s ceiling"},
      {"shadowing a built-in is dropped",
       "proxies: [{name: DIRECT, type: fake}, {name: a, type: fake}]\n", "", {"GLOBAL", "a"},
       {"vesk_config: Proxy named 'DIRECT' shadows a built-in adapter; the entry is dropped and the built-in stays"}},
      {"shadowing a built-in, strict", "strict: true\nproxies: [{name: PASS, type: fake}]\n",
       "proxies: 'PASS' shadows a built-in adapter (strict mode)"},
      {"a failed entry is skipped",
       "proxies: [{name: a, type: broken}, {type: fake}, {name: b, type: fake}]\n", "", {"GLOBAL", "b"},
       {"vesk_config: Failed to parse proxy: broken[a]: missing server",
        "vesk_config: Failed to parse proxy: missing proxy name"}},
      {"a failed entry, strict", "strict: true\nproxies: [{name: a, type: broken}]\n",
       "proxies: failed to parse 'a' (strict mode): broken[a]: missing server"},
      {"an unnamed failed entry, strict", "strict: true\nproxies: [{name: 7, type: fake}]\n",
       "proxies: failed to parse '<unnamed>' (strict mode): missing proxy name"},
      {"duplicate proxy, then a group of the same name",
       "proxies: [{name: a, type: fake}, {name: a, type: fake-http}]\n"
       "proxy-groups: [{name: a, type: select, proxies: [DIRECT]}]\n",
       "proxy group 'a': the duplicate name — already used by a proxy or reserved built-in",
       {},
       {"vesk_config: duplicate proxy name 'a': the later entry replaces the earlier one"}},
      {"a group named like a built-in", "proxy-groups: [{name: REJECT, type: select, proxies: [DIRECT]}]\n",
       "proxy group 'REJECT': the duplicate name — already used by a proxy or reserved built-in"},
      {"interval of the first group before the name of the second",
       "proxy-groups: [{name: g, type: fallback, proxies: [DIRECT], interval: 315360001},"
       " {name: g, type: select, proxies: [DIRECT]}]\n",
       "proxy group 'g': interval exceeds the 315360000s ceiling"},
      {"a group declared twice, before its cycle",
       "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]},"
       " {name: A, type: select, proxies: [DIRECT]}]\n",
       "proxy group 'A': the duplicate name — declared more than once"},
      {"group cycle", "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]\n",
       "proxy-group cycle detected: A -> B -> A"},
      {"the cycle path starts at the node met again",
       "proxy-groups: [{name: X, type: select, proxies: [DIRECT, A]}, {name: A, type: select, proxies: [B]},"
       " {name: B, type: select, proxies: [C]}, {name: C, type: select, proxies: [A]}]\n",
       "proxy-group cycle detected: A -> B -> C -> A"},
  };
  run_cases(cases);
}

// Covers how a dialer-proxy value is read, resolved and checked for loops. An unknown front, a
// loop among fronts and a route back through a group end the build in lenient mode too; a
// malformed value or a refused front does so only in strict mode.
TEST(OutboundRegistry, DialerProxyDeclarations) {
  // Entries are walked from the last to the first, which fixes some expected texts: b is warned
  // about before a, and the cycle is listed as z -> x, y -> x, x -> y. That list also holds z,
  // which only leads into the loop. An empty or null value means no front and is silent, while
  // blanks or a number are malformed. Where group G cannot be built, its missing member is
  // reported twice, once for each attempt.
  const Case cases[] = {
      {"group cycle before a self-pointing front",
       "proxies: [{name: x, type: fake, dialer-proxy: x}]\n"
       "proxy-groups: [{name: A, type: select, proxies: [A]}]\n",
       "proxy-group cycle detected: A -> A"},
      {"self-pointing front after trimming", "proxies: [{name: x, type: fake, dialer-proxy: ' x '}]\n",
       "proxy 'x': dialer-proxy points to itself"},
      {"only the last entry of a name is read",
       "proxies: [{name: x, type: fake, dialer-proxy: x}, {name: x, type: fake}]\n", "", {"GLOBAL", "x"},
       {"vesk_config: duplicate proxy name 'x': the later entry replaces the earlier one"}},
      {"malformed values, lenient",
       "proxies: [{name: a, type: fake, dialer-proxy: '  '}, {name: b, type: fake, dialer-proxy: 5},"
       " {name: c, type: fake, dialer-proxy: ''}, {name: d, type: fake, dialer-proxy: null}]\n",
       "", {"GLOBAL", "a", "b", "c", "d"},
       {"vesk_config: proxy 'b': malformed dialer-proxy value; the node will fail its dials",
        "vesk_config: proxy 'a': malformed dialer-proxy value; the node will fail its dials"}},
      {"malformed value, strict", "strict: true\nproxies: [{name: a, type: fake, dialer-proxy: [x]}]\n",
       "proxy 'a': malformed dialer-proxy value (strict mode)"},
      {"unknown front", "proxies: [{name: a, type: fake, dialer-proxy: nope}]\n",
       "proxy 'a': dialer-proxy 'nope' not found"},
      {"front cycle, listed last entry first",
       "proxies: [{name: x, type: fake, dialer-proxy: y}, {name: y, type: fake, dialer-proxy: x},"
       " {name: z, type: fake, dialer-proxy: x}]\n",
       "dialer-proxy cycle detected: z -> x, y -> x, x -> y"},
      {"a chain is no cycle",
       "proxies: [{name: x, type: fake, dialer-proxy: y}, {name: y, type: fake, dialer-proxy: z},"
       " {name: z, type: fake}]\n",
       "", {"GLOBAL", "x", "y", "z"}},
      {"an uninjectable front is wrapped",
       "proxies: [{name: d, type: direct, dialer-proxy: f}, {name: f, type: fake}]\n", "", {"GLOBAL", "d", "f"},
       {"vesk_config: proxy 'd': cannot inject dialer-proxy 'f' (direct[d]: `dialer-proxy` is not supported for this "
        "proxy type); falling back to the relay-based wrapper"}},
      {"an uninjectable front, strict", "strict: true\nproxies: [{name: d, type: direct, dialer-proxy: f}, {name: f, type: fake}]\n",
       "proxy 'd': cannot inject dialer-proxy 'f' (strict mode): direct[d]: `dialer-proxy` is not supported for this "
       "proxy type"},
      {"a front on a failed entry",
       "proxies: [{name: a, type: broken, dialer-proxy: DIRECT}]\n", "", {"GLOBAL"},
       {"vesk_config: Failed to parse proxy: broken[a]: missing server",
        "vesk_config: proxy 'a': dialer-proxy 'DIRECT' not applied (broken[a]: missing server); the outbound itself "
        "failed to parse"}},
      {"a front group that did not build",
       "proxies: [{name: a, type: fake, dialer-proxy: G}]\n"
       "proxy-groups: [{name: G, type: select, proxies: [gone]}]\n",
       "proxy 'a': dialer-proxy 'G' is declared but did not build into a registry entry",
       {},
       {"vesk_config::proxy_group: Proxy 'gone' not found for group 'G', skipping",
        "vesk_config::proxy_group: Proxy 'gone' not found for group 'G', skipping",
        "vesk_config: Failed to parse proxy group 'G': group 'G' has no valid proxies or providers"}},
      {"route back through a group",
       "proxies: [{name: x, type: fake, dialer-proxy: G}]\n"
       "proxy-groups: [{name: G, type: select, proxies: [H]}, {name: H, type: select, proxies: [DIRECT, x]}]\n",
       "proxy 'x': dialer-proxy 'G' can route back to 'x' through group membership, which would recurse forever on "
       "the first dial"},
      {"route back through include-all-proxies",
       "proxies: [{name: x, type: fake, dialer-proxy: y}, {name: y, type: fake, dialer-proxy: G}]\n"
       "proxy-groups: [{name: G, type: select, include-all-proxies: true}]\n",
       "proxy 'y': dialer-proxy 'G' can route back to 'y' through group membership, which would recurse forever on "
       "the first dial"},
      {"route back through GLOBAL", "proxies: [{name: x, type: fake, dialer-proxy: GLOBAL}]\n",
       "proxy 'x': dialer-proxy 'GLOBAL' can route back to 'x' through group membership, which would recurse "
       "forever on the first dial"},
      {"a configured GLOBAL reaches only its members",
       "proxies: [{name: x, type: fake, dialer-proxy: GLOBAL}]\n"
       "proxy-groups: [{name: GLOBAL, type: select, proxies: [DIRECT]}]\n",
       "", {"GLOBAL", "x"}},
  };
  run_cases(cases);
}

// Follows three entries through injection by the fronts their dialers carried: one accepted, one
// malformed and one refused.
TEST(OutboundRegistry, InjectionRebuildsWithTheFront) {
  // The value ' G ' must be trimmed before it is looked up. The doubled backslash leaves an escape
  // for YAML to turn into a tab, so m has a value that is blank after trimming and not an absent
  // one.
  auto b = outbound_registry_build(
      "proxies: [{name: x, type: fake, dialer-proxy: ' G '}, {name: m, type: fake, dialer-proxy: \"\\t\"},"
      " {name: d, type: direct, dialer-proxy: G}]\n"
      "proxy-groups: [{name: G, type: select, proxies: [DIRECT]}]\n");
  ASSERT_TRUE(b.registry) << b.registry.error();
  // The entry x was built with the front G. For m the front is a made-up name that carries the
  // entry's own, so its dials fail instead of going out directly. The record of d is empty because
  // the reader refused the front, leaving the build with the default dialer as the last that
  // succeeded.
  EXPECT_EQ(b.fronts, (std::map<std::string, std::string>{
                          {"d", ""}, {"m", "__malformed_dialer_proxy__m"}, {"x", "G"}}));
  // Since d could not take the front into its dialer, the registry holds a wrapper under its name,
  // with the front beside the plain direct outbound.
  auto* wrapper = dynamic_cast<proxy::DialerProxyWrapper*>(b.registry->at("d").get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->front().front, "G");
  EXPECT_EQ(wrapper->inner()->adapter_type(), AdapterType::Direct);
}

// Groups may name groups declared after them, so the build goes over the pending ones again until
// a pass adds nothing. These rows fix what happens to the groups that are then left.
TEST(OutboundRegistry, GroupsBuildInPasses) {
  // In the row with dependants, A waits for B while B is tried and fails for want of 'gone'. With
  // no progress left, both are tried once more in declared order: A now misses B, then B misses
  // 'gone' again, which explains the repeated warning. Strict mode collects the reasons of all
  // stuck groups into one error instead, and checks provider names before it builds a group,
  // except for relays and include-all groups.
  const Case cases[] = {
      {"a later group first",
       "proxies: [{name: p, type: fake}]\n"
       "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [p]}]\n",
       "", {"A", "B", "GLOBAL", "p"}},
      {"a missing member is skipped leniently",
       "proxies: [{name: p, type: fake}]\n"
       "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [gone, p]}]\n",
       "", {"A", "B", "GLOBAL", "p"},
       {"vesk_config::proxy_group: Proxy 'gone' not found for group 'B', skipping"}},
      {"a group left without members is dropped, and its dependants with it",
       "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [gone]}]\n", "",
       {"GLOBAL"},
       {"vesk_config::proxy_group: Proxy 'gone' not found for group 'B', skipping",
        "vesk_config::proxy_group: Proxy 'B' not found for group 'A', skipping",
        "vesk_config: Failed to parse proxy group 'A': group 'A' has no valid proxies or providers",
        "vesk_config::proxy_group: Proxy 'gone' not found for group 'B', skipping",
        "vesk_config: Failed to parse proxy group 'B': group 'B' has no valid proxies or providers"}},
      {"strict rejects every stuck group",
       "strict: true\nproxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [gone]},"
       " {name: C, type: relay, proxies: [DIRECT]}]\n",
       "proxy-groups: strict mode rejected 3 group(s): 'A': group 'A' references unknown proxy 'B'; 'B': group 'B' "
       "references unknown proxy 'gone'; 'C': relay group 'C': requires at least 2 proxies, got 1; use `type: "
       "selector` or `type: direct` for a single proxy. (Class A per ADR-0002: lumbra silently acts as a "
       "pass-through; vesk rejects)"},
      {"strict provider check before any group is built",
       "strict: true\nproxy-groups: [{name: A, type: select, proxies: [gone]},"
       " {name: B, type: select, proxies: [DIRECT], use: [nope]}]\n",
       "proxy-groups: group 'B' references unknown proxy-provider 'nope' (strict mode)"},
      {"strict provider check spares relays and include-all",
       "strict: true\nproxy-groups: [{name: R, type: relay, proxies: [DIRECT, DIRECT], use: [nope]},"
       " {name: S, type: select, include-all: true, use: [nope]}]\n",
       "proxy-groups: strict mode rejected 1 group(s): 'S': group 'S' has no valid proxies or providers",
       {},
       {"vesk_config::proxy_group: proxy-provider 'nope' not found for group 'R', skipping",
        "vesk_config::proxy_group: relay: 'use' is not used by relay groups and will be ignored; relay members come "
        "from 'proxies'/'include-all-proxies' only. (Class B per ADR-0002: lumbra accepts provider members for this "
        "type) group=R"}},
  };
  run_cases(cases);
}

TEST(OutboundRegistry, GroupsInReverseDependencyOrderStayWithinThePassBound) {
  // g0 lists g1, g1 lists g2, ... g199 lists the proxy: each pass can build
  // only the last group still pending, so all 200 passes are needed.
  constexpr int kGroups = 200;
  // Both modes must get through, because a strict build must not take a group that is still
  // waiting for one with an unknown member.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    // Doubled braces come out of fmt as single ones, giving YAML flow maps.
    std::string yaml = fmt::format("strict: {}\nproxies: [{{name: p, type: fake}}]\nproxy-groups:\n", strict);
    // The last group, g199, names the proxy p and every other group names its successor, so
    // declaration order is the exact reverse of build order.
    for (int i = 0; i < kGroups; ++i)
      yaml += fmt::format("  - {{name: g{}, type: select, proxies: [{}]}}\n", i,
                          i + 1 < kGroups ? fmt::format("g{}", i + 1) : "p");
    auto b = outbound_registry_build(yaml);
    ASSERT_TRUE(b.registry) << b.registry.error();
    // Six built-ins, the proxy p, 200 groups and the added GLOBAL make 208.
    EXPECT_EQ(b.registry->size(), 6u + 1 + kGroups + 1);
    // A group lists its direct member, not what that member resolves to further down the chain.
    EXPECT_EQ(b.registry->at("g0")->as_group()->member_names(), Names{"g1"});
    // Waiting for a later pass is not worth a warning, even after 199 passes.
    EXPECT_TRUE(b.warnings.empty());
  }
}

// Covers the GLOBAL selector that the build adds: which member is put first, in what order the
// others follow, and that a GLOBAL from the configuration is left as written.
TEST(OutboundRegistry, GlobalIsAddedUnlessConfigured) {
  // Hides the table type of the same name above, since these rows check GLOBAL's members and not
  // errors or warnings.
  struct Case {
    const char* name;
    const char* yaml;
    Names members;
    // The choice as named in the info line. It is usually the first member too, but not in the
    // last row.
    const char* primary;
  };
  // The primary moves to the front and the others keep byte order, so upper case precedes lower.
  // In the first row MATCH,DIRECT gives no usable target and the first declared proxy z leads. In
  // the second the bare MATCH is passed over and ' b ' is trimmed. In the third MATCH,direct stops
  // the search before MATCH,a is considered, then the group Block is passed over for G. In the
  // last the info line says DIRECT while the list still starts with COMPATIBLE.
  const Case cases[] = {
      {"MATCH DIRECT falls back to the first proxy",
       "proxies: [{name: z, type: fake}, {name: a, type: fake}]\nrules: ['DOMAIN,x.test,a', 'MATCH,DIRECT']\n",
       {"z", "COMPATIBLE", "DIRECT", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP", "a"}, "z"},
      {"the last MATCH with a target wins",
       "proxies: [{name: a, type: fake}, {name: b, type: fake}]\n"
       "proxy-groups: [{name: G, type: select, proxies: [a]}]\n"
       "rules: ['MATCH, b ', 'MATCH']\n",
       {"b", "COMPATIBLE", "DIRECT", "G", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP", "a"}, "b"},
      {"an excluded MATCH target in any case ends the scan; groups come first",
       "proxies: [{name: direct, type: fake}, {name: a, type: fake}]\n"
       "proxy-groups: [{name: Block, type: select, proxies: [a]}, {name: G, type: select, proxies: [a]}]\n"
       "rules: ['MATCH,a', 'MATCH,direct']\n",
       {"G", "Block", "COMPATIBLE", "DIRECT", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP", "a", "direct"}, "G"},
      {"nothing to choose", "rules: ['MATCH,nowhere']\n",
       {"COMPATIBLE", "DIRECT", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP"}, "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = outbound_registry_build(c.yaml);
    ASSERT_TRUE(b.registry) << b.registry.error();
    auto global = b.registry->at("GLOBAL");
    EXPECT_EQ(global->adapter_type(), AdapterType::Selector);
    ASSERT_TRUE(global->as_group());
    // Order matters here, and GLOBAL must not appear among its own members.
    EXPECT_EQ(global->as_group()->member_names(), c.members);
    EXPECT_EQ(b.infos, Names{fmt::format("vesk_config: Auto-created GLOBAL selector with all proxies primary={}",
                                         c.primary)});
  }

  auto configured = outbound_registry_build("proxy-groups: [{name: GLOBAL, type: select, proxies: [REJECT]}]\n");
  ASSERT_TRUE(configured.registry);
  EXPECT_EQ(configured.registry->at("GLOBAL")->as_group()->member_names(), Names{"REJECT"});
  // The info line belongs to the added selector, so its absence shows that the configured one was
  // not replaced.
  EXPECT_TRUE(configured.infos.empty());

  // The store seeds GLOBAL like any select group.
  auto seeded = outbound_registry_build("proxies: [{name: a, type: fake}]\n", {{"GLOBAL", "REJECT"}});
  ASSERT_TRUE(seeded.registry);
  // Without the stored choice the primary would be the proxy a, so REJECT can only have come from
  // the store.
  EXPECT_EQ(seeded.registry->at("GLOBAL")->as_group()->now(), "REJECT");
}

// Checks that the awaitable form gives the same kind of registry as the direct call.
TEST(OutboundRegistry, BuildsOnTheBlockingPool) {
  boost::asio::io_context io;
  // Shared and const, so the work can hold the configuration by itself while it runs elsewhere.
  auto raw = std::make_shared<const RawConfig>(parse_ok("proxies: [{name: a, type: fake}]\n"));
  // The reader is a temporary here; the function it returns keeps the map it writes to alive.
  RegistryBuildOptions options{.cell = std::make_shared<common::DialerRegistryCell>(),
                               .parse_proxy = FakeReader{}.fn()};
  auto r = test::run_awaitable(io, build_outbound_registry_on_pool(raw, std::move(options)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(configured(*r), (Names{"GLOBAL", "a"}));
}

// Without a stand-in the build reads entries with the real reader: http and
// socks5 become their adapters, and a type without a reader yet is skipped
// with the reader's own text.
TEST(OutboundRegistry, DefaultReaderBuildsRealEntries) {
  // The third entry is well formed but of a type this build cannot read, so it must be skipped
  // without taking the other two with it.
  const RawConfig raw = parse_ok(
      "proxies:\n"
      "  - {name: h, type: http, server: 127.0.0.1, port: 3128}\n"
      "  - {name: s, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "  - {name: t, type: trojan, server: 127.0.0.1, port: 443, password: x}\n");
  // Captured at warn level so that the info line about GLOBAL stays out; the whole list of events
  // is compared below.
  test::LogCapture logs("warn");
  // Leaves parse_proxy unset, which selects the real reader.
  auto r = build_outbound_registry(raw, {.cell = std::make_shared<common::DialerRegistryCell>()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(configured(*r), (Names{"GLOBAL", "h", "s"}));
  EXPECT_EQ(r->at("h")->adapter_type(), AdapterType::Http);
  EXPECT_EQ(r->at("s")->adapter_type(), AdapterType::Socks5);
  EXPECT_EQ(logs.events(),
            Names{"WARN vesk_config: Failed to parse proxy: proxy type 'trojan' is not available in this build yet"});
}

}  // namespace
}  // namespace vesk::config
