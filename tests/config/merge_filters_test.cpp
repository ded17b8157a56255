/*
 * Tests the small yes-or-no functions that decide which proxies, groups and rule lines survive
 * when a subscription is merged or removed. They return true for an entry that stays, so the tests
 * pass the negated answer to std::erase_if and look at what is left. The two retain functions also
 * log a warning when a remote entry replaces a hand-written one. The counted-line functions use up
 * a multiset as they go, so there the order of the calls affects the result.
 */
#include "config/merge_filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/raw_config_fixture.hpp"
#include "config/raw_config_reader.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {


// Entries without a string name are shown as a placeholder and not skipped, so the expected lists
// prove that both of the fixture's nameless entries survive.
std::vector<std::string> proxy_names(const std::vector<yaml::Value>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(node_name(p).value_or("<unnamed>"));
  return out;
}

// A configuration holding a hand-written proxy "hand", subscription "s"'s
// earlier "old" and "kept", other subscription "t"'s "theirs", an entry whose
// name is not a string and one without a name.
constexpr std::string_view kFixture = R"(
proxies:
  - {name: hand, type: ss}
  - {name: old, type: ss}
  - {name: kept, type: ss}
  - {name: theirs, type: ss}
  - {name: 5, type: ss}
  - {type: ss}
proxy-groups:
  - {name: hand-group, type: select}
  - {name: own-group, type: select}
subscriptions:
  - {name: s, url: u, applied-proxies: [old, kept], applied-groups: [own-group]}
  - {name: t, url: u, applied-proxies: [theirs]}
)";

// A proxy goes if its name is incoming or if this subscription applied it earlier. A warning is
// due only for an incoming name that no subscription had applied, which marks it as hand-written.
// In the second scenario hand goes with a warning and kept goes silently; in the third, theirs
// goes silently because subscription t had applied it.
TEST(MergeFiltersTest, RetainLocalProxiesAndGroups) {
  struct Scenario {
    const char* what;
    NameSet incoming;
    std::vector<std::string> kept;
    std::vector<std::string> warned;  // names the warning is logged for
  };
  const Scenario scenarios[] = {
      {"nothing incoming: own earlier entries go", {}, {"hand", "theirs", "<unnamed>", "<unnamed>"}, {}},
      {"remote replaces a hand-written proxy", {"hand", "kept"}, {"theirs", "<unnamed>", "<unnamed>"}, {"hand"}},
      {"remote takes another subscription's name", {"theirs"}, {"hand", "<unnamed>", "<unnamed>"}, {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    RawConfig c = parse_ok(kFixture);
    NameSet applied;
    // Joins the names of all subscriptions, here old, kept and theirs, whereas previous below
    // holds only those of s.
    for (const auto& sub : *c.subscriptions) applied.insert(sub.applied_proxies.begin(), sub.applied_proxies.end());
    const auto& own = c.subscriptions->at(0).applied_proxies;
    NameSet previous(own.begin(), own.end());
    MergeNames names{s.incoming, applied, "s", previous};
    test::LogCapture log("warn");
    std::erase_if(*c.proxies, [&](const yaml::Value& p) { return !retain_local_proxy(names, p); });
    EXPECT_EQ(proxy_names(*c.proxies), s.kept);
    // Counting the lines catches surplus warnings, which the contains checks further down would
    // not notice.
    std::size_t warnings = 0;
    for (const std::string& line : log.lines())
      if (line.find("replaces a local proxy of the same name") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, s.warned.size());
    for (const std::string& n : s.warned)
      EXPECT_TRUE(log.contains("subscription 's': remote node '" + n +
                               "' replaces a local proxy of the same name \xE2\x80\x94 the local definition is not "
                               "restored when the remote drops it"));
  }

  RawConfig c = parse_ok(kFixture);
  // Groups follow the same rule: hand-group is incoming and not in applied, so it goes with a
  // warning, and own-group goes because it was applied before. Nothing is left.
  NameSet incoming{"hand-group"}, applied{"own-group"}, previous{"own-group"};
  MergeNames names{incoming, applied, "s", previous};
  test::LogCapture log("warn");
  std::erase_if(*c.proxy_groups, [&](const RawProxyGroup& g) { return !retain_local_group(names, g); });
  EXPECT_TRUE(c.proxy_groups->empty());
  EXPECT_TRUE(log.contains("subscription 's': remote group 'hand-group' replaces a local proxy-group of the same name"));
}

TEST(MergeFiltersTest, RemovalFilters) {
  RawConfig c = parse_ok(kFixture);
  // One set serves both filters, so it mixes proxy names and a group name.
  NameSet own{"old", "kept", "own-group"};
  std::erase_if(*c.proxies, [&](const yaml::Value& p) { return !keep_proxy_not_named(own, p); });
  EXPECT_EQ(proxy_names(*c.proxies), (std::vector<std::string>{"hand", "theirs", "<unnamed>", "<unnamed>"}));
  std::erase_if(*c.proxy_groups, [&](const RawProxyGroup& g) { return !keep_group_not_named(own, g); });
  ASSERT_EQ(c.proxy_groups->size(), 1u);
  EXPECT_EQ(c.proxy_groups->at(0).name, "hand-group");

  // The same kind of filter trims the record of another subscription: once theirs is claimed
  // elsewhere, t no longer lists it.
  auto& theirs = c.subscriptions->at(1).applied_proxies;
  NameSet now_claimed{"theirs"};
  std::erase_if(theirs, [&](const std::string& n) { return !keep_name_not_in(now_claimed, n); });
  EXPECT_TRUE(theirs.empty());
}

TEST(MergeFiltersTest, CountedRuleLines) {
  // Three copies in "rules", one applied: two stay.
  std::vector<std::string> rules{"MATCH,DIRECT", "DOMAIN,a,X", "MATCH,DIRECT", "MATCH,DIRECT"};
  std::vector<std::string> applied_before{"MATCH,DIRECT", "GONE,1"};
  CountedLines m = count_lines(applied_before);
  // Despite its name, drop_counted returns true for a line that stays. The count of MATCH,DIRECT
  // is one, so the first copy uses it up and the two later ones remain. The lambda holds the
  // counts by reference, so they carry over from call to call. GONE,1 matches nothing and its
  // count is left over.
  std::erase_if(rules, [&](const std::string& r) { return !drop_counted(m, r); });
  EXPECT_EQ(rules, (std::vector<std::string>{"DOMAIN,a,X", "MATCH,DIRECT", "MATCH,DIRECT"}));

  // The multiset is shared across subscriptions: the rules hold a line once,
  // so only the first applied list that names it keeps it.
  std::vector<std::string> current{"A", "B", "B"};
  std::vector<std::string> first{"A", "A", "B"};
  std::vector<std::string> second{"B", "B", "A"};
  // The counts start as A once and B twice. The first list keeps A, loses its second A and keeps
  // B, which leaves one B; the second list keeps one B and loses the rest.
  CountedLines left = count_lines(current);
  for (auto* list : {&first, &second})
    std::erase_if(*list, [&](const std::string& r) { return !keep_counted(left, r); });
  EXPECT_EQ(first, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(second, (std::vector<std::string>{"B"}));
}

}  // namespace
}  // namespace vesk::config
