/*
 * Checks how a raw proxy-provider entry is turned into a provider record, and how names are
 * resolved to proxies. The main table builds each entry, renders the decided settings as one line
 * of text and compares that line, or the error, together with the warnings logged. Further tests
 * look at the state of a newly built record and at the filtered member views that groups hold. The
 * last two cover looking up a download proxy through the registry cell, before and after it is
 * filled, and looking up the first node of a list.
 */
#include "config/proxy_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/outbound/proxy_group_parse.hpp"
#include "proxy/group_fakes.hpp"
#include "raw_config_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::AdapterType;

// entry: the one provider "p" of a proxy-providers section given as the
// flow mapping `body`.
RawProxyProvider entry(std::string_view body) {
  // The doubled braces are fmt escapes, so only `body` is substituted. Its own braces make it a
  // flow mapping under the key "p".
  auto raw = parse_ok(fmt::format("proxy-providers: {{p: {}}}\n", body));
  // Returns a copy, so the entry outlives the parsed config. The lookup is not compared with end()
  // because the text above always names "p".
  return raw.proxy_providers ? raw.proxy_providers->find("p")->second : RawProxyProvider{};
}

// Stands in for the built-in health-check URL, which tests never reach.
constexpr std::string_view kDefaultUrl = "http://probe.test/generate_204";

// A dash means unset, while quotes make an empty string visible as ''. The override cases need the
// difference: an empty name there is kept as a setting, but a null one is the same as none.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

class ProxyProviderBuild : public ::testing::Test {
 protected:
  test::TempDir tmp{"vesk-proxy-providers"};
  // Canonical so that it matches paths printed in settings and errors, which shown() searches for
  // as plain text.
  fs::path home = fs::canonical(tmp.path());

  // Replaces every occurrence of the temporary directory, so expected texts can be constants.
  // Searching from the start each time still ends, because "HOME" cannot contain an absolute path.
  std::string shown(std::string text) const {
    for (auto at = text.find(home.string()); at != std::string::npos; at = text.find(home.string()))
      text.replace(at, home.string().size(), "HOME");
    return text;
  }

  // describe: the decided settings in one line, the home directory shown as
  // HOME.
  std::string describe(const ProxyProvider& p) const {
    const auto& s = p.settings();
    std::string out(p.vehicle_type());
    // The source is one of several types and get_if gives null for the ones not held, so a single
    // branch adds its part. An http source without a cache file prints `cache=-`.
    if (const auto* f = std::get_if<FileSource>(&s.source)) out += " " + f->path.string();
    if (const auto* h = std::get_if<HttpSource>(&s.source))
      out += " " + h->url + " cache=" + (h->cache_path ? h->cache_path->string() : "-");
    out += " types=[" + fmt::format("{}", fmt::join(s.exclude_type, ",")) + "]";
    if (s.health_check)
      out += fmt::format(" hc={},'{}',{},{},{}", s.health_check->url, s.health_check->expected_status,
                         s.health_check->interval, s.health_check->timeout, s.health_check->lazy);
    out += " proxy=" + opt(s.download_proxy) + " dialer=" + opt(s.dialer_proxy) +
           " override=" + opt(s.override_dialer_proxy);
    return shown(out);
  }

  // Passes each warning through shown() as well, so a message containing the home directory would
  // still compare equal.
  std::vector<std::string> warnings(const test::LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& e : log.events())
      if (e.starts_with("WARN ")) out.push_back(shown(e));
    return out;
  }
};

