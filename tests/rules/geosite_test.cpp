/*
 * Checks the in-memory geosite database apart from any file format: how GeositeCategoryBuilder
 * fills it, how a spec such as "google@ads" is split into keys, and how hosts are matched against
 * those keys. The builder works on one current category at a time, so a name must come before its
 * domains, and finish must follow the last one. The matching and resolving tests share the
 * contents made by sample_db, whose names differ in case on purpose.
 */
#include "rules/geosite.hpp"

#include <gtest/gtest.h>

namespace vesk::rules {
namespace {

// Fills all three kinds of store: domain sets through the builder, then one keyword and one regex
// category through the free functions. "+.doubleclick.net" is in both "google@ads" and
// "google@cn", so a spec with both attributes has something to match.
GeositeDb sample_db() {
  GeositeDb db;
  GeositeCategoryBuilder b(db);
  EXPECT_TRUE(b.category("google"));
  b.domain("google.com");
  b.domain("+.google.com");
  b.domain("");  // inserts nothing, not counted
  EXPECT_TRUE(b.category("google@ads"));
  b.domain("+.doubleclick.net");
  EXPECT_TRUE(b.category("google@cn"));
  b.domain("+.google.cn");
  b.domain("+.doubleclick.net");
  EXPECT_TRUE(b.category("Mixed"));
  b.domain("mixed.example");
  b.finish();
  geosite_add_keyword(db, "kw", "ads");
  RegexBudget budget(geosite_regex_owner("re"));
  EXPECT_TRUE(geosite_add_regex(db, "re", "track[0-9]+\\.", budget));
  EXPECT_FALSE(geosite_add_regex(db, "re", "(unclosed", budget));
  return db;
}

TEST(GeositeBuilder, SealsOnNextNameAndCounts) {
  const GeositeDb db = sample_db();
  ASSERT_TRUE(db.domains.contains("google"));
  // "google" was sealed when the next category began; "Mixed" came last, so only finish could seal
  // it.
  EXPECT_TRUE(db.domains.at("google").is_sealed());
  EXPECT_TRUE(db.domains.at("Mixed").is_sealed());
  EXPECT_EQ(db.counts.at("google"), 2u);
  EXPECT_EQ(db.counts.at("google@cn"), 2u);
  EXPECT_EQ(db.counts.at("re"), 1u) << "the pattern that fails to compile is dropped";
  EXPECT_EQ(db.regexes.at("re").size(), 1u);
}

TEST(GeositeBuilder, WantedFilterAndLaterDuplicateReplaces) {
  GeositeDb db;
  const std::unordered_set<std::string> wanted{"cn", "ads"};
  GeositeCategoryBuilder b(db, &wanted);
  EXPECT_TRUE(b.category("cn"));
  b.domain("old.cn");
  // A refused name still ends "cn", and the calls up to the next accepted name are ignored, so a
  // caller may go on feeding entries without checking the result.
  EXPECT_FALSE(b.category("us"));
  b.domain("ignored.us");
  b.regex("ignored");
  EXPECT_TRUE(b.category("cn"));  // a later duplicate replaces the first
  b.domain("new.cn");
  b.domain("+.more.cn");
  b.regex("(bad");  // dropped silently
  b.finish();
  b.finish();  // nothing current: no effect
  EXPECT_FALSE(db.domains.contains("us"));
  // The two domains of the second "cn" are counted and "old.cn" is not, so replacing a category
  // resets its count as well.
  EXPECT_EQ(db.counts.at("cn"), 2u);
  EXPECT_TRUE(geosite_match(db, "cn", "new.cn"));
  EXPECT_FALSE(geosite_match(db, "cn", "old.cn"));
  // A pattern that fails to compile must not leave an empty regex list behind.
  EXPECT_FALSE(db.regexes.contains("cn"));
}

TEST(GeositeSpec, SplitsAttributes) {
  // Splitting at "@" gives "Google", "ADS", a blank and "cn" once trimmed. The blank is dropped
  // and attributes are lower-cased, but the category keeps its case because the lookup depends on
  // it.
  const GeositeSpec s = parse_geosite_spec("  Google @ ADS @ @cn ");
  EXPECT_EQ(s.category, "Google");
  EXPECT_EQ(s.attributes, (std::vector<std::string>{"ads", "cn"}));
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"Google@ads", "Google@cn"}));
  EXPECT_EQ(parse_geosite_spec("cn").keys(), std::vector<std::string>{"cn"});
  EXPECT_EQ(parse_geosite_spec("@ads").category, "");
}

TEST(GeositeMatch, SpecsAgainstHosts) {
  const GeositeDb db = sample_db();
  struct Case {
    const char* spec;
    const char* host;
    bool want;
  };
  // With several attributes a host must be in every named subset, not just one.
  const Case cases[] = {
      {"google", "www.google.com", true},
      {"google", "WWW.GOOGLE.COM", true},  // the trie ignores case
      {"google", "doubleclick.net", false},
      {"google@ads", "x.doubleclick.net", true},
      {"google@ads", "www.google.com", false},  // only the attribute subset counts
      {"google@ads@cn", "x.doubleclick.net", true},  // in both subsets
      {"google@ads@cn", "www.google.cn", false},     // not in google@ads
      {"google@ADS", "x.doubleclick.net", true},     // attributes are lower-cased
      {"Google", "www.google.com", true},            // capitals resolve ignoring case
      {"GOOGLE@Ads", "x.doubleclick.net", true},
      {"mixed", "mixed.example", false},  // no capitals: used unchanged, no such name
      {"MIXED", "mixed.example", true},
      {"kw", "ads.example.com", true},
      {"kw", "ADS.example.com", false},  // keywords are case-sensitive
      {"re", "www.track12.example", true},  // unanchored search
      {"re", "tracker.example", false},
      {"missing", "www.google.com", false},
      {"", "www.google.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + c.host);
    EXPECT_EQ(geosite_match(db, c.spec, c.host), c.want);
  }
}

TEST(GeositeResolve, NamesOrNothing) {
  const GeositeDb db = sample_db();
  using Names = std::optional<std::vector<std::string>>;
  EXPECT_EQ(geosite_resolve(db, "google"), Names({"google"}));
  EXPECT_EQ(geosite_resolve(db, "Google@Ads@CN"), Names({"google@ads", "google@cn"}));
  EXPECT_EQ(geosite_resolve(db, "MIXED"), Names({"Mixed"}));
  EXPECT_EQ(geosite_resolve(db, "kw"), Names({"kw"}));
  EXPECT_EQ(geosite_resolve(db, "re"), Names({"re"}));
  // One unknown subset voids the whole spec; returning only "google@ads" would match more hosts
  // than the rule asked for.
  EXPECT_EQ(geosite_resolve(db, "google@ads@us"), std::nullopt);
  EXPECT_EQ(geosite_resolve(db, "mixed"), std::nullopt);
  EXPECT_EQ(geosite_resolve(db, "@ads"), std::nullopt);
  EXPECT_EQ(geosite_resolve(db, "  "), std::nullopt);
}

}  // namespace
}  // namespace vesk::rules
