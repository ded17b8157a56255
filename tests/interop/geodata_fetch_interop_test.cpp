// The geodata start-up fetch against nginx: missing databases are fetched
// (into a folder that does not exist yet), a 404 and a path outside the
// home directory fail their rows, present files are left alone, the rules
// are rebuilt over the new files and route by them, and with an HTTP proxy
// first in "proxies" the downloads go through tinyproxy.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/geodata_fakes.hpp"
#include "app/geodata_fetch.hpp"
#include "config/raw_config_reader.hpp"
#include "config/rebuild.hpp"
#include "support/geodata_nginx.hpp"
#include "support/log_capture.hpp"
#include "support/tinyproxy.hpp"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using test::GeodataNginx;

constexpr std::uint16_t kGeodataTinyproxyPort = 18080;

// GeodataRun: the running records the tasks are handed, around one
// configuration.
struct GeodataRun {
  tunnel::TunnelPtr tunnel = tunnel::Tunnel::create();
  std::optional<GeodataTaskInputs> in;

  GeodataRun(const std::string& yaml, const fs::path& home) {
    auto raw = config::parse_raw_config(yaml);
    if (!raw) {
      ADD_FAILURE() << raw.error().message;
      return;
    }
    auto geodata = config::build_geodata_config(raw->geodata);
    if (!geodata) {
      ADD_FAILURE() << "geodata section refused";
      return;
    }
    in.emplace(GeodataTaskInputs{test::geodata_run_records(std::move(*raw), tunnel), *geodata, home});
  }

  // Installs the outbounds of `yaml` with its rules, as the start-up build
  // would have before the databases exist.
  void route_by(const std::string& yaml, const fs::path& home) {
    auto raw = config::parse_raw_config(yaml);
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    config::ParserContextInputs inputs;
    inputs.provider_dir = home;
    auto built = config::rebuild_rules_from_raw(*raw, std::move(inputs));
    ASSERT_TRUE(built.has_value()) << built.error();
    tunnel->update_routing(std::make_shared<const common::OutboundRegistry>(std::move(built->registry)),
                           std::move(built->rules), built->dialer_registry);
  }

  // The rule and outbound a TCP connection to `host` or `ip` gets now.
  std::string route(std::string_view host, std::string_view ip, boost::asio::io_context& io) {
    common::Metadata m;
    m.sourceIP = *common::parse_ip_addr("127.0.0.1");
    m.sourcePort = 40000;
    m.destinationPort = 443;
    if (!host.empty()) m.host = common::ShortText(host);
    if (!ip.empty()) m.destinationIP = *common::parse_ip_addr(ip);
    auto match = test::run_awaitable(io, tunnel->match_connection(m));
    return fmt::format("{} {}", match.rule.view(), match.outbound->name());
  }
};

