#include "rules/regex.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "rules/rule_parser.hpp"
#include "support/regex_budget.hpp"

namespace vesk::rules {
namespace {

std::string over_text(std::string_view owner, std::int64_t limit) {
  return fmt::format("{}: the regular expressions exceed their memory budget of {} bytes", owner, limit);
}

TEST(RegexBudget, ChargesUntilTheLimitThenRefuses) {
  const std::string big = "[^a]{100}";
  const std::string small = "a";
  const std::int64_t big_cost = test::regex_cost(big);
  const std::int64_t small_cost = test::regex_cost(small);
  ASSERT_GT(big_cost, 2 * small_cost);

  // Room for two big ones and one small one, with less than a small one's
  // cost to spare.
  const std::int64_t limit = 2 * big_cost + small_cost + small_cost / 2;
  RegexBudget budget("rule-set 'ads'", limit);
  ASSERT_TRUE(budget.compile(big));
  ASSERT_TRUE(budget.compile(big));
  EXPECT_EQ(budget.used(), 2 * big_cost);

  // A third big one does not fit and is charged nothing; a small one still
  // does; then nothing fits.
  auto third = budget.compile(big);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, RegexError::Kind::OverBudget);
  EXPECT_EQ(third.error().text, over_text("rule-set 'ads'", limit));
  EXPECT_EQ(budget.used(), 2 * big_cost);
  auto fits = budget.compile(small);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(regex_search(**fits, "xa"));
  EXPECT_EQ(budget.used(), 2 * big_cost + small_cost);
  auto none = budget.compile(small);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RegexError::Kind::OverBudget);
}

TEST(RegexBudget, BadPatternsAreInvalidAndFree) {
  RegexBudget budget("rules");
  const struct {
    std::string pattern;
    std::string error;
  } cases[] = {
      {"(unclosed", "missing ): (unclosed"},
      // Past what one expression may hold, however much the list has left.
      {[] {
         std::string p;
         for (int i = 0; i < 100; ++i) p += "a{1000}";
         return p;
       }(),
       "pattern too large - compile failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 20));
    auto r = budget.compile(c.pattern);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RegexError::Kind::Invalid);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_EQ(budget.used(), 0);
}

// Every expression of a line, logic members included, draws on the one
// budget of the list: a line of many members is refused as a whole once
// they do not fit, with the budget's text.
TEST(RegexBudget, LogicMembersShareTheListsBudget) {
  const std::string member = "(DOMAIN-REGEX,[^a]{100})";
  std::string line = "OR,(" + member;
  for (int i = 1; i < 20; ++i) line += "," + member;
  line += "),REJECT";

  const GeodataIndexes indexes;
  RegexBudget roomy("rules");
  ASSERT_TRUE(parse_rule(line, {indexes, roomy}));
  const std::int64_t line_cost = roomy.used();

  RegexBudget tight("rules", line_cost - 1);
  auto refused = parse_rule(line, {indexes, tight});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), over_text("rules", line_cost - 1));

  // Each kind that compiles an expression draws on it, and says so in the
  // budget's words rather than its own.
  RegexBudget spent("rules", 0);
  for (const char* l : {"DOMAIN-REGEX,a,x", "DOMAIN-WILDCARD,*.a.com,x", "PROCESS-PATH,/usr/*/curl,x"}) {
    SCOPED_TRACE(l);
    auto r = parse_rule(l, {indexes, spent});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), over_text("rules", 0));
  }
}

}  // namespace
}  // namespace vesk::rules
