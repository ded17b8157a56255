// Group entries: member and provider resolution in both forms, the name
// filters, the per-type builds with their defaults and store seeding, and
// the texts of every refusal.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/outbound/name_filter.hpp"
#include "config/outbound/proxy_group_parse.hpp"
#include "proxy/group/load_balance_group.hpp"
#include "proxy/group/relay_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "proxy/group_fakes.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

using common::AdapterType;
using common::OutboundProxyPtr;
using Names = std::vector<std::string>;

constexpr std::string_view kProxyGroupParseTestUrl = "http://probe.test/generate_204";

// FakeProvider: a node list; records the filters of each view asked for.
class FakeProvider final : public ProxyProviderView {
 public:
  // The handles come from nodes_ because the parameter has already been moved from when the body
  // runs. own_ exists by then as well, since its default initializer runs before the constructor
  // body.
  explicit FakeProvider(std::vector<proxy::test::Member> nodes) : nodes_(std::move(nodes)) {
    own_->proxies = proxy::test::handles(nodes_);
  }
  // Without filters the callers share own_ itself. With filters each call builds a new list that
  // holds the passing nodes in their original order. The count goes up in both cases.
  proxy::ProviderMembersPtr member_view(const NameFilters& filters) override {
    ++views;
    if (filters.is_empty()) return own_;
    auto view = std::make_shared<proxy::ProviderMembers>();
    for (const auto& n : own_->proxies)
      if (filters.passes(*n)) view->proxies.push_back(n);
    return view;
  }
  // Lets a test show that a provider was asked once although `use` repeats it, or not at all, as
  // under a relay.
  int views = 0;

 private:
  std::vector<proxy::test::Member> nodes_;
  proxy::ProviderMembersPtr own_ = std::make_shared<proxy::ProviderMembers>();
};

// Holds the static outbounds a, b and DIRECT and the providers p1 and p2, with no store until
// use_store is called. gtest builds a new fixture for each test, so measured delays and view
// counts do not leak from one test into the next.
class GroupParse : public ::testing::Test {
 protected:
  GroupParse() {
    // b is inserted before a, so keep_ runs b, a, DIRECT, while all_ is sorted to a, b afterwards.
    // The url-test checks depend on keep_[0] being b and keep_[1] being a.
    for (auto [name, type] : {std::pair{"b", AdapterType::Socks5}, {"a", AdapterType::Http}}) {
      auto m = proxy::test::member(name, type);
      registry_.emplace(name, m.proxy);
      all_.push_back({name, m.proxy});
      keep_.push_back(m);
    }
    std::sort(all_.begin(), all_.end(), [](auto& x, auto& y) { return x.name < y.name; });
    // DIRECT goes into the registry but not into all_: a group may name it in its list, yet
    // include-all-proxies does not bring it in.
    auto sw = proxy::test::member("DIRECT", AdapterType::Direct);
    registry_.emplace("DIRECT", sw.proxy);
    keep_.push_back(sw);
    // Among the provider nodes each type occurs once, so excluding a type takes out one known
    // node, such as HK-1 for Shadowsocks or US-1 for Vmess.
    p1_ = std::make_shared<FakeProvider>(std::vector{proxy::test::member("HK-1", AdapterType::Shadowsocks),
                                                     proxy::test::member("US-1", AdapterType::Vmess),
                                                     proxy::test::member("HK-2", AdapterType::Trojan)});
    p2_ = std::make_shared<FakeProvider>(std::vector{proxy::test::member("JP-1", AdapterType::Socks5)});
    providers_ = {{"p1", p1_}, {"p2", p2_}};
  }

