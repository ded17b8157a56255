#include "dns/nameserver_policy.hpp"

#include <gtest/gtest.h>

namespace vesk::dns {
namespace {

UpstreamClientPtr client(int n) {
  return std::make_shared<UpstreamClient>(RcodeUpstream{}, kUpstreamTimeout, nullptr,
                                          std::make_shared<const std::string>("c" + std::to_string(n)));
}

TEST(NameserverPolicyTest, MatchOrderAndNormalising) {
  const UpstreamList plain{client(1)}, pat{client(2)}, other{client(3)}, matcher_list{client(4)};
  NameserverPolicy p;
  nameserver_policy_insert_pattern(p, "+.example.com", pat);
  nameserver_policy_insert_name(p, "example.com", plain);  // plain key after the pattern
  nameserver_policy_insert_pattern(p, "  *.WILD.test ", other);
  nameserver_policy_insert_pattern(p, ".deep.test", other);
  nameserver_policy_insert_pattern(p, "+.only.test", pat);
  nameserver_policy_push_entry(p, matcher_list, std::make_shared<const std::function<bool(std::string_view)>>(
                                                    [](std::string_view n) { return n.ends_with("com") || n == "m.test"; }));
  EXPECT_EQ(p.pattern_count, 6u);

  struct Case {
    const char* name;
    const UpstreamList* want;
  };
  const Case cases[] = {
      {"example.com", &plain},          // the plain key serves the name itself
      {"a.example.com", &pat},          // the pattern its children
      {"x.y.example.com", &pat},        // and deeper
      {"A.Example.COM.", &pat},         // case and trailing dot folded for the trie
      {"EXAMPLE.COM", nullptr},         // ...but not for the plain map, and "+." covers only what lies below
      {"only.test", &pat},              // "+." alone serves the name too
      {"a.wild.test", &other},          // one level
      {"a.b.wild.test", nullptr},       // not two
      {"wild.test", nullptr},
      {"x.y.deep.test", &other},
      {"deep.test", nullptr},
      {"other.com", &matcher_list},     // only the matcher accepts it
      {"m.test", &matcher_list},
      {"nothing.test", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpstreamList* got = nameserver_policy_match(p, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(NameserverPolicyTest, FirstAndLastWins) {
  const UpstreamList a{client(1)}, b{client(2)};
  NameserverPolicy p;
  // Plain names: last wins. "+." names as written: first wins. Trie: first wins.
  nameserver_policy_insert_name(p, "n.test", a);
  nameserver_policy_insert_name(p, "n.test", b);
  nameserver_policy_insert_pattern(p, "+.P.test", a);
  nameserver_policy_insert_pattern(p, "+.P.test", b);
  nameserver_policy_insert_pattern(p, "x.test", a);
  nameserver_policy_insert_pattern(p, "X.TEST", b);
  EXPECT_EQ(*nameserver_policy_match(p, "n.test"), b);
  EXPECT_EQ(*nameserver_policy_match(p, "P.test"), a);  // plain map, as written
  EXPECT_EQ(*nameserver_policy_match(p, "c.p.test"), a);  // trie
  EXPECT_EQ(*nameserver_policy_match(p, "x.test"), a);
  // Bare prefixes and blanks insert nothing.
  const auto count = p.pattern_count;
  for (const char* bad : {"+.", "*.", ".", "   ", ""}) nameserver_policy_insert_pattern(p, bad, b);
  EXPECT_EQ(p.pattern_count, count);
}

TEST(NameserverPolicyTest, ClientsRegisteredOnceInFirstSeenOrder) {
  auto c1 = client(1), c2 = client(2), c3 = client(3), twin = client(2);  // twin: same label, other client
  NameserverPolicy p;
  nameserver_policy_insert_name(p, "a", {c2, c1});
  nameserver_policy_insert_pattern(p, "b", {c1, c3});
  nameserver_policy_push_entry(p, {c3, twin, c2}, nullptr);
  EXPECT_EQ(p.all_clients, (std::vector<UpstreamClientPtr>{c2, c1, c3, twin}));
}

}  // namespace
}  // namespace vesk::dns
