/*
 * Checks how a domain trie stores patterns and answers names, in its open building form and in its
 * sealed, read-only form. Most tests hand a pattern list to the build helper and a table of names
 * to expect_search, which seals a copy and runs the same table on both forms. An expected nullopt
 * means that the name finds nothing. The remaining tests look at entry counts, the smallest-value
 * lookup, the node array, label arena and block counts that sealing lays out, and value types
 * other than integers. Sealing is one-way, so a test that still wants to insert must seal a copy.
 */
#include "trie/domain_trie.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::trie {
namespace {

using Trie = DomainTrie<uint32_t>;
using Pattern = std::pair<std::string, uint32_t>;

// Inserts in list order, which matters twice: the first value for a slot wins, and the sealed
// label arena follows first appearance. A rejected pattern fails the test but does not stop it, so
// the trie may then lack that entry.
Trie build(std::initializer_list<Pattern> patterns) {
  Trie t;
  for (const auto& [p, v] : patterns) EXPECT_TRUE(domain_trie_insert_pattern(t, p, v)) << p;
  return t;
}

// Both forms of one trie: every expectation below runs on each.
std::vector<std::pair<const char*, Trie>> both_forms(const Trie& building) {
  // Sealing a copy leaves the caller's trie open, so Precedence can insert another pattern between
  // two expect_search calls.
  Trie sealed = building;
  domain_trie_seal(sealed);
  return {{"building", building}, {"sealed", std::move(sealed)}};
}

// Copies the value out and turns the null pointer of a miss into nullopt, so that hits and misses
// fit in one expected column.
std::optional<uint32_t> domain_trie_found(const Trie& t, std::string_view name) {
  const uint32_t* v = domain_trie_search(t, name);
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}

// The name is a borrowed pointer, so the string behind it must live until expect_search returns.
struct NameCase {
  const char* name;
  std::optional<uint32_t> expected;
};

// Takes the building form; a trie passed in already sealed would have both rounds test the sealed
// one. The two traces put the form and the name into each failure message.
void expect_search(const Trie& building, std::initializer_list<NameCase> cases) {
  for (const auto& [form, t] : both_forms(building)) {
    SCOPED_TRACE(form);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(domain_trie_found(t, c.name), c.expected);
    }
  }
}

// A name is trimmed of surrounding white space, including the multi-byte UTF-8 kind, and of any
// number of trailing dots, and its ASCII letters match in either case. A leading dot is kept:
// ".example.com" has an empty label in front and so counts as a name below example.com.
TEST(DomainTrieSearch, ExactPattern) {
  expect_search(build({{"example.com", 1}}), {
                                                 {"example.com", 1},
                                                 {"EXAMPLE.com", 1},
                                                 {"Example.COM", 1},
                                                 {"example.com.", 1},
                                                 {"example.com...", 1},
                                                 {" example.com\t", 1},
                                                 {"\xE3\x80\x80" "example.com", 1},
                                                 {"a.example.com", std::nullopt},
                                                 {"com", std::nullopt},
                                                 {"example.co", std::nullopt},
                                                 {"xexample.com", std::nullopt},
                                                 {".example.com", std::nullopt},
                                             });
}

// The star stands for exactly one label: none ("example.com") is too few and two ("a.b") are too
// many. Matching goes by whole labels, so "aexample.com" is a different second label and not a
// suffix match.
TEST(DomainTrieSearch, OneLevelPattern) {
  expect_search(build({{"*.example.com", 1}}), {
                                                   {"a.example.com", 1},
                                                   {"A.Example.Com", 1},
                                                   {".example.com", 1},  // the empty label counts
                                                   {"example.com", std::nullopt},
                                                   {"a.b.example.com", std::nullopt},
                                                   {"aexample.com", std::nullopt},
                                               });
}

// Both spellings cover one or more labels below the domain but not the domain itself. They differ
// in what they store, as the entry counts further down show: the plus form also fills the
// one-level slot.
TEST(DomainTrieSearch, AnyDepthPatterns) {
  for (const char* p : {".example.com", "+.example.com"}) {
    SCOPED_TRACE(p);
    expect_search(build({{p, 1}}), {
                                       {"a.example.com", 1},
                                       {"a.b.example.com", 1},
                                       {"x.y.z.EXAMPLE.com.", 1},
                                       {"example.com", std::nullopt},
                                       {"aexample.com", std::nullopt},
                                       {"com", std::nullopt},
                                   });
  }
}

