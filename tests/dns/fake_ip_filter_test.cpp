/*
 * Builds fake-IP filters from lists of patterns and checks which names they match and which
 * warnings the building logs. The first test puts all pattern forms into one filter, so a name
 * counts as matched if any pattern covers it. The second looks at entries that yield no pattern
 * and at the whitelist that is left empty by them.
 */
#include "dns/fake_ip_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

TEST(FakeIpFilter, PatternFormsMatchTheirNames) {
  // "+." covers the name and everything below it, "*." exactly one label more, and a leading dot
  // any depth but not the name itself. A bare single label such as home also covers names below
  // it, while a.example.net matches only itself. Case, surrounding blanks and a trailing dot do
  // not matter.
  const std::vector<std::string> patterns = {"+.lan", "home", "*.corp.example", " .internal ",
                                             "a.example.net", "+.Shop.Example"};
  const FakeIpFilter f = build_fake_ip_filter(patterns, /*whitelist=*/false);
  EXPECT_FALSE(f.empty);
  EXPECT_FALSE(f.whitelist);
  struct Case {
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {"lan", true},           {"x.y.lan", true},          {"LAN.", true},
      {"home", true},          {"a.b.home", true},         {"homes", false},
      {"b.corp.example", true}, {"corp.example", false},   {"c.b.corp.example", false},
      {"x.internal", true},    {"a.b.internal", true},     {"internal", false},
      {"a.example.net", true}, {"b.a.example.net", false}, {"example.net", false},
      {"shop.example", true},  {"www.shop.example", true}, {"example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.matches(c.name), c.matches);
  }
}

TEST(FakeIpFilter, UnusableEntriesAreWarnedAndSkipped) {
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    bool whitelist;
    bool empty;
    std::vector<std::string> warnings;
  };
  const std::string kWhitelistEmpty =
      "fakeip: fake-ip-filter-mode=whitelist with empty filter bypasses ALL hosts; treating as 'skip "
      "nothing' instead";
  const Case cases[] = {
      {"no entries", {}, false, true, {}},
      {"blank entries are skipped silently", {"", "  \t"}, false, true, {}},
      {"whitelist of unparsable entries",
       {"+.", "*.", ".", " "},
       true,
       true,
       {"fakeip: skipper ignoring unparsable pattern '+.'", "fakeip: skipper ignoring unparsable pattern '*.'",
        "fakeip: skipper ignoring unparsable pattern '.'", kWhitelistEmpty}},
      {"the entry is shown as configured", {" *. "}, false, true,
       {"fakeip: skipper ignoring unparsable pattern ' *. '"}},
      {"one good entry is enough", {"+.", "ok.example"}, true, false,
       {"fakeip: skipper ignoring unparsable pattern '+.'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture must exist before the filter is built, since the warnings are logged during
    // building.
    test::LogCapture logs("warn");
    const FakeIpFilter f = build_fake_ip_filter(c.patterns, c.whitelist);
    EXPECT_EQ(f.empty, c.empty);
    EXPECT_EQ(f.whitelist, c.whitelist);
    const std::vector<std::string> lines = logs.lines();
    // Comparing the counts first catches surplus warnings and keeps the indexing below in range.
    ASSERT_EQ(lines.size(), c.warnings.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.warnings[i]), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace vesk::dns
