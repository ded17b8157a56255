// The geodata start-up fetch against nginx: a missing database is fetched
// into a folder that does not exist yet, a 404 and a path outside the home
// directory fail their rows, and the rules are rebuilt over the new file.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/geodata_fetch.hpp"
#include "config/raw_config_reader.hpp"
#include "support/geodata_nginx.hpp"
#include "support/log_capture.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using test::GeodataNginx;

TEST_F(GeodataNginx, StartupFetchDownloadsWhatIsMissingAndRebuildsTheRules) {
  const fs::path home = dir / "home";
  const fs::path outside = dir / "outside";
  fs::create_directories(home);
  const fs::path country = home / "geo" / "db" / "Country.mmdb";
  const std::string yaml = fmt::format(
      "geodata: {{mmdb-path: '{}', asn-path: '{}', geosite-path: '{}',\n"
      "  url: {{mmdb: 'http://127.0.0.1:{}/Country.mmdb', asn: 'http://127.0.0.1:{}/missing-asn.mmdb',\n"
      "        geosite: 'http://127.0.0.1:{}/Country.mmdb'}}}}\n"
      "rules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n",
      country.string(), (home / "asn.mmdb").string(), (outside / "geosite.dat").string(), kPort, kPort, kPort);
  auto raw = config::parse_raw_config(yaml);
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  auto geodata = config::build_geodata_config(raw->geodata);
  ASSERT_TRUE(geodata.has_value());

  auto tunnel = tunnel::Tunnel::create();
  config::RunRecords records;
  records.editable = std::make_shared<config::EditableRawConfig>(*raw);
  records.proxy_providers = std::make_shared<config::ProxyProviderTable>();
  records.rule_providers = std::make_shared<config::RuleProviderRefreshState>();
  records.tunnel = tunnel;
  records.dns_server = std::make_shared<config::DnsServerSlot>();
  records.dns_resolver = std::make_shared<dns::DnsResolverSlot>();
  const GeodataTaskInputs in{records, *geodata, home};

  {
    test::LogCapture logs("info");
    run(geodata_startup_fetch(in, default_geodata_services()));
    EXPECT_TRUE(logs.contains("geodata startup-fetch: ASN MMDB download failed: fetching "
                              "http://127.0.0.1:8089/missing-asn.mmdb"));
    EXPECT_TRUE(logs.contains("404"));
    EXPECT_TRUE(logs.contains(fmt::format("geodata startup-fetch: geosite download failed: geodata path '{}' escapes "
                                          "the home directory '{}'",
                                          (outside / "geosite.dat").string(), home.string())));
    EXPECT_TRUE(logs.contains("geodata startup-fetch: rules reloaded with downloaded DBs"));
  }
  struct stat st;
  ASSERT_EQ(::stat(country.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(country), fs::file_size(dir / "www" / "Country.mmdb"));
  EXPECT_FALSE(fs::exists(home / "asn.mmdb"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(tunnel->current_routing()->rules->size(), 2u);

  // Everything that may be written is there now (the ASN row still fails):
  // the country database is not fetched again.
  test::LogCapture again("info");
  run(geodata_startup_fetch(in, default_geodata_services()));
  EXPECT_FALSE(again.contains("GeoIP MMDB missing"));
  EXPECT_FALSE(again.contains("rules reloaded"));
}

}  // namespace
}  // namespace vesk::app