// Two dots in a row enclose an empty label that takes part in matching: "a..com" has three labels
// and "a.com" two, so neither stands for the other.
TEST(DomainTrieSearch, EmptyLabelsAreLabels) {
  expect_search(build({{"a..com", 1}, {"*.x..y", 2}}), {
                                                           {"a..com", 1},
                                                           {"a.com", std::nullopt},
                                                           {"q.x..y", 2},
                                                           {"x..y", std::nullopt},
                                                       });
}

// Trimming and dropping trailing dots leaves nothing of these names: " . " becomes "." and then
// empty. The "+.com" entry shows that a wildcard does not pick them up either.
TEST(DomainTrieSearch, NamesThatAreNothing) {
  expect_search(build({{"example.com", 1}, {"+.com", 2}}), {
                                                               {"", std::nullopt},
                                                               {".", std::nullopt},
                                                               {"...", std::nullopt},
                                                               {"  ", std::nullopt},
                                                               {" . ", std::nullopt},
                                                           });
}

TEST(DomainTrieSearch, Precedence) {
  // The deepest wildcard wins; on one node one-level beats any-depth; an
  // exact entry beats everything. "+.com" covers "example.com" too.
  Trie t = build({{"+.com", 1}, {"*.example.com", 2}});
  // "x.a.example.com" lies two labels below example.com, out of reach of the one-level 2, so the
  // search falls back to the any-depth 1 higher up at com.
  expect_search(t, {
                       {"a.example.com", 2},
                       {"x.a.example.com", 1},
                       {"example.com", 1},
                   });
  // The trie is still open here because expect_search sealed a copy. The new exact entry takes
  // over its own name, while its sibling b keeps the one-level value.
  EXPECT_TRUE(domain_trie_insert_pattern(t, "a.example.com", 3));
  expect_search(t, {{"a.example.com", 3}, {"b.example.com", 2}});

  // Both wildcards sit on the example.com node: one label below takes the one-level 2, two labels
  // below can use the any-depth 1 alone.
  expect_search(build({{".example.com", 1}, {"*.example.com", 2}}),
                {{"a.example.com", 2}, {"a.b.example.com", 1}});
  // The deeper wildcard covers names under a.example.com but not a.example.com itself, which
  // therefore gets 1 from the wildcard on its parent.
  expect_search(build({{"+.example.com", 1}, {".a.example.com", 2}}),
                {{"x.a.example.com", 2}, {"a.example.com", 1}, {"x.y.a.example.com", 2}});
  // An exact entry high in the tree does not beat a deeper wildcard: it
  // matches only its own name.
  expect_search(build({{"example.com", 1}, {"+.example.com", 2}}),
                {{"example.com", 1}, {"a.example.com", 2}});
}

