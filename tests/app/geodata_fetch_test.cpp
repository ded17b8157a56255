#include "app/geodata_fetch.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/geodata_fakes.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "config/raw_config_reader.hpp"
#include "proxy/builtin/direct_adapter.hpp"
#include "rules/rule_parser.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = GeodataServices::Clock;
using std::chrono::hours;

// What the fakes saw, and how they answer.
struct GeodataRecorder {
  // The held clock: only the fakes move it.
  Clock::time_point now{};
  Clock::time_point start{};
  std::vector<hours> cycles;  // when each ASN download ran, from the start
  std::vector<std::string> downloads;
  std::vector<common::OutboundProxyPtr> proxies;
  std::map<std::string, std::string> failing;  // file name -> error
  std::vector<hours> cycle_takes;  // how long each cycle's ASN download runs
  std::size_t sleeps_left = 0;  // the tunnel goes when they run out
  tunnel::TunnelPtr* tunnel_holder = nullptr;
  // The rebuild: its answer, whether it throws, the thread it ran on.
  std::optional<std::string> rebuild_error;
  bool rebuild_throws = false;
  std::thread::id rebuild_thread;
  std::size_t rebuilds = 0;
  std::vector<std::string> rule_lines{"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,DIRECT"};
  std::optional<std::string> dns_error;
  std::size_t reconciles = 0;
};
using GeodataRecorderPtr = std::shared_ptr<GeodataRecorder>;

asio::awaitable<std::expected<void, std::string>> fake_download(GeodataRecorderPtr rec, std::string url, fs::path target,
                                                                common::OutboundProxyPtr proxy) {
  const std::string name = target.filename().string();
  if (name == "GeoLite2-ASN.mmdb") {
    const std::size_t cycle = rec->cycles.size();
    rec->cycles.push_back(std::chrono::duration_cast<hours>(rec->now - rec->start));
    if (cycle < rec->cycle_takes.size()) rec->now += rec->cycle_takes[cycle];
  }
  rec->downloads.push_back(name);
  rec->proxies.push_back(std::move(proxy));
  if (auto it = rec->failing.find(name); it != rec->failing.end()) co_return std::unexpected(it->second);
  std::ofstream(target) << url;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> fake_sleep(GeodataRecorderPtr rec, Clock::time_point when) {
  if (rec->sleeps_left == 0) {
    rec->tunnel_holder->reset();
  } else {
    --rec->sleeps_left;
  }
  rec->now = std::max(rec->now, when);
  co_return;
}

asio::awaitable<config::ConfigResult<config::DnsConfig>> fake_dns(GeodataRecorderPtr rec) {
  if (rec->dns_error) co_return std::unexpected(config::ConfigError{*rec->dns_error});
  co_return config::DnsConfig{};
}

asio::awaitable<void> fake_reconcile(GeodataRecorderPtr rec) {
  ++rec->reconciles;
  co_return;
}

tunnel::RuleList geodata_rule_list(const std::vector<std::string>& lines) {
  const rules::GeodataIndexes indexes;
  tunnel::RuleList out;
  for (const auto& line : lines) out.push_back(*rules::parse_rule(line, indexes));
  return out;
}

// Every service is a plain lambda that hands values to a coroutine function.
GeodataServices geodata_fakes(const GeodataRecorderPtr& rec) {
  GeodataServices s;
  s.download = [rec](std::string url, fs::path target, common::OutboundProxyPtr proxy) {
    return fake_download(rec, std::move(url), std::move(target), std::move(proxy));
  };
  s.rebuild_rules = [rec](const config::RawConfig&,
                          config::ParserContextInputs) -> std::expected<config::ParserContext, std::string> {
    rec->rebuild_thread = std::this_thread::get_id();
    ++rec->rebuilds;
    if (rec->rebuild_throws) throw std::runtime_error("out of luck");
    if (rec->rebuild_error) return std::unexpected(*rec->rebuild_error);
    config::ParserContext built;
    built.rules = geodata_rule_list(rec->rule_lines);
    return built;
  };
  s.build = test::geodata_build_services([rec](const config::DnsBuildInput&) { return fake_dns(rec); });
  s.reconcile_dns = [rec](api::DnsHandles, api::NewResolver) { return fake_reconcile(rec); };
  s.now = [rec] { return rec->now; };
  s.sleep_until = [rec](Clock::time_point when) { return fake_sleep(rec, when); };
  return s;
}

common::OutboundProxyPtr direct_named() {
  return std::make_shared<common::PlainProxy>(
      std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, proxy::DirectOptions{}));
}