// Every step of the build: what each entry becomes (or the error), and the
// warnings it logs.
TEST_F(ProxyProviderBuild, EntryTable) {
  const std::string kWarn = "WARN vesk_config::proxy_provider: ";
  // Expected from every entry with an enabled health check, whatever its other settings.
  const std::string kHcWarn = kWarn +
                              "proxy-provider 'health-check' is stored but not periodically scheduled \xE2\x80\x94 "
                              "members are probed only via the manual healthcheck endpoint or a group's own health "
                              "check provider=p";
  // The tail describe() prints when no optional setting is in force. Cases that do set one spell
  // the whole tail out.
  const std::string kPlain = " types=[] proxy=- dialer=- override=-";
  // Paths are judged after normalising: `sub/../a.yaml` becomes HOME/a.yaml and is accepted, while
  // `../a.yaml` is refused. The type list `Vmess| SS |` is split at the bars, trimmed, lower-cased
  // and stripped of its empty last piece, giving `vmess,ss`. A timeout of 400000000000 is cut to
  // 315360000000. Proxy names are trimmed too; one made only of blanks is an error, but an empty
  // `proxy` means none.
  const struct {
    const char* name;
    const char* body;
    // False builds without a home directory. A file provider then fails, while an http provider
    // keeps its document in memory and warns if a path was given.
    bool with_dir;
    // Decides the fate of a bad url: lenient mode stores it as written, strict mode refuses the
    // entry.
    bool strict;
    std::string expected;  // describe() or the error text
    std::vector<std::string> warnings;
  } cases[] = {
      {"capital File", "{type: File, path: a.yaml}", true, false, "unknown proxy-provider type 'File'", {}},
      {"file without path", "{type: file}", true, false, "file proxy-provider requires 'path'", {}},
      {"file without directory", "{type: file, path: /etc/a.yaml}", false, false,
       "proxy-provider 'p': 'path' cannot be used without a provider cache directory", {}},
      {"file escaping", "{type: file, path: ../a.yaml}", true, false,
       "proxy-provider 'p': path '../a.yaml' escapes the provider directory 'HOME'", {}},
      {"file", "{type: file, path: sub/../a.yaml}", true, false, "File HOME/a.yaml" + kPlain, {}},
      {"http without url", "{type: http}", true, false, "http proxy-provider requires 'url'", {}},
      {"http default cache", "{type: http, url: 'https://h/x'}", true, false,
       "HTTP https://h/x cache=HOME/provider_p.yaml" + kPlain, {}},
      {"http own cache", "{type: http, url: 'https://h/x', path: c/p.yaml}", true, false,
       "HTTP https://h/x cache=HOME/c/p.yaml" + kPlain, {}},
      {"http cache escaping", "{type: http, url: 'https://h/x', path: /tmp/p.yaml}", true, false,
       "proxy-provider 'p': path '/tmp/p.yaml' escapes the provider directory 'HOME'", {}},
      {"http path without directory", "{type: http, url: 'https://h/x', path: p.yaml}", false, false,
       "HTTP https://h/x cache=-" + kPlain,
       {kWarn +
        "ignoring 'path' (no provider cache directory in this context); fetching to memory without an on-disk "
        "cache provider=p"}},
      {"http in memory", "{type: http, url: 'https://h/x'}", false, false, "HTTP https://h/x cache=-" + kPlain, {}},
      {"lenient bad url kept as written", "{type: http, url: '//u:pw@h/x?token=1'}", false, false,
       "HTTP //u:pw@h/x?token=1 cache=-" + kPlain, {}},
      // The URL may carry credentials: the error shows neither userinfo nor query.
      {"strict bad url", "{type: http, url: '//u:pw@h/x?token=1'}", false, true,
       "proxy-provider 'p': invalid url '//h/x' (strict mode)", {}},
      {"strict good url", "{type: http, url: 'https://h/x'}", false, true, "HTTP https://h/x cache=-" + kPlain, {}},
      {"bad filter", "{type: http, url: 'https://h/x', filter: '(a'}", false, false,
       "filter regex error: missing ): (a", {}},
      {"bad exclude-filter", "{type: http, url: 'https://h/x', exclude-filter: '(?=a)'}", false, false,
       "exclude-filter regex error: invalid perl operator: (?=; look-around assertions are not supported "
       "\xE2\x80\x94 split the pattern into `filter` + `exclude-filter` instead",
       {}},
      {"exclude-type", "{type: http, url: 'https://h/x', exclude-type: 'Vmess| SS |'}", false, false,
       "HTTP https://h/x cache=- types=[vmess,ss] proxy=- dialer=- override=-", {}},
      {"health check disabled", "{type: http, url: 'https://h/x', health-check: {enable: false, url: 'http://x'}}",
       false, false, "HTTP https://h/x cache=-" + kPlain, {}},
      {"health check defaults", "{type: http, url: 'https://h/x', health-check: {enable: true}}", false, false,
       "HTTP https://h/x cache=- types=[] hc=" + std::string(kDefaultUrl) + ",'',300,5000,false proxy=- dialer=- override=-",
       {kHcWarn}},
      {"health check capped", "{type: http, url: 'https://h/x', health-check: {enable: true, url: 'http://t/',"
       " interval: 5, timeout: 400000000000, expected-status: '204', lazy: true}}", false, false,
       "HTTP https://h/x cache=- types=[] hc=http://t/,'204',5,315360000000,true proxy=- dialer=- override=-",
       {kHcWarn}},
      {"proxy blank", "{type: http, url: 'https://h/x', proxy: '  '}", false, false,
       "proxy-provider 'p': malformed proxy \xE2\x80\x94 expected a proxy/group name", {}},
      {"proxy empty", "{type: http, url: 'https://h/x', proxy: ''}", false, false,
       "HTTP https://h/x cache=-" + kPlain, {}},
      {"proxy direct", "{type: http, url: 'https://h/x', proxy: ' direct '}", false, false,
       "HTTP https://h/x cache=-" + kPlain, {}},
      {"proxy named", "{type: http, url: 'https://h/x', proxy: ' via '}", false, false,
       "HTTP https://h/x cache=- types=[] proxy='via' dialer=- override=-", {}},
      {"proxy on a file provider", "{type: file, path: a.yaml, proxy: via}", true, false,
       "File HOME/a.yaml types=[] proxy='via' dialer=- override=-",
       {kWarn + "proxy-provider 'proxy' has no effect on a 'file' provider \xE2\x80\x94 there is no fetch to chain "
                "provider=p"}},
      {"dialer-proxy blank", "{type: http, url: 'https://h/x', dialer-proxy: ' '}", false, false,
       "proxy-provider 'p': malformed dialer-proxy \xE2\x80\x94 expected a proxy/group name", {}},
      {"dialer-proxy", "{type: http, url: 'https://h/x', dialer-proxy: ' front '}", false, false,
       "HTTP https://h/x cache=- types=[] proxy=- dialer='front' override=-", {}},
      {"override empty name", "{type: http, url: 'https://h/x', override: {dialer-proxy: ''}}", false, false,
       "HTTP https://h/x cache=- types=[] proxy=- dialer=- override=''", {}},
      {"override null", "{type: http, url: 'https://h/x', override: {dialer-proxy: ~}}", false, false,
       "HTTP https://h/x cache=-" + kPlain, {}},
      {"override name and udp", "{type: http, url: 'https://h/x', override: {dialer-proxy: ' f ', udp: true}}",
       false, false, "HTTP https://h/x cache=- types=[] proxy=- dialer=- override='f'",
       {kWarn + "proxy-provider override key 'udp' is not supported provider=p"}},
      {"override blank", "{type: http, url: 'https://h/x', override: {dialer-proxy: '  '}}", false, false,
       "proxy-provider 'p': malformed override.dialer-proxy \xE2\x80\x94 expected a proxy/group name", {}},
      {"override not a string", "{type: http, url: 'https://h/x', override: {dialer-proxy: [a]}}", false, false,
       "proxy-provider 'p': malformed override.dialer-proxy \xE2\x80\x94 expected a proxy/group name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawProxyProvider raw = entry(c.body);
    // Created before the build, because the warnings under test are logged while it runs.
    test::LogCapture log("warn");
    // The name "p" is fixed; it shows up in the warnings and in the default cache file name
    // provider_p.yaml. The default health-check URL is passed in so that the expected text does
    // not depend on the built-in one.
    auto built = build_proxy_provider("p", raw, c.with_dir ? std::optional(home) : std::nullopt, false, c.strict,
                                      nullptr, kDefaultUrl);
    // Error texts go through shown() as well, since the "escapes the provider directory" message
    // includes the temporary path.
    EXPECT_EQ(built ? describe(**built) : shown(built.error()), c.expected);
    EXPECT_EQ(warnings(log), c.warnings);
  }
}

TEST_F(ProxyProviderBuild, FreshRecordKeepsDefinitionAndFlags) {
  // The headers are written with B before A, and B has two values, to show how the mapping is
  // flattened below.
  const RawProxyProvider raw = entry(
      "{type: http, url: 'https://h/x', interval: 60, filter: 'HK', header: {B: ['2', '3'], A: '1'},"
      " allow-external-plugin: true}");
  auto cell = std::make_shared<common::DialerRegistryCell>();
  auto built = build_proxy_provider("p", raw, home, /*ipv6=*/true, /*strict=*/true, cell);
  ASSERT_TRUE(built) << built.error();
  const ProxyProvider& p = **built;
  // The raw entry is kept unchanged next to the settings derived from it.
  EXPECT_EQ(p.definition(), raw);
  EXPECT_EQ(p.name(), "p");
  EXPECT_TRUE(p.ipv6());
  EXPECT_TRUE(p.strict());
  EXPECT_TRUE(p.settings().allow_external_plugin);
  // Compares pointers: the record shares the caller's cell and holds no copy, so dialers published
  // there later are visible to it.
  EXPECT_EQ(p.settings().registry, cell);
  ASSERT_TRUE(p.settings().filter);
  EXPECT_FALSE(p.settings().exclude_filter);
  // One entry per value, ordered by header name, with the values of a repeated header in their
  // written order: A=1, B=2, B=3.
  EXPECT_EQ(p.settings().header, (std::vector<HttpHeader>{{"A", "1"}, {"B", "2"}, {"B", "3"}}));
  EXPECT_TRUE(p.nodes()->proxies.empty());
  // Zero stands for a provider that has not loaded anything yet; building alone does not read or
  // fetch its document.
  EXPECT_EQ(p.updated_at(), 0u);
  EXPECT_TRUE(p.dialer_proxy_names().empty());
  EXPECT_TRUE(p.member_views().empty());
  EXPECT_FALSE((*built)->content_gate().has_value());
  EXPECT_FALSE((*built)->download_proxy_unresolved().load());
}

// Groups see the node list itself, or a filtered copy the provider keeps a
// weak view of until the group lets it go.
TEST_F(ProxyProviderBuild, MemberViews) {
  auto built = build_proxy_provider("p", entry("{type: http, url: 'https://h/x'}"), std::nullopt, false, false,
                                    nullptr);
  ASSERT_TRUE(built);
  ProxyProvider& p = **built;
  const auto hk = proxy::test::member("HK-1", AdapterType::Shadowsocks);
  const auto us = proxy::test::member("US-1", AdapterType::Vmess);
  // Fills the list directly instead of installing a document. No lock is taken, as nothing else
  // uses the provider here.
  p.nodes()->proxies = {hk.proxy, us.proxy};

  // Without filters the caller gets the provider's own list, the same pointer, so there is no copy
  // to keep up to date and nothing is tracked.
  EXPECT_EQ(p.member_view(NameFilters{}), p.nodes());
  EXPECT_TRUE(p.member_views().empty());

  // The two null pointers leave the name patterns unset, so only the type rule applies. The type
  // is given in lower case and still has to match AdapterType::Vmess.
  NameFilters ss_only{nullptr, nullptr, {"vmess"}};
  auto view = p.member_view(ss_only);
  ASSERT_EQ(view->proxies.size(), 1u);
  // The filtered copy holds the same proxy object as the full list, not a duplicate of it.
  EXPECT_EQ(view->proxies[0], hk.proxy);
  ASSERT_EQ(p.member_views().size(), 1u);
  // The tracked weak pointer leads to the very list the group holds, which is what lets an install
  // refresh that list in place.
  EXPECT_EQ(p.member_views()[0].members.lock(), view);

  // `view` is the only owner, so the filtered list is destroyed here and the provider must stop
  // reporting it.
  view.reset();
  EXPECT_TRUE(p.member_views().empty());
  // Kept in a variable on purpose: a discarded result would expire at once and the count below
  // would be 0.
  auto again = p.member_view(ss_only);
  EXPECT_EQ(p.member_views().size(), 1u);
}

TEST(ResolveDownloadProxy, NamesAndErrors) {
  const auto via = proxy::test::member("via");
  auto cell = std::make_shared<common::DialerRegistryCell>();
  const std::string kBlank = "download proxy name is blank \xE2\x80\x94 expected a proxy/group name or DIRECT";
  // Folds three outcomes into one string: the error text, the name of the proxy found, or "direct"
  // for a null proxy, which is a success and means no proxy is used.
  auto run = [&](std::optional<std::string> name) -> std::string {
    // The cell is captured by reference and read on each call, so the same helper works before and
    // after the registry is stored.
    auto r = resolve_download_proxy(cell, name);
    if (!r) return r.error();
    return *r ? std::string((*r)->name()) : "direct";
  };
  // Before anything is published no name is known.
  EXPECT_EQ(run("via"), "download proxy 'via' is not a known proxy or group");
  // From here on "via" is known. The calls above and below differ only in this store.
  cell->store(std::make_shared<const common::OutboundRegistry>(common::OutboundRegistry{{"via", via.proxy}}));
  // Names are trimmed before the lookup, so " via " is found. DIRECT is recognised in any letter
  // case, but proxy names are not: "VIA" is unknown. An empty or absent name means direct, whereas
  // one made only of blanks is an error.
  const struct {
    std::optional<std::string> name;
    std::string expected;
  } cases[] = {
      {std::nullopt, "direct"}, {"", "direct"},        {" direct ", "direct"},
      {"DiReCt", "direct"},     {"  ", kBlank},        {" via ", "via"},
      {"VIA", "download proxy 'VIA' is not a known proxy or group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    EXPECT_EQ(run(c.name), c.expected);
  }
  // A null cell gives the same error as one that has nothing published, so callers without a
  // registry need no special case.
  EXPECT_EQ(resolve_download_proxy(nullptr, "via").error(), "download proxy 'via' is not a known proxy or group");
}

TEST(LookupFirstNodeByName, OnlyTheFirstNodeCounts) {
  const auto a = proxy::test::member("a");
  // Only "a" is registered, so a null result below means the lookup did not move on to a later
  // node.
  const common::OutboundRegistry registry{{"a", a.proxy}};
  // A missing `proxies` key yields an empty list. value_or returns a vector of its own, so the
  // nodes stay valid after the parsed config is gone.
  auto nodes = [](std::string_view yaml) { return parse_ok(yaml).proxies.value_or(std::vector<config::yaml::Value>{}); };
  EXPECT_EQ(lookup_first_node_by_name({}, registry), nullptr);
  EXPECT_EQ(lookup_first_node_by_name(nodes("proxies: [{name: a}]"), registry), a.proxy);
  // The first node is named b, which is not registered. The lookup gives null although the second
  // node would match.
  EXPECT_EQ(lookup_first_node_by_name(nodes("proxies: [{name: b}, {name: a}]"), registry), nullptr);
  // A first node whose name is a number, or which has no name as in the next check, is not skipped
  // in favour of the one after it.
  EXPECT_EQ(lookup_first_node_by_name(nodes("proxies: [{name: 5}, {name: a}]"), registry), nullptr);
  EXPECT_EQ(lookup_first_node_by_name(nodes("proxies: [{type: http}, {name: a}]"), registry), nullptr);
}

}  // namespace
}  // namespace vesk::config
