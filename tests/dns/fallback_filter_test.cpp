/*
 * Checks when a DNS answer is rejected by the fallback filter and which domain names the filter
 * matches. The suite fixture generates one IPv4 and one IPv6 country database, verifies them with
 * an outside tool and opens them as shared readers. The tests then attach a reader to a fresh
 * filter and vary addresses, IP ranges and the geoip switch. Domain matching and the open error
 * need no database and run without the fixture.
 */
#include "dns/fallback_filter.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;

// The parse result is dereferenced unchecked, so pass only valid address literals.
std::vector<IpAddr> fallback_filter_ips(std::initializer_list<std::string_view> l) {
  std::vector<IpAddr> v;
  for (auto s : l) v.push_back(*common::parse_ip_addr(s));
  return v;
}

// Country databases written by the Perl writer, each checked with
// mmdblookup before use; written once per test binary run.
class CountryDbs : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns at once and leaves the remaining readers null, which is why
  // CountryPass checks both before use.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("vesk-country");
    for (int v : {4, 6}) {
      const std::string out = (dir_->path() / ("country" + std::to_string(v) + ".mmdb")).string();
      const std::string write = "perl " VESK_SOURCE_DIR "/tests/dns/data/write_country_db.pl " + out + " " +
                                std::to_string(v);
      ASSERT_EQ(std::system(write.c_str()), 0) << write;
      // The pipeline's exit status is that of grep, so zero means the tool printed "CN" for
      // 1.0.0.1. This proves the file independently of the reader under test.
      const std::string check = "mmdblookup --file " + out + " --ip 1.0.0.1 country iso_code | grep -q '\"CN\"'";
      ASSERT_EQ(std::system(check.c_str()), 0) << check;
      auto r = CountryReader::open(out);
      ASSERT_TRUE(r) << r.error();
      (v == 4 ? v4_ : v6_) = *r;
    }
  }
  static void TearDownTestSuite() {
    // The readers are released before the directory object that stands for their files.
    v4_.reset();
    v6_.reset();
    delete dir_;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<const CountryReader> v4_, v6_;
};

TEST_F(CountryDbs, CountryPass) {
  ASSERT_TRUE(v4_ && v6_);
  struct Case {
    const char* name;
    bool ipv6_db;
    std::vector<IpAddr> addrs;
    bool rejects;
  };
  const Case cases[] = {
      {"local country", false, fallback_filter_ips({"1.0.0.1"}), false},
      {"foreign country", false, fallback_filter_ips({"1.0.0.1", "2.0.0.1"}), true},
      {"no record anywhere", false, fallback_filter_ips({"9.9.9.9", "10.0.0.1"}), false},
      {"record without a country", false, fallback_filter_ips({"3.0.0.1"}), false},
      {"country without ISO code", false, fallback_filter_ips({"4.0.0.1"}), true},
      {"ISO code compared byte for byte", false, fallback_filter_ips({"5.0.0.1"}), true},
      {"IPv6 in an IPv4-only database", false, fallback_filter_ips({"2a01:2::1", "1.0.0.1"}), false},
      {"IPv6 local", true, fallback_filter_ips({"2a01:1::1", "1.0.0.1"}), false},
      {"IPv6 foreign", true, fallback_filter_ips({"2a01:2::1"}), true},
      {"IPv6 no record", true, fallback_filter_ips({"2a02::1"}), false},
      {"empty answer", true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackFilter f;
    f.geoip = true;
    f.geoip_code = "CN";
    f.country_reader = c.ipv6_db ? v6_ : v4_;
    EXPECT_EQ(fallback_filter_rejects(f, c.addrs), c.rejects);
  }
}

TEST_F(CountryDbs, IpRangesAndSwitches) {
  FallbackFilter f;
  f.ipcidr = {*common::parse_ip_net("192.168.0.0/16"), *common::parse_ip_net("fd00::/8")};
  // A private range hit rejects, whatever the other addresses; geoip off.
  EXPECT_TRUE(fallback_filter_rejects(f, fallback_filter_ips({"1.0.0.1", "192.168.1.1"})));
  // Only the first 8 bits matter for fd00::/8, so fd12::1 is inside it.
  EXPECT_TRUE(fallback_filter_rejects(f, fallback_filter_ips({"fd12::1"})));
  EXPECT_FALSE(fallback_filter_rejects(f, fallback_filter_ips({"2.0.0.1"})));
  // geoip on without a database: only the ranges apply.
  f.geoip = true;
  f.geoip_code = "CN";
  EXPECT_FALSE(fallback_filter_rejects(f, fallback_filter_ips({"2.0.0.1"})));
  // With the database the foreign address counts; with geoip off it does not.
  f.country_reader = v4_;
  EXPECT_TRUE(fallback_filter_rejects(f, fallback_filter_ips({"2.0.0.1"})));
  // The reader stays attached, so the changed result comes from the switch alone.
  f.geoip = false;
  EXPECT_FALSE(fallback_filter_rejects(f, fallback_filter_ips({"2.0.0.1"})));
}

TEST(FallbackFilterTest, DomainList) {
  FallbackFilter f;
  f.domain.insert_pattern("+.blocked.test", {});
  f.domain.insert_pattern("exact.test", {});
  EXPECT_FALSE(matches_fallback_domain(f, "blocked.test"));  // "+." covers what lies below
  // Letter case and the trailing root dot make no difference to a match.
  EXPECT_TRUE(matches_fallback_domain(f, "A.Blocked.TEST."));
  EXPECT_TRUE(matches_fallback_domain(f, "exact.test"));
  // A pattern without "+." covers that one name and nothing below it.
  EXPECT_FALSE(matches_fallback_domain(f, "sub.exact.test"));
  EXPECT_FALSE(matches_fallback_domain(f, "other.test"));
}

TEST(FallbackFilterTest, OpenReportsTheLibraryError) {
  auto r = CountryReader::open("/nonexistent/country.mmdb");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace vesk::dns