class GeodataFetchTest : public test::AsyncTest {
 protected:
  GeodataFetchTest() {
    rec_->start = rec_->now = Clock::time_point{} + hours(1000);
    rec_->tunnel_holder = &tunnel_;
    geodata_.mmdb_url = "http://127.0.0.1:1/Country.mmdb";
    geodata_.asn_url = "http://127.0.0.1:1/asn";
    geodata_.geosite_url = "http://127.0.0.1:1/geosite";
    geodata_.mmdb_path = home_ / "Country.mmdb";
    geodata_.asn_path = home_ / "GeoLite2-ASN.mmdb";
    geodata_.geosite_path = home_ / "geosite.dat";
    registry_ = std::make_shared<common::DialerRegistryCell>();
    tunnel_->update_routing(registry_of({first_}), geodata_rule_list({"MATCH,DIRECT"}), registry_);
  }

  static common::OutboundRegistryPtr registry_of(std::vector<common::OutboundProxyPtr> list) {
    auto r = std::make_shared<common::OutboundRegistry>();
    for (auto& p : list) r->emplace(std::string(p->name()), p);
    return r;
  }

  GeodataTaskInputs inputs(std::string_view yaml = "proxies: [{name: DIRECT, type: direct}]\n") {
    auto raw = config::parse_raw_config(std::string(yaml));
    EXPECT_TRUE(raw.has_value());
    return GeodataTaskInputs{test::geodata_run_records(std::move(*raw), tunnel_), geodata_, home_.path()};
  }

  void present(std::string_view name) { std::ofstream(home_ / name) << "old"; }

  GeodataRecorderPtr rec_ = std::make_shared<GeodataRecorder>();
  test::TempDir home_{"vesk-geofetch"};
  config::GeoDataConfig geodata_;
  common::DialerRegistryCellPtr registry_;
  common::OutboundProxyPtr first_ = direct_named();
  tunnel::TunnelPtr tunnel_ = tunnel::Tunnel::create();
};

TEST_F(GeodataFetchTest, StartupFetchesOnlyWhatIsMissing) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    bool geosite_dir;  // geosite.dat is a folder
    std::vector<std::string> fetched;
  };
  const Case cases[] = {
      {"all present", {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}, false, {}},
      {"a directory counts as present", {"Country.mmdb", "GeoLite2-ASN.mmdb"}, true, {}},
      {"one missing", {"Country.mmdb", "geosite.dat"}, false, {"GeoLite2-ASN.mmdb"}},
      {"none present", {}, false, {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(home_.path())) fs::remove_all(e.path());
    for (const auto& name : c.present) present(name);
    if (c.geosite_dir) fs::create_directory(home_ / "geosite.dat");
    rec_->downloads.clear();
    const std::size_t rebuilds = rec_->rebuilds;
    test::LogCapture logs("info");
    run(geodata_startup_fetch(inputs(), geodata_fakes(rec_)));
    EXPECT_EQ(rec_->downloads, c.fetched);
    EXPECT_EQ(rec_->rebuilds, rebuilds + (c.fetched.empty() ? 0 : 1));
    EXPECT_EQ(logs.contains("geodata startup-fetch: rules reloaded with downloaded DBs"), !c.fetched.empty());
    for (const auto& name : c.fetched)
      EXPECT_TRUE(logs.contains(fmt::format("geodata startup-fetch: {} missing at {}, downloading",
                                            name == "Country.mmdb"        ? "GeoIP MMDB"
                                            : name == "GeoLite2-ASN.mmdb" ? "ASN MMDB"
                                                                          : "geosite",
                                            (home_ / name).string())));
  }
}

