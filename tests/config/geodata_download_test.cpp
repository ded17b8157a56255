#include "config/geodata_download.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/raw_config_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

TEST(MissingGeodataDownloads, Table) {
  test::TempDir tmp{"vesk-geodl"};
  const fs::path conf = tmp / "conf";
  fs::create_directories(conf / "vesk");
  test::ScopedEnv xdg("XDG_CONFIG_HOME", conf.string());
  const fs::path dir = conf / "vesk";
  const fs::path present = tmp / "present.mmdb";
  std::ofstream(present) << "x";
  GeoDataConfig g{"http://h/country", "http://h/asn", "http://h/geosite", {}, {}, {}, 24, false};

  struct Case {
    const char* what;
    std::vector<std::string> rules;
    std::string yaml;  // for the nameserver policy
    std::vector<GeodataDownload> expected;
  };
  const std::vector<Case> cases = {
      {"nothing referenced", {"DOMAIN,a.com,DIRECT", "MATCH,DIRECT"}, "", {}},
      {"all three, in order",
       {"GEOSITE,cn,DIRECT", "IP-ASN,13335,DIRECT", "GEOIP,CN,DIRECT"},
       "",
       {{"http://h/country", dir / "Country.mmdb", "mmdb"},
        {"http://h/asn", dir / "GeoLite2-ASN.mmdb", "asn"},
        {"http://h/geosite", dir / "geosite.dat", "geosite"}}},
      {"geosite through the nameserver policy", {}, "dns: {nameserver-policy: {'geosite:cn': 1.1.1.1}}",
       {{"http://h/geosite", dir / "geosite.dat", "geosite"}}},
      {"comment lines do not count", {"# GEOIP,CN,DIRECT"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(missing_geodata_downloads(parse_ok(c.yaml), g, c.rules), c.expected);
  }

  // Files on disk are not fetched again; configured paths are used as given.
  const std::vector<std::string> rules = {"GEOIP,CN,DIRECT", "IP-ASN,1,DIRECT", "GEOSITE,cn,DIRECT"};
  std::ofstream(dir / "geosite.mrs") << "x";
  g.mmdb_path = present;
  g.asn_path = tmp / "asn" / "missing.mmdb";
  EXPECT_EQ(missing_geodata_downloads(RawConfig{}, g, rules),
            (std::vector<GeodataDownload>{{"http://h/asn", tmp / "asn" / "missing.mmdb", "asn"}}));
  // A configured geosite path is the only one looked at.
  g.geosite_path = tmp / "mine.dat";
  EXPECT_EQ(missing_geodata_downloads(RawConfig{}, g, rules),
            (std::vector<GeodataDownload>{{"http://h/asn", tmp / "asn" / "missing.mmdb", "asn"},
                                          {"http://h/geosite", tmp / "mine.dat", "geosite"}}));
}

}  // namespace
}  // namespace vesk::config