// This lookup takes the smallest value among the matching entries, however specific they are. For
// "a.example.com" the candidates are 3, 5 and 9, giving 3, where the search would prefer the
// one-level 5. In " x.example.com" the blank is part of the leftmost label, which a wildcard
// accepts, so that name still matches.
TEST(DomainTrieLookupMin, SmallestCandidate) {
  Trie t = build({{"+.com", 3}, {"example.com", 7}, {"*.example.com", 5}, {".example.com", 9}});
  for (const auto& [form, trie] : both_forms(t)) {
    SCOPED_TRACE(form);
    const struct {
      const char* name;
      std::optional<uint32_t> expected;
    } cases[] = {
        {"example.com", 3},
        {"Example.COM.", 3},
        {"a.example.com", 3},
        {"a.b.example.com", 3},
        {"net", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        // No trimming here, unlike the search: "com " is another label.
        {"example.com ", std::nullopt},
        {" x.example.com", 3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(domain_trie_lookup_min(trie, c.name), c.expected);
    }
  }
  // Without the "+.com" entry the one-level value counts beside the any-depth one.
  Trie u = build({{"*.example.com", 5}, {".example.com", 9}, {"a.example.com", 8}});
  // For "a.example.com" the candidates are 8 (exact), 5 and 9, so the minimum is 5 although the
  // search would return the exact 8. One label deeper, neither the exact nor the one-level entry
  // applies and 9 is left.
  for (const auto& [form, trie] : both_forms(u)) {
    SCOPED_TRACE(form);
    EXPECT_EQ(domain_trie_lookup_min(trie, "a.example.com"), 5u);
    EXPECT_EQ(domain_trie_lookup_min(trie, "b.a.example.com"), 9u);
    EXPECT_EQ(domain_trie_found(trie, " b.example.com "), 5u);  // the search trims, and prefers one-level
  }
}

// A pattern is refused when trimming leaves it empty or when nothing follows its wildcard prefix.
// "*" and "+" without a dot are ordinary labels, and ".." is accepted because a dot remains after
// the leading one. A plus pattern counts two entries, one-level and any-depth; a leading dot
// counts one.
TEST(DomainTrieInsertPattern, ResultAndEntryCount) {
  const struct {
    const char* pattern;
    bool inserted;
    uint64_t count;
  } cases[] = {
      {"", false, 0},         {"  \t", false, 0},        {"\xC2\xA0", false, 0},
      {"+.", false, 0},       {"*.", false, 0},          {".", false, 0},
      {" +. ", false, 0},     {"a.com", true, 1},        {"*.a.com", true, 1},
      {".a.com", true, 1},    {"+.a.com", true, 2},      {" +.A.com ", true, 2},
      {"*", true, 1},         {"+", true, 1},            {"..", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Trie t;
    EXPECT_EQ(domain_trie_insert_pattern(t, c.pattern, 1), c.inserted);
    EXPECT_EQ(t.entry_count(), c.count);
  }
}

// The count goes up by what each accepted pattern would store, even if the slot is taken: 1 + 1 +
// 1 + 2 = 5. Stored are three values: exact 1, one-level 3 and any-depth 4; the 2 and the
// one-level copy of 4 are dropped.
TEST(DomainTrieInsertPattern, FirstValueWinsAndCountStillGrows) {
  Trie t;
  EXPECT_TRUE(domain_trie_insert_pattern(t, "a.com", 1));
  EXPECT_TRUE(domain_trie_insert_pattern(t, "A.COM", 2));
  EXPECT_TRUE(domain_trie_insert_pattern(t, "*.a.com", 3));
  EXPECT_TRUE(domain_trie_insert_pattern(t, "+.a.com", 4));  // one-level taken, any-depth new
  EXPECT_EQ(t.entry_count(), 5u);
  EXPECT_EQ(t.stats().values, 3u);
  expect_search(t, {{"a.com", 1}, {"x.a.com", 3}, {"x.y.a.com", 4}});
}

TEST(DomainTrieInsertPattern, LowerCasing) {
  Trie t = build({{"Example.COM", 1}, {"ÄBC.de", 2}, {"*.İ.tr", 3}});
  expect_search(t, {
                       {"example.com", 1},
                       {"äbc.de", 2},
                       {"ÄBC.de", std::nullopt},  // searches fold ASCII letters only
                       {"äBC.DE", 2},
                       {"x.i\xCC\x87.tr", 3},
                   });
}

// The pattern keeps its trailing dot as an empty last label, while a name loses its trailing dots
// before the search. The two can therefore never meet, although the insertion itself reports
// success.
TEST(DomainTrieInsertPattern, TrailingDotPatternMatchesNoName) {
  expect_search(build({{"example.com.", 1}, {"+.net.", 2}}), {
                                                                 {"example.com", std::nullopt},
                                                                 {"example.com.", std::nullopt},
                                                                 {"a.net", std::nullopt},
                                                                 {"a.net.", std::nullopt},
                                                             });
}

// The raw insertion neither lower-cases nor raises the entry count, and both lookups answer
// nothing while that count is zero.
TEST(DomainTrieInsert, RawDomainsAndTheEntryCount) {
  Trie t;
  domain_trie_insert(t, "example.com", 1u, DomainEntryKind::Exact);
  domain_trie_insert(t, "example.com", 2u, DomainEntryKind::Exact);
  domain_trie_insert(t, "Mixed.com", 3u, DomainEntryKind::Exact);
  EXPECT_EQ(t.entry_count(), 0u);
  // Nothing counted: nothing is found.
  EXPECT_EQ(domain_trie_found(t, "example.com"), std::nullopt);
  EXPECT_EQ(domain_trie_lookup_min(t, "example.com"), std::nullopt);
  // One counted pattern is enough to make the raw entries visible as well. "example.com" then
  // gives 1, since the first value wins here too.
  EXPECT_TRUE(domain_trie_insert_pattern(t, "other.org", 4));
  // Raw domains keep their case: a stored capital matches no name.
  expect_search(t, {{"example.com", 1}, {"Mixed.com", std::nullopt}, {"mixed.com", std::nullopt}});
}

// After sealing, the raw insertion is dropped without a signal, while the pattern insertion
// reports it by returning false. The entry count stays as it was.
TEST(DomainTrieSeal, InsertionsAfterSealingAreIgnored) {
  Trie t = build({{"a.com", 1}});
  domain_trie_seal(t);
  domain_trie_seal(t);  // a second seal changes nothing
  domain_trie_insert(t, "b.com", 2u, DomainEntryKind::Exact);
  EXPECT_FALSE(domain_trie_insert_pattern(t, "c.com", 3));
  EXPECT_EQ(t.entry_count(), 1u);
  EXPECT_EQ(domain_trie_found(t, "a.com"), 1u);
  EXPECT_EQ(domain_trie_found(t, "b.com"), std::nullopt);
  EXPECT_EQ(domain_trie_found(t, "c.com"), std::nullopt);
}

TEST(DomainTrieSeal, EmptyTrieSealsToOneRoot) {
  Trie t;
  domain_trie_seal(t);
  // A node's children run from its own first-child index up to that of the next node. Here both
  // are 1, so the root's range is empty, and the sentinel spares the last node a special case.
  ASSERT_EQ(t.core().sealed_nodes().size(), 2u);  // root and sentinel
  EXPECT_EQ(t.core().sealed_nodes()[0].child_and_flags, 1u);
  EXPECT_EQ(t.core().sealed_nodes()[1].label_offset, 0u);
  EXPECT_EQ(t.core().sealed_nodes()[1].child_and_flags, 1u);
  EXPECT_EQ(t.core().label_arena(), ".");
  EXPECT_EQ(t.core().block_counts().size(), 1u);
  for (const char* n : {"", "a", "a.b", "."}) EXPECT_EQ(domain_trie_found(t, n), std::nullopt) << n;
}

TEST(DomainTrieSeal, LayoutOfTheSealedForm) {
  // Labels in order of first appearance, each stored once; children sorted
  // bytewise with a prefix first ('a' < 'a-b' although '-' < '.').
  DomainTrie<uint32_t> t = build({{"b.com", 1}, {"+.ab.com", 2}, {"a.com", 3}, {"a-b.com", 4},
                                  {"a.net", 5}, {"*.com", 6}});
  domain_trie_seal(t);
  const auto& core = t.core();
  // Each label ends with a dot, and the leading dot is the root's empty label. The "a" of a.net
  // reuses the text stored for a.com, and "*.com" adds no label because it is kept as a flag on
  // com.
  EXPECT_EQ(core.label_arena(), ".com.b.ab.a.a-b.net.");
  // Reads from the node's offset up to the next dot: offset 0 gives the root's empty label, offset
  // 1 gives "com".
  auto label = [&](uint32_t node) {
    const std::string_view arena = core.label_arena();
    const uint32_t off = core.sealed_nodes()[node].label_offset;
    return arena.substr(off, arena.find('.', off) - off);
  };
  const auto nodes = core.sealed_nodes();
  // root; com, net; under com: a, a-b, ab, b; under net: a.
  ASSERT_EQ(nodes.size(), 9u);
  const std::vector<std::string_view> labels = {"", "com", "net", "a", "a-b", "ab", "b", "a"};
  for (uint32_t i = 0; i < labels.size(); ++i) EXPECT_EQ(label(i), labels[i]) << i;
  // Nodes are laid out level by level. The children of com (node 1) are 3 up to 7, that is four
  // nodes; net (node 2) has 7 up to 8, just one; leaves have 8 to 8, an empty range.
  const std::vector<uint32_t> first_child = {1, 3, 7, 8, 8, 8, 8, 8, 8};
  for (uint32_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(nodes[i].child_and_flags & detail::kFirstChildMask, first_child[i]) << i;
  EXPECT_EQ(nodes[8].child_and_flags, 8u);  // sentinel: the node count, no flags
  // The lowest flag bit marks an exact value, the next a one-level value and the third an
  // any-depth value. The plus pattern on ab.com therefore sets two of them.
  EXPECT_EQ(nodes[1].child_and_flags >> detail::kFlagShift, 0b010u);  // *.com
  EXPECT_EQ(nodes[5].child_and_flags >> detail::kFlagShift, 0b110u);  // +.ab.com
  EXPECT_EQ(nodes[3].child_and_flags >> detail::kFlagShift, 0b001u);  // a.com
  // The last node is a leaf whose range ends at the sentinel.
  expect_search(t, {{"a.net", 5}, {"x.a.net", std::nullopt}, {"a.com", 3}, {"a-b.com", 4},
                    {"x.ab.com", 2}, {"y.com", 6}, {"b.com", 1}, {"x.b.com", std::nullopt}});
}

// The names spread over seven top labels. With the root that makes 118 nodes (1 + 7 + 110), which
// fill four blocks of 32, the last one partly.
TEST(DomainTrieSeal, ValueIndexAcrossBlocks) {
  // More than two blocks of nodes, values scattered over them: every value
  // must be found through its block count and the flags before it.
  Trie t;
  std::vector<std::pair<std::string, uint32_t>> exact;
  for (uint32_t i = 0; i < 150; ++i) {
    const std::string name = "n" + std::to_string(i) + ".z" + std::to_string(i % 7);
    // The two conditions mix the kinds of node: 1 has an exact value, 15 the wildcard pair, 10 all
    // three values, and 3 is not inserted at all.
    if (i % 3 != 0) {
      EXPECT_TRUE(domain_trie_insert_pattern(t, name, i));
      exact.emplace_back(name, i);
    }
    if (i % 5 == 0) {
      EXPECT_TRUE(domain_trie_insert_pattern(t, "+." + name, 1000 + i));
    }
  }
  Trie sealed = t;
  domain_trie_seal(sealed);
  const auto counts = sealed.core().block_counts();
  // Subtracting 1 leaves out the sentinel, and adding 31 before the division rounds up to whole
  // blocks: (118 + 31) / 32 = 4.
  ASSERT_EQ(counts.size(), (sealed.core().sealed_nodes().size() - 1 + 31) / 32);
  EXPECT_EQ(counts[0], 0u);
  // Each count is a running total of the values ahead of its block, so the first is 0 and the
  // sequence never falls.
  for (size_t b = 1; b < counts.size(); ++b) EXPECT_LE(counts[b - 1], counts[b]);
  for (const auto& [name, v] : exact) {
    EXPECT_EQ(domain_trie_found(sealed, name), v) << name;
    EXPECT_EQ(domain_trie_found(t, name), v) << name;
  }
  // Wildcard values start at 1000, clear of the exact values below 150, so a mixed-up slot shows
  // as a wrong number.
  for (uint32_t i = 0; i < 150; i += 5) {
    const std::string sub = "x.n" + std::to_string(i) + ".z" + std::to_string(i % 7);
    EXPECT_EQ(domain_trie_found(sealed, sub), 1000 + i) << sub;
    EXPECT_EQ(domain_trie_found(t, sub), 1000 + i) << sub;
  }
}

// Labels of 256 and 300 bytes are far beyond the 63 that DNS allows; the trie sets no such limit
// and must still fold their case along the full length.
TEST(DomainTrieSearch, LongLabelsFoldInBothForms) {
  const std::string long_label(300, 'q');
  std::string shouted(300, 'Q');
  const std::string label256(256, 'r');
  Trie t = build({{long_label + ".com", 1}, {"*." + label256 + ".net", 2}});
  // The c_str() pointers belong to temporaries that live until this whole call expression ends.
  // Moving the list into a variable first would leave them dangling.
  expect_search(t, {
                       {(shouted + ".COM").c_str(), 1},
                       {(long_label + ".com").c_str(), 1},
                       {("A." + std::string(256, 'R') + ".Net").c_str(), 2},
                   });
}

TEST(DomainTrie, ValueTypes) {
  // With an empty value type the trie acts as a set: membership shows solely in whether the
  // returned pointer is null.
  DomainTrie<std::monostate> set;
  EXPECT_TRUE(domain_trie_insert_pattern(set, "+.example.com", std::monostate{}));
  EXPECT_NE(domain_trie_search(set, "a.example.com"), nullptr);
  EXPECT_EQ(domain_trie_search(set, "example.com"), nullptr);
  domain_trie_seal(set);
  EXPECT_NE(domain_trie_search(set, "a.b.example.com"), nullptr);
  EXPECT_EQ(domain_trie_search(set, "example.org"), nullptr);

  // A value type with owned memory, like the hosts and policy entries: the
  // "+." pattern gets two copies; sealing moves values into node order.
  DomainTrie<std::vector<std::string>> hosts;
  // z.org goes in first but its node sorts behind those of com, so sealing has to reorder the
  // values and not just keep insertion order.
  EXPECT_TRUE(domain_trie_insert_pattern(hosts, "z.org", std::vector<std::string>{"z"}));
  EXPECT_TRUE(domain_trie_insert_pattern(hosts, "+.a.com", std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(domain_trie_insert_pattern(hosts, "a.com", std::vector<std::string>{"3"}));
  // The first round reads the open trie and seals it at its end, so the second reads the sealed
  // one; the seal after that has no effect.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "building" : "sealed");
    // Must stay an ASSERT: it leaves the test on a miss, before the next line dereferences the
    // pointer.
    ASSERT_NE(domain_trie_search(hosts, "x.a.com"), nullptr);
    EXPECT_EQ(*domain_trie_search(hosts, "x.a.com"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(*domain_trie_search(hosts, "x.y.a.com"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(*domain_trie_search(hosts, "a.com"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(*domain_trie_search(hosts, "z.org"), (std::vector<std::string>{"z"}));
    domain_trie_seal(hosts);
  }
}

}  // namespace
}  // namespace vesk::trie