TEST_F(GeodataFetchTest, StartupFailuresAndTheDownloadProxy) {
  // The first "proxies" entry is in the registry: every download goes
  // through it. A failed row is logged and the next one tried; one success
  // is enough for a rebuild, whose rules replace the running ones.
  present("Country.mmdb");
  rec_->failing["GeoLite2-ASN.mmdb"] = "fetching http://127.0.0.1:1/asn: HTTP status 404";
  geodata_.geosite_path = home_ / "deep" / "er" / "geosite.dat";
  fs::create_directories(home_ / "deep" / "er");
  {
    test::LogCapture logs("info");
    run(geodata_startup_fetch(inputs(), geodata_fakes(rec_)));
    EXPECT_TRUE(logs.contains("WARN vesk_app::geodata_fetch: geodata startup-fetch: ASN MMDB download failed: "
                              "fetching http://127.0.0.1:1/asn: HTTP status 404"));
    EXPECT_TRUE(logs.contains("geodata startup-fetch: rules reloaded with downloaded DBs"));
    EXPECT_TRUE(logs.contains("Rules updated (needs_ip_resolution=true, needs_process_lookup=false)"));
  }
  EXPECT_EQ(rec_->proxies, (std::vector<common::OutboundProxyPtr>{first_, first_}));
  EXPECT_EQ(rec_->rebuilds, 1u);
  // The registry and its slot stay; only the rules changed.
  EXPECT_EQ(tunnel_->current_routing()->registry->at("DIRECT"), first_);
  EXPECT_EQ(tunnel_->current_routing()->registry_slot, registry_);
  EXPECT_EQ(tunnel_->current_routing()->rules->size(), 2u);
  // The rebuild parsed the databases off the worker thread.
  EXPECT_NE(rec_->rebuild_thread, std::this_thread::get_id());

  // No entry of that name in the registry, or no "proxies": direct. All
  // downloads failed: no rebuild.
  fs::remove(home_ / "deep" / "er" / "geosite.dat");
  rec_->failing["geosite.dat"] = "nope";
  for (const char* yaml : {"proxies: [{name: elsewhere, type: direct}]\n", "{}\n"}) {
    rec_->proxies.clear();
    run(geodata_startup_fetch(inputs(yaml), geodata_fakes(rec_)));
    EXPECT_EQ(rec_->proxies, (std::vector<common::OutboundProxyPtr>{nullptr, nullptr}));
  }
  EXPECT_EQ(rec_->rebuilds, 1u);
}

TEST_F(GeodataFetchTest, ConfiguredPathsOutsideTheHomeAreRefused) {
  test::TempDir elsewhere{"vesk-geofetch-out"};
  present("Country.mmdb");
  present("GeoLite2-ASN.mmdb");
  geodata_.geosite_path = elsewhere / "geosite.dat";
  test::LogCapture logs("info");
  run(geodata_startup_fetch(inputs(), geodata_fakes(rec_)));
  EXPECT_TRUE(rec_->downloads.empty());
  EXPECT_FALSE(fs::exists(elsewhere / "geosite.dat"));
  EXPECT_TRUE(logs.contains(
      fmt::format("geodata startup-fetch: geosite missing at {}, downloading", (elsewhere / "geosite.dat").string())));
  EXPECT_TRUE(logs.contains(fmt::format("geodata startup-fetch: geosite download failed: geodata path '{}' escapes "
                                        "the home directory '{}'",
                                        (elsewhere / "geosite.dat").string(), home_.path().string())));
  EXPECT_EQ(rec_->rebuilds, 0u);

  // An existing database outside the home is read, not fetched.
  std::ofstream(elsewhere / "geosite.dat") << "x";
  test::LogCapture quiet("info");
  run(geodata_startup_fetch(inputs(), geodata_fakes(rec_)));
  EXPECT_FALSE(quiet.contains("download failed"));
}

