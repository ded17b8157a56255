/*
 * Tests how the fallback-filter section of a config becomes a dns::FallbackFilter: the GeoIP gate,
 * the CIDR list and the domain patterns. Most tests pass YAML through build, then look at the
 * filter's fields, query it, or compare the captured warnings. In lenient mode bad input is logged
 * and dropped, or switches the gate off, while a bad CIDR in strict mode fails the build. The
 * fixture points XDG_CONFIG_HOME at a temporary folder so that a database in the user's own config
 * cannot change the outcome.
 */
#include "config/fallback_filter_build.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_config_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

// A config without a dns section is passed on as an absent filter. The path stands for a
// configured database file; nullopt leaves the builder to its default location.
ConfigResult<dns::FallbackFilter> build(const std::string& yaml, std::optional<std::string> path, bool strict) {
  const RawConfig raw = parse_ok(yaml);
  return build_fallback_filter(raw.dns ? raw.dns->fallback_filter : std::nullopt, path, strict);
}

// The rewrite needs '*.' at the very start: a leading space or a lone '*' leaves the text as it
// is. The space is not trimmed either.
TEST(NormalizeFallbackDomain, OnlyStarDotIsRewritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.a.com", "+.a.com"}, {"+.a.com", "+.a.com"}, {".a.com", ".a.com"}, {" *.a.com", " *.a.com"}, {"*", "*"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_fallback_domain(in), out) << in;
}

class FallbackFilterBuild : public ::testing::Test {
 protected:
  // Set before each test body runs, so the default database path falls inside dir_. env_ is
  // declared after dir_ and is therefore destroyed before it.
  void SetUp() override { env_.emplace("XDG_CONFIG_HOME", dir_.path().string()); }
  test::TempDir dir_{"vesk-ffb"};
  std::optional<test::ScopedEnv> env_;
};

// An absent fallback-filter still means geoip on with code CN. The temporary folder holds no
// database, so the build succeeds with the gate off and exactly one warning.
TEST_F(FallbackFilterBuild, DefaultsWithoutDatabase) {
  test::LogCapture log("warn");
  auto f = build("dns: {fallback: [1.1.1.1]}", std::nullopt, false);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_FALSE(f->geoip);
  EXPECT_EQ(f->geoip_code, "CN");
  EXPECT_TRUE(f->ipcidr.empty());
  EXPECT_EQ(f->domain.entry_count(), 0u);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "WARN vesk_config::dns_parser: fallback-filter: geoip=true but GeoIP database not available at " +
                           (dir_.path() / "vesk" / "Country.mmdb").string() +
                           ": No such file or directory (os error 2) \xE2\x80\x94 GeoIP gate disabled (Class B per "
                           "ADR-0002). Download Country.mmdb to enable GeoIP-based fallback filtering.");
}

TEST_F(FallbackFilterBuild, GeoipOffOpensNothing) {
  test::LogCapture log("warn");
  // The path does not exist, so an attempt to open it would leave a warning; the empty log shows
  // that none was made. The country code is kept in the case it was written in, even with the gate
  // off.
  auto f = build("dns: {fallback-filter: {geoip: false, geoip-code: jp}}", "/nonexistent.mmdb", false);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->geoip);
  EXPECT_FALSE(f->country_reader);
  EXPECT_EQ(f->geoip_code, "jp");
  EXPECT_TRUE(log.events().empty());
}

TEST_F(FallbackFilterBuild, DatabaseReadIntoMemory) {
  const std::string db = (dir_ / "c.mmdb").string();
  const std::string cmd = "perl " VESK_SOURCE_DIR "/tests/rules/data/write_geo_db.pl country4 " + db + " 24";
  // The database is generated by a Perl script, so perl must be on the path. A failed command
  // stops the test here instead of showing up later as a confusing filter result.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto f = build("dns: {fallback-filter: {geoip-code: CN}}", db, false);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->geoip);
  // The open reader no longer needs the file.
  std::filesystem::remove(db);
  const std::vector<common::IpAddr> us{*common::parse_ip_addr("2.0.0.1")};
  const std::vector<common::IpAddr> cn{*common::parse_ip_addr("1.0.0.1")};
  EXPECT_TRUE(dns::fallback_filter_rejects(*f, us));
  EXPECT_FALSE(dns::fallback_filter_rejects(*f, cn));

  // Bytes that are no database switch the gate off.
  const std::string junk = (dir_ / "junk.mmdb").string();
  std::FILE* out = std::fopen(junk.c_str(), "w");
  std::fputs("not a database", out);
  std::fclose(out);
  test::LogCapture log("warn");
  // An empty fallback-filter map keeps geoip at its default of on, so the junk file really is
  // opened.
  auto g = build("dns: {fallback-filter: {}}", junk, false);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->geoip);
  EXPECT_TRUE(log.contains("not available at " + junk + ": "));
}

TEST_F(FallbackFilterBuild, Ipcidr) {
  const char* yaml = "dns: {fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4, bad, ' 10.0.0.0/8', '::/0']}}";
  test::LogCapture log("warn");
  auto f = build(yaml, std::nullopt, false);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->ipcidr.size(), 2u);
  EXPECT_EQ(f->ipcidr[0].to_string(), "240.0.0.0/4");
  EXPECT_EQ(f->ipcidr[1].to_string(), "::/0");
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "WARN vesk_config::dns_parser: fallback-filter.ipcidr: skipping invalid CIDR 'bad': invalid IP "
                       "address syntax");
  EXPECT_TRUE(events[1].find("skipping invalid CIDR ' 10.0.0.0/8'") != std::string::npos);
  // The same list in strict mode fails at 'bad', the first invalid entry, and the later one goes
  // unmentioned.
  auto s = build(yaml, std::nullopt, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "fallback-filter.ipcidr: invalid CIDR 'bad': invalid IP address syntax (strict mode)");
}

TEST_F(FallbackFilterBuild, Domains) {
  // '*.example.com' becomes '+.example.com' and so matches the bare domain as well as its
  // subdomains. '.corp.example' matches subdomains only, and 'a.test' matches just itself. The
  // entries '+.' and '' must not make the build fail.
  auto f = build("dns: {fallback-filter: {geoip: false, domain: ['*.example.com', '.corp.example', 'a.test', '+.', '']}}",
                 std::nullopt, false);
  ASSERT_TRUE(f);
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {{"example.com", true},  {"x.y.example.com", true}, {"corp.example", false},
                        {"x.corp.example", true}, {"a.test", true},        {"b.a.test", false}};
  for (const auto& c : cases) EXPECT_EQ(dns::matches_fallback_domain(*f, c.name), c.match) << c.name;
}

}  // namespace
}  // namespace vesk::config