TEST_F(GeodataNginx, StartupFetchDownloadsWhatIsMissingAndRebuildsTheRules) {
  const fs::path home = dir / "home";
  const fs::path outside = dir / "outside";
  fs::create_directories(home);
  const fs::path country = home / "geo" / "db" / "Country.mmdb";
  const std::string yaml = fmt::format(
      "geodata: {{mmdb-path: '{}', asn-path: '{}', geosite-path: '{}',\n"
      "  url: {{mmdb: '{}', asn: '{}', geosite: '{}'}}}}\n"
      "rules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n",
      country.string(), (home / "asn.mmdb").string(), (outside / "geosite.dat").string(),
      served_url("Country.mmdb"), served_url("missing-asn.mmdb"), served_url("geosite.dat"));
  GeodataRun r(yaml, home);
  ASSERT_TRUE(r.in);

  {
    test::LogCapture logs("info");
    run(geodata_startup_fetch(*r.in, default_geodata_services()));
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
  EXPECT_EQ(r.tunnel->current_routing()->rules->size(), 2u);

  // Everything that may be written is there now (the ASN row still fails):
  // the country database is not fetched again.
  test::LogCapture again("info");
  run(geodata_startup_fetch(*r.in, default_geodata_services()));
  EXPECT_FALSE(again.contains("GeoIP MMDB missing"));
  EXPECT_FALSE(again.contains("rules reloaded"));
}

// The three databases land in an empty home and the rebuilt rules route by
// each of them; with all three present a second pass fetches nothing.
TEST_F(GeodataNginx, DownloadedDatabasesDecideTheRoutes) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const std::string yaml = fmt::format(
      "geodata: {{mmdb-path: '{}', asn-path: '{}', geosite-path: '{}',\n"
      "  url: {{mmdb: '{}', asn: '{}', geosite: '{}'}}}}\n"
      "rules: ['GEOSITE,{},REJECT', 'IP-ASN,15169,REJECT', 'GEOIP,US,REJECT', 'MATCH,DIRECT']\n",
      (home / "Country.mmdb").string(), (home / "GeoLite2-ASN.mmdb").string(), (home / "geosite.dat").string(),
      served_url("Country.mmdb"), served_url("GeoLite2-ASN.mmdb"), served_url("geosite.dat"), test::kGeositeCategory);
  GeodataRun r(yaml, home);
  ASSERT_TRUE(r.in);
  r.route_by("rules: ['MATCH,DIRECT']\n", home);

  struct Case {
    const char* host;
    const char* ip;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {test::kGeositeDomain, "", "MATCH DIRECT", "GEOSITE REJECT"},
      {"", "8.8.8.8", "MATCH DIRECT", "IP-ASN REJECT"},
      {"", "2.0.0.1", "MATCH DIRECT", "GEOIP REJECT"},
      {"other.vesk.test", "1.0.0.1", "MATCH DIRECT", "MATCH DIRECT"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.route(c.host, c.ip, io_), c.before) << c.host << c.ip;

  {
    test::LogCapture logs("info");
    run(geodata_startup_fetch(*r.in, default_geodata_services()));
    EXPECT_TRUE(logs.contains("geodata startup-fetch: rules reloaded with downloaded DBs"));
    EXPECT_FALSE(logs.contains("download failed"));
  }
  for (const char* name : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) {
    struct stat st;
    ASSERT_EQ(::stat((home / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(fs::file_size(home / name), fs::file_size(dir / "www" / name)) << name;
  }
  for (const auto& c : cases) EXPECT_EQ(r.route(c.host, c.ip, io_), c.after) << c.host << c.ip;

  test::LogCapture again("info");
  run(geodata_startup_fetch(*r.in, default_geodata_services()));
  EXPECT_FALSE(again.contains("missing at"));
  EXPECT_FALSE(again.contains("rules reloaded"));
}

// The first "proxies" entry is an HTTP proxy with credentials: every
// download goes through it, and tinyproxy's log shows the tunnels. The
// rebuilt rules route through the running group with the user's pick.
TEST_F(GeodataNginx, DownloadsGoThroughTheFirstProxy) {
  auto tinyproxy = test::start_tinyproxy(dir, kGeodataTinyproxyPort);
  ASSERT_TRUE(tinyproxy);

  const fs::path home = dir / "home";
  fs::create_directories(home);
  const std::string proxies = fmt::format(
      "proxies: [{{name: via-tinyproxy, type: http, server: 127.0.0.1, port: {}, username: alice, "
      "password: secret}}]\n",
      kGeodataTinyproxyPort);
  const std::string yaml =
      proxies + fmt::format(
                    "geodata: {{mmdb-path: '{}', asn-path: '{}', geosite-path: '{}',\n"
                    "  url: {{mmdb: '{}', asn: '{}', geosite: '{}'}}}}\n"
                    "proxy-groups: [{{name: pick, type: select, proxies: [DIRECT, via-tinyproxy]}}]\n"
                    "rules: ['GEOSITE,{},pick', 'MATCH,DIRECT']\n",
                    (home / "Country.mmdb").string(), (home / "GeoLite2-ASN.mmdb").string(),
                    (home / "sub" / "geosite.dat").string(), served_url("Country.mmdb"),
                    served_url("GeoLite2-ASN.mmdb"), served_url("geosite.dat"), test::kGeositeCategory);
  GeodataRun r(yaml, home);
  ASSERT_TRUE(r.in);
  r.route_by(proxies + "proxy-groups: [{name: pick, type: select, proxies: [DIRECT, via-tinyproxy]}]\n"
                       "rules: ['MATCH,DIRECT']\n",
             home);
  const auto before = r.tunnel->current_routing()->registry;
  // The user's pick, which a rebuilt group would not know.
  common::GroupView* pick = before->at("pick")->as_group();
  ASSERT_TRUE(run(pick->as_selectable()->select("via-tinyproxy")).has_value());

  {
    test::LogCapture logs("info");
    run(geodata_startup_fetch(*r.in, default_geodata_services()));
    EXPECT_TRUE(logs.contains(fmt::format("auto-update: downloading {} from {} via proxy 'via-tinyproxy'",
                                          (home / "sub" / "geosite.dat").string(), served_url("geosite.dat"))));
    EXPECT_TRUE(logs.contains("geodata startup-fetch: rules reloaded with downloaded DBs"));
    EXPECT_FALSE(logs.contains("download failed"));
  }
  EXPECT_EQ(fs::file_size(home / "sub" / "geosite.dat"), fs::file_size(dir / "www" / "geosite.dat"));
  EXPECT_EQ(r.route(test::kGeositeDomain, "", io_), "GEOSITE pick");
  // Outbounds and the selection stay: the rebuild swapped the rules only.
  EXPECT_EQ(r.tunnel->current_routing()->registry, before);
  EXPECT_EQ(r.tunnel->current_routing()->registry->at("pick")->as_group()->now(), "via-tinyproxy");

  // One tunnel per database, each logged as it is asked for.
  const std::string request = fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", kPort);
  int tunnels = 0;
  (void)tinyproxy->wait_for_line([&](std::string_view l) {
    if (l.find("Request") != std::string_view::npos && l.find(request) != std::string_view::npos) ++tunnels;
    return tunnels == 3;
  });
  EXPECT_EQ(tunnels, 3) << tinyproxy->output();
}

}  // namespace
}  // namespace vesk::app