TEST_F(GeodataFetchTest, UpdaterTicksOnePeriodApartWithoutBursts) {
  struct Case {
    const char* what;
    std::uint32_t interval_hours;
    std::vector<hours> takes;
    std::size_t cycles;
    std::vector<hours> at;
  };
  const Case cases[] = {
      {"first cycle one period after the start", 24, {}, 3, {hours(24), hours(48), hours(72)}},
      // A 30 h cycle of a 24 h period: the missed tick comes once, late, and
      // the next one a full period after it (not at 72 h).
      {"a long cycle delays the next tick", 24, {hours(30)}, 3, {hours(24), hours(54), hours(78)}},
      {"two long cycles", 2, {hours(5), hours(3)}, 3, {hours(2), hours(7), hours(10)}},
      {"the ceiling in 64 bits", 87'600, {}, 2, {hours(87'600), hours(175'200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tunnel_ = tunnel::Tunnel::create();
    tunnel_->update_routing(registry_of({first_}), geodata_rule_list({"MATCH,DIRECT"}), nullptr);
    rec_->cycles.clear();
    rec_->start = rec_->now;
    rec_->cycle_takes = c.takes;
    rec_->sleeps_left = c.cycles;
    geodata_.auto_update_interval_hours = c.interval_hours;
    test::LogCapture logs("info");
    run(geodata_auto_update(inputs(), geodata_fakes(rec_)));
    EXPECT_EQ(rec_->cycles, c.at);
    EXPECT_TRUE(logs.contains("INFO vesk_app::geodata_fetch: tunnel dropped; stopping geodata auto-update loop"));
  }
}

TEST_F(GeodataFetchTest, UpdaterCycleOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> failing;
    std::optional<std::string> rebuild_error;
    bool rebuild_throws;
    std::optional<std::string> dns_error;
    std::vector<std::string> logged;
    std::size_t rebuilds;
    std::size_t reconciles;
  };
  const Case cases[] = {
      {"both fail",
       {"GeoLite2-ASN.mmdb", "geosite.dat"},
       {},
       false,
       {},
       {"WARN vesk_app::geodata_fetch: geodata auto-update: ASN MMDB download failed: down",
        "WARN vesk_app::geodata_fetch: geodata auto-update: geosite download failed: down",
        "WARN vesk_app::geodata_fetch: geodata auto-update: all downloads failed; rules not reloaded"},
       0,
       0},
      {"only geosite succeeds",
       {"GeoLite2-ASN.mmdb"},
       {},
       false,
       {},
       {"INFO vesk_app::geodata_fetch: geodata auto-update: rules reloaded with updated DBs",
        "INFO vesk_tunnel::tunnel: Rules updated (needs_ip_resolution=true, needs_process_lookup=false)"},
       1,
       1},
      {"the build fails",
       {},
       "bad rule: GEOSITE,nope",
       false,
       {},
       {"WARN vesk_app::geodata_fetch: geodata auto-update: rule rebuild failed after DB download: bad rule: "
        "GEOSITE,nope"},
       1,
       0},
      {"the build task fails",
       {},
       {},
       true,
       {},
       {"WARN vesk_app::geodata_fetch: geodata auto-update: rule rebuild task failed after DB download: out of luck"},
       1,
       0},
      {"the DNS republish fails: rules installed, resolver kept",
       {},
       {},
       false,
       "bad nameserver",
       {"WARN vesk_app::geodata_fetch: geodata auto-update: dns republish skipped: bad nameserver",
        "INFO vesk_app::geodata_fetch: geodata auto-update: rules reloaded with updated DBs"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tunnel_ = tunnel::Tunnel::create();
    tunnel_->update_routing(registry_of({first_}), geodata_rule_list({"MATCH,DIRECT"}), nullptr);
    present("GeoLite2-ASN.mmdb");
    const auto before = tunnel_->current_routing();
    rec_->failing.clear();
    for (const auto& f : c.failing) rec_->failing[f] = "down";
    rec_->rebuild_error = c.rebuild_error;
    rec_->rebuild_throws = c.rebuild_throws;
    rec_->dns_error = c.dns_error;
    rec_->rebuilds = rec_->reconciles = 0;
    rec_->sleeps_left = 1;
    test::LogCapture logs("info");
    run(geodata_auto_update(inputs(), geodata_fakes(rec_)));
    const auto events = logs.events();
    for (const auto& line : c.logged) EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
    EXPECT_EQ(rec_->rebuilds, c.rebuilds);
    EXPECT_EQ(rec_->reconciles, c.reconciles);
    // The updater never fetches the country database; a failed ASN download
    // leaves the file as it was.
    EXPECT_EQ(std::count(rec_->downloads.begin(), rec_->downloads.end(), "Country.mmdb"), 0);
    std::ifstream asn(home_ / "GeoLite2-ASN.mmdb");
    std::string content((std::istreambuf_iterator<char>(asn)), {});
    EXPECT_EQ(content == "old", c.failing.size() > 0 && c.failing[0] == "GeoLite2-ASN.mmdb");
    rec_->downloads.clear();
    (void)before;
  }
}

}  // namespace
}  // namespace vesk::app