  // The store is passed as it stands at the time of the call, so use_store has to come before
  // parse to have an effect.
  std::expected<OutboundProxyPtr, std::string> parse(const RawProxyGroup& g,
                                                     MemberResolution how = MemberResolution::Strict) {
    return parse_proxy_group(g, {registry_, all_, providers_, store_, kProxyGroupParseTestUrl}, how);
  }
  // A refusal becomes a one-element list with its text, so a failed comparison prints the reason
  // instead of stopping at a bad access.
  Names members(const RawProxyGroup& g) {
    auto r = parse(g);
    if (!r) return {"error: " + r.error()};
    return (*r)->as_group()->member_names().value_or(Names{});
  }
  // The map goes from group name to stored choice. No test in this suite runs io_, so work posted
  // to the executor handed over here would stay queued.
  void use_store(proxy::Selections stored) {
    store_ = proxy::GroupStore{std::make_shared<proxy::SelectorStore>("/nonexistent/selector-cache.json",
                                                                      std::move(stored)),
                               io_.get_executor()};
  }

  boost::asio::io_context io_;
  std::vector<proxy::test::Member> keep_;
  common::OutboundRegistry registry_;
  std::vector<NamedProxy> all_;
  std::shared_ptr<FakeProvider> p1_, p2_;
  ProxyProviderMap providers_;
  std::optional<proxy::GroupStore> store_;
};

// An empty list leaves proxies unset, which is how a config without that key looks. The fixed name
// g is what the error texts quote and what the store is searched for, unless a test renames the
// entry.
RawProxyGroup group(std::string type, Names proxies = {}) {
  RawProxyGroup g;
  g.name = "g";
  g.type = std::move(type);
  if (!proxies.empty()) g.proxies = std::move(proxies);
  return g;
}

TEST_F(GroupParse, StaticMembersComeBeforeProvidersInTheirOrder) {
  auto g = group("select", {"b", "DIRECT", "b"});
  g.include_all_proxies = true;
  g.use = Names{"p2", "p1", "p2"};
  // All proxies in name order, then the list as written (repeats kept), then
  // each provider once in `use` order.
  EXPECT_EQ(members(g), (Names{"a", "b", "b", "DIRECT", "b", "JP-1", "HK-1", "US-1", "HK-2"}));
  // p2 stands twice in `use` but was asked for one view, so repeats are dropped before the
  // provider is queried and not from the finished list.
  EXPECT_EQ(p2_->views, 1);

  // include-all (or include-all-providers) takes every provider by name and
  // leaves `use` unread, unknown names included.
  for (auto flag : {&RawProxyGroup::include_all, &RawProxyGroup::include_all_providers}) {
    // The result holds no a or b: these two flags add providers and leave the static outbounds
    // out. The unknown name nope passes even in the strict form because the list is not looked at.
    auto all = group("select");
    all.*flag = true;
    all.use = Names{"p2", "nope"};
    EXPECT_EQ(members(all), (Names{"HK-1", "US-1", "HK-2", "JP-1"}));
  }
}

