/*
 * Checks how the hosts map of a config turns into a domain table of addresses and aliases. The
 * main table test parses each YAML text, builds the table and compares either the error text or
 * the answers and warnings. The helper answer flattens a lookup result into a string, so that a
 * miss, an alias and an address list compare in the same way.
 */
#include "config/hosts_build.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_config_fixture.hpp"
#include "support/log_capture.hpp"

namespace vesk::config {
namespace {

// What the table answers for a name: "10.0.0.1,::1", "alias b.com" or "-".
std::string answer(const dns::HostsTable& t, std::string_view name) {
  const dns::HostsEntry* e = trie::domain_trie_search(t, name);
  if (e == nullptr) return "-";
  // An entry holds either an alias or addresses, so the address list is read only after the alias
  // has been ruled out.
  if (e->alias()) return "alias " + *e->alias();
  std::string out;
  for (const auto& a : *e->addresses()) out += (out.empty() ? "" : ",") + a.to_string();
  return out;
}

struct Lookup {
  std::string name;
  std::string answer;
};

TEST(BuildHosts, Table) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<Lookup> lookups;
    // The default initialisers let a row stop after its lookups, which then means no error, no
    // warning and lenient mode.
    std::string error = {};  // empty: builds
    std::string warning = {};
    // Strict mode turns the two warnings, for an empty list and for a prefix without a rest, into
    // errors.
    bool strict = false;
  };
  // A single value is trimmed, list items are not, and a list may hold an alias only as its sole
  // item. A star key covers the base name and names below it, a leading dot just the names below.
  // Aliases are lowercased and lose trailing dots, so B.COM.. gives b.com. A lookup returns the
  // alias itself without following the chain, yet the build rejects cycles. Messages can show the
  // star rewritten as a plus. The c after \xBC is written as \x63 because a plain c would extend
  // the escape.
  const Case cases[] = {
      {"exact name only", "hosts: {router.lan: 10.0.0.1}",
       {{"router.lan", "10.0.0.1"}, {"ROUTER.LAN.", "10.0.0.1"}, {"x.router.lan", "-"}}},
      {"one value trimmed", "hosts: {a.com: '  10.0.0.2 '}", {{"a.com", "10.0.0.2"}}},
      {"list untrimmed", "hosts: {a.com: [10.0.0.1, ' 10.0.0.2']}", {}, 
       "hosts: invalid IP ' 10.0.0.2' for host 'a.com': invalid IP address syntax (lists may contain only IP "
       "addresses)"},
      {"list of addresses in order", "hosts: {a.com: ['::1', 10.0.0.1]}", {{"a.com", "::1,10.0.0.1"}}},
      {"list of one alias", "hosts: {a.com: [b.com]}", {{"a.com", "alias b.com"}}},
      {"list of two aliases", "hosts: {a.com: [b.com, c.com]}", {},
       "hosts: invalid IP 'b.com' for host 'a.com': invalid IP address syntax (lists may contain only IP "
       "addresses)"},
      {"alias folded", "hosts: {a.com: B.COM..}", {{"a.com", "alias b.com"}}},
      {"international alias", "hosts: {a.com: b\xC3\xBC\x63her.example}", {{"a.com", "alias b\xC3\xBC\x63her.example"}}},
      {"alias without a dot", "hosts: {a.com: localhost}", {},
       "hosts: value 'localhost' for host 'a.com' is neither an IP address nor a valid domain alias"},
      {"wildcard alias", "hosts: {a.com: '*.b.com'}", {},
       "hosts: value '*.b.com' for host 'a.com' is neither an IP address nor a valid domain alias"},
      {"alias with an empty label", "hosts: {a.com: b..com}", {},
       "hosts: value 'b..com' for host 'a.com' is neither an IP address nor a valid domain alias"},
      {"alias with a space", "hosts: {a.com: 'b c.com'}", {},
       "hosts: value 'b c.com' for host 'a.com' is neither an IP address nor a valid domain alias"},
      {"alias label too long", "hosts: {a.com: 'b.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com'}", {},
       "hosts: value 'b.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com' for host 'a.com' is "
       "neither an IP address nor a valid domain alias"},
      {"star key answers base and below", "hosts: {'*.corp.example': 10.1.1.1}",
       {{"corp.example", "10.1.1.1"}, {"x.corp.example", "10.1.1.1"}, {"x.y.corp.example", "10.1.1.1"}}},
      {"dot key below only", "hosts: {'.corp.example': 10.1.1.1}",
       {{"corp.example", "-"}, {"x.corp.example", "10.1.1.1"}, {"x.y.corp.example", "10.1.1.1"}}},
      {"first entry keeps a name", "hosts: {a.com: 10.0.0.1, '+.a.com': 10.0.0.2}",
       {{"a.com", "10.0.0.1"}, {"x.a.com", "10.0.0.2"}}},
      {"chain to an address", "hosts: {a.com: b.com, b.com: 10.0.0.1}", {{"a.com", "alias b.com"}}},
      {"chain that ends nowhere", "hosts: {a.com: b.com}", {{"a.com", "alias b.com"}}},
      {"cycle of two", "hosts: {a.com: b.com, b.com: a.com}", {},
       "hosts: domain alias cycle detected starting at 'a.com'"},
      {"cycle through a wildcard", "hosts: {'*.com': a.com, a.com: b.com}", {},
       "hosts: domain alias cycle detected starting at '+.com'"},
      {"self alias", "hosts: {' A.com ': a.com}", {}, "hosts: domain alias cycle detected starting at 'A.com'"},
      {"prefix without rest", "hosts: {'*.': 10.0.0.1, a.com: 10.0.0.2}", {{"a.com", "10.0.0.2"}}, "",
       "hosts: failed to insert '*.' into trie"},
      {"prefix without rest strict", "hosts: {'*.': 10.0.0.1}", {},
       "hosts: '+.' is not a valid domain pattern (strict mode)", "", true},
      {"empty list", "hosts: {a.com: [], b.com: 10.0.0.1}", {{"a.com", "-"}, {"b.com", "10.0.0.1"}}, "",
       "hosts: entry 'a.com' has no values, skipping"},
      {"empty list strict", "hosts: {a.com: []}", {}, "hosts: entry 'a.com' has no values (strict mode)", "", true},
      {"no map", "mode: rule", {{"a.com", "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawConfig raw = parse_ok(c.yaml);
    test::LogCapture log("warn");
    // A config without a hosts section is passed as a null pointer and yields a table that answers
    // nothing.
    auto t = build_hosts(raw.hosts ? &*raw.hosts : nullptr, c.strict);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
      // There is no table to query after an error, so the lookups are skipped.
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    for (const auto& l : c.lookups) EXPECT_EQ(answer(*t, l.name), l.answer) << l.name;
    std::vector<std::string> expected;
    if (!c.warning.empty()) expected.push_back("WARN vesk_config::dns_parser: " + c.warning);
    // The whole event list is compared, so rows without a warning also prove that none was logged.
    EXPECT_EQ(log.events(), expected);
  }
}

// Both maps hold the same two entries in opposite order. A parser that sorted or hashed the keys
// would give the same winner twice and fail one of them.
TEST(BuildHosts, EntriesInFileOrder) {
  // The earlier of two keys giving the same name wins, in either order.
  for (const auto& [yaml, first] : std::vector<std::pair<std::string, std::string>>{
           {"hosts: {a.com: 10.0.0.1, '+.a.com': 10.0.0.2}", "10.0.0.1"},
           {"hosts: {'+.a.com': 10.0.0.2, a.com: 10.0.0.1}", "10.0.0.2"}}) {
    const RawConfig raw = parse_ok(yaml);
    auto t = build_hosts(&*raw.hosts, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(answer(*t, "a.com"), first);
  }
}

}  // namespace
}  // namespace vesk::config