TEST_F(GroupParse, FiltersApplyToProviderNodesOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> filter, exclude_filter;
    std::optional<Names> exclude_type;
    Names members;
  };
  // b leads every expected list although it matches neither ^HK nor -2, which shows that static
  // members skip the filters. In the bars row the entry is split, trimmed and compared without
  // regard to case, so HK-1 and US-1 go and HK-2 and JP-1 stay.
  const Case cases[] = {
      {"anchored filter", "^HK", {}, {}, {"b", "HK-1", "HK-2"}},
      {"search anywhere", "-2", {}, {}, {"b", "HK-2"}},
      {"empty filter matches all", "", {}, {}, {"b", "HK-1", "US-1", "HK-2", "JP-1"}},
      {"exclude filter", {}, "US|JP", {}, {"b", "HK-1", "HK-2"}},
      {"type bars", {}, {}, Names{" Shadowsocks | VMESS "}, {"b", "HK-2", "JP-1"}},
      {"blank type excludes nothing", {}, {}, Names{"  ", "|"}, {"b", "HK-1", "US-1", "HK-2", "JP-1"}},
      {"ss names shadowsocks", {}, {}, Names{"ss"}, {"b", "US-1", "HK-2", "JP-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = group("select", {"b"});
    g.include_all = true;
    g.filter = c.filter;
    g.exclude_filter = c.exclude_filter;
    g.exclude_type = c.exclude_type;
    EXPECT_EQ(members(g), c.members);
  }
}

TEST(NameFilter, CompilesOrExplains) {
  // An absent pattern is a success that holds a null pointer, while an empty one yields a real
  // regex that matches any name. Callers must therefore check the pointer as well as the result.
  EXPECT_EQ(compile_name_filter("filter", std::nullopt).value(), nullptr);
  auto any = compile_name_filter("filter", "");
  ASSERT_TRUE(any && *any);
  EXPECT_TRUE(rules::regex_search(**any, "whatever"));

  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"(?!HK)", "exclude-filter regex error: invalid perl operator: (?!; look-around assertions are not supported "
                 "— split the pattern into `filter` + `exclude-filter` instead"},
      {"a(?<=b)", "exclude-filter regex error: invalid perl operator: (?<; look-around assertions are not supported "
                  "— split the pattern into `filter` + `exclude-filter` instead"},
      {"(HK", "exclude-filter regex error: missing ): (HK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The first argument supplies the key that opens the error text. Group parsing puts the
    // group's name in front of it, as the look-ahead row among the refusals shows.
    auto r = compile_name_filter("exclude-filter", std::string(c.pattern));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A pattern past the memory budget is refused, not compiled.
  auto huge = compile_name_filter("filter", std::string("((((((a{100}){100}){100}){100}))))"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("filter regex error: ")) << huge.error();
}

TEST(NameFilter, SplitsExcludeType) {
  EXPECT_EQ(split_exclude_type(std::nullopt), Names{});
  // Entries are split at the bars, trimmed and lower-cased, and blank pieces vanish: \" trojan
  // ||\" leaves just trojan. ss comes out unchanged, so its match with Shadowsocks nodes is made
  // after this step.
  EXPECT_EQ(split_exclude_type(Names{"Vmess|SS", " trojan ||", "", "Http"}), (Names{"vmess", "ss", "trojan", "http"}));
}

TEST_F(GroupParse, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    RawProxyGroup entry;
    MemberResolution how;
    std::string error;
  };
  // Takes the entry by value and returns the changed copy, which allows a row to set extra fields
  // inside the table's initializer.
  auto with = [](RawProxyGroup g, auto&& set) {
    set(g);
    return g;
  };
  using enum MemberResolution;
  // Rows about order carry two faults, and the expected text tells which check runs first: static
  // members, then the filters, then providers, then whether anything is left, then the type. For
  // example, zz together with the broken filter \"(\" reports zz. The type must also match in
  // case, since Select is refused.
  const Case cases[] = {
      {"unknown member, strict", group("select", {"a", "zz"}), Strict, "group 'g' references unknown proxy 'zz'"},
      {"unknown member, lenient, nothing left", group("select", {"zz"}), Lenient,
       "group 'g' has no valid proxies or providers"},
      {"member checked before filter", with(group("select", {"zz"}), [](auto& g) { g.filter = "("; }), Strict,
       "group 'g' references unknown proxy 'zz'"},
      {"filter checked before providers",
       with(group("select", {"a"}), [](auto& g) { g.filter = "(?=x)", g.use = Names{"nope"}; }), Strict,
       "group 'g': filter regex error: invalid perl operator: (?=; look-around assertions are not supported — "
       "split the pattern into `filter` + `exclude-filter` instead"},
      {"unknown provider, strict", with(group("select", {"a"}), [](auto& g) { g.use = Names{"p1", "nope"}; }),
       Strict, "group 'g' references unknown provider 'nope'"},
      {"type checked last", with(group("bogus", {"zz"}), [](auto&) {}), Lenient,
       "group 'g' has no valid proxies or providers"},
      {"unknown type", group("Select", {"a"}), Strict, "unsupported group type: Select"},
      {"strategy", with(group("load-balance", {"a"}), [](auto& g) { g.strategy = "random"; }), Strict,
       "load-balance: unknown strategy 'random'; valid values: 'round-robin' (default), 'consistent-hashing'. "
       "(lumbra rejects an unknown strategy too)"},
      {"relay of one", group("relay", {"a"}), Strict,
       "relay group 'g': requires at least 2 proxies, got 1; use `type: selector` or `type: direct` for a single "
       "proxy. (Class A per ADR-0002: lumbra silently acts as a pass-through; vesk rejects)"},
      {"relay of providers only", with(group("relay"), [](auto& g) { g.use = Names{"p1"}; }), Strict,
       "relay group 'g': proxies list is empty; relay requires at least 2 proxies. Provider fields "
       "('use'/'include-all*') do not supply relay members — relay chains come from 'proxies'/'include-all-proxies' "
       "only. (Class A per ADR-0002: lumbra panics here; vesk rejects)"},
      // A relay's unknown provider is skipped even in the strict form.
      {"relay, unknown provider", with(group("relay", {"a"}), [](auto& g) { g.use = Names{"nope"}; }), Strict,
       "relay group 'g': requires at least 2 proxies, got 1; use `type: selector` or `type: direct` for a single "
       "proxy. (Class A per ADR-0002: lumbra silently acts as a pass-through; vesk rejects)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.entry, c.how);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(GroupParse, LenientFormSkipsWithWarnings) {
  test::LogCapture logs;
  auto g = group("fallback", {"zz", "a"});
  g.use = Names{"nope", "p2"};
  // The members that do exist keep their usual order, static before provider. value() throws if
  // the entry is refused, which fails the test as well.
  EXPECT_EQ(parse(g, MemberResolution::Lenient).value()->as_group()->member_names(), (Names{"a", "JP-1"}));
  EXPECT_TRUE(logs.contains("Proxy 'zz' not found for group 'g', skipping"));
  EXPECT_TRUE(logs.contains("proxy-provider 'nope' not found for group 'g', skipping"));
}

TEST_F(GroupParse, TypesTakeTheirDefaults) {
  // Without a url of its own the group takes the default handed in by the fixture, and its
  // expected status is empty. The load-balance entry below sets both and must get its own values
  // back.
  auto fallback = parse(group("fallback", {"a"})).value();
  EXPECT_EQ(fallback->adapter_type(), AdapterType::Fallback);
  EXPECT_EQ(fallback->as_group()->test_url(), kProxyGroupParseTestUrl);
  EXPECT_EQ(fallback->as_group()->expected_status(), "");

  auto lb = group("load-balance", {"a", "b"});
  lb.url = "http://other.test/";
  lb.expected_status = "204";
  auto built = parse(lb).value();
  EXPECT_EQ(built->as_group()->test_url(), "http://other.test/");
  EXPECT_EQ(built->as_group()->expected_status(), "204");

  // Round-robin moves on at each pick; consistent hashing keeps the site on
  // one member. An empty strategy is consistent hashing.
  common::Metadata m;
  m.host = "example.test";
  // The first element spells out the pair type so that the bare braces after it can convert to it.
  // Absent and empty strategies are separate rows because they select different algorithms.
  for (auto [strategy, same] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                {"round-robin", false}, {"consistent-hashing", true}, {"", true}}) {
    lb.strategy = strategy;
    // A new group is built for each strategy, so no rotation state carries over. The cast is
    // unchecked and relies on the type string being load-balance.
    auto g = std::static_pointer_cast<proxy::LoadBalanceGroup>(parse(lb).value());
    // Both picks use the same metadata, and with two members a rotation must give different ones.
    // The operands may be evaluated in either order, which does not matter for equality.
    const bool stays = g->pick(m, false, true) == g->pick(m, false, true);
    EXPECT_EQ(stays, same) << strategy.value_or("(absent)");
  }

  // Once a is the cached pick, tolerance 150 (when absent) keeps it against
  // a member 100 ms faster; 0 does not.
  for (auto [tolerance, fastest] : {std::pair<std::optional<std::uint16_t>, std::string_view>{std::nullopt, "a"},
                                    {0, "b"}}) {
    auto ut = group("url-test", {"a", "b"});
    ut.tolerance = tolerance;
    auto g = std::static_pointer_cast<proxy::UrlTestGroup>(parse(ut).value());
    // The members outlive the round, so this also clears the 100 left on b by the previous one. A
    // delay of 0 does not win as the fastest: a is picked at 200.
    keep_[0].measured(0);    // b
    keep_[1].measured(200);  // a
    // This call has a use beyond the check: it makes a the cached pick, without which the
    // tolerance would have nothing to hold on to.
    EXPECT_EQ(g->fastest()->name(), "a");
    keep_[0].measured(100);
    // With b at 100 and a at 200 the gap is 100 ms. That lies within the default of 150, so a
    // stays; with tolerance 0 it is enough to switch to b.
    EXPECT_EQ(g->fastest()->name(), fastest);
  }
}

TEST_F(GroupParse, StoreSeedsSelections) {
  // g has an empty choice and h a real one, so the two entries cover a stored value that names no
  // member and one that does.
  use_store({{"g", ""}, {"h", "b"}});
  // An empty stored choice becomes the select group's selection as it is
  // (so the first member answers) but forces no url-test member.
  auto sel = std::static_pointer_cast<proxy::SelectorGroup>(parse(group("select", {"a", "b"})).value());
  EXPECT_EQ(sel->selection(), "");
  EXPECT_EQ(sel->now(), "a");
  auto ut = parse(group("url-test", {"a", "b"})).value();
  // fixed() is the forced member. The empty string must turn into nullopt here, or the group would
  // be pinned to a member that does not exist.
  EXPECT_EQ(ut->as_group()->as_selectable()->fixed(), std::nullopt);
  auto h = group("fallback", {"a", "b"});
  // The stored choice is found by group name, so the entry has to be called h to pick up b.
  h.name = "h";
  EXPECT_EQ(parse(h).value()->as_group()->as_selectable()->fixed(), "b");
}

TEST_F(GroupParse, IgnoredKeysWarn) {
  {
    // Each block has its own capture, so the exact comparison of events sees the messages of one
    // parse. The entry is still accepted: an unused key warns and does not refuse the group.
    test::LogCapture logs;
    auto g = group("select", {"a"});
    g.url = "http://x.test/";
    g.interval = 60;
    ASSERT_TRUE(parse(g));
    EXPECT_EQ(logs.events(),
              (Names{"WARN vesk_config::proxy_group: select: 'url' is not used by select groups and will be ignored. "
                     "(Class B per ADR-0002: lumbra health-checks the static members of every group type; vesk does "
                     "not) group=g",
                     "WARN vesk_config::proxy_group: select: 'interval' is not used by select groups and will be "
                     "ignored. (Class B per ADR-0002: lumbra health-checks the static members of every group type; "
                     "vesk does not) group=g"}));
  }
  {
    test::LogCapture logs;
    auto g = group("fallback", {"a"});
    // A fallback group gets no warning for a tolerance, unlike the relay below, which reports the
    // same key.
    g.tolerance = 10;
    ASSERT_TRUE(parse(g));
    EXPECT_TRUE(logs.events().empty());
  }
  {
    // A relay warns about its tolerance and provider keys, then chains its
    // static members only.
    test::LogCapture logs;
    auto g = group("relay", {"a", "b"});
    g.tolerance = 10;
    g.use = Names{"p1"};
    // Two static members are needed for the relay to be accepted at all; p1 would not count
    // towards that minimum.
    auto relay = std::static_pointer_cast<proxy::RelayGroup>(parse(g).value());
    EXPECT_EQ(relay->member_names(), (Names{"a", "b"}));
    // The provider is not even asked for a view, so its nodes cannot reach the chain by another
    // way.
    EXPECT_EQ(p1_->views, 0);
    // Comparing the whole list fixes the order too: the tolerance warning comes before the one
    // about `use`.
    EXPECT_EQ(logs.events(),
              (Names{"WARN vesk_config::proxy_group: relay: 'tolerance' is not used by relay groups and will be "
                     "ignored. (Class B per ADR-0002: `tolerance` is a url-test-only field in lumbra) group=g",
                     "WARN vesk_config::proxy_group: relay: 'use' is not used by relay groups and will be ignored; "
                     "relay members come from 'proxies'/'include-all-proxies' only. (Class B per ADR-0002: lumbra "
                     "accepts provider members for this type) group=g"}));
  }
}

}  // namespace
}  // namespace vesk::config
