// vesk as a new user runs it: the built executable, in a network namespace
// with only loopback up (the fixed ports cannot collide and nothing leaves
// the machine), with nginx as the site behind the proxy. First on
// examples/config.yaml as written, where names go to the machine's own
// resolver; then on the test's own configuration, where vesk's DNS asks
// dnsmasq and serves a local DNS server. curl goes through the mixed port as
// an HTTP proxy and as SOCKS5, dig asks the local DNS server, and SIGINT or
// SIGTERM ends the run. Last, a new user's first start fetches the geodata
// databases from nginx and rebuilds the rules while curl keeps going, and a
// subscription served by nginx is refreshed at start, its rules enforced and
// the configuration file written back.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/geodata_nginx.hpp"
#include "support/netns.hpp"
#include "support/nginx.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The addresses both configurations name.
constexpr std::uint16_t kMixedPort = 7890;
constexpr const char* kDnsListenPort = "1053";
constexpr std::uint16_t kUpstreamPort = 5353;
constexpr std::uint16_t kSitePort = 8080;
constexpr const char* kPage = "vesk-e2e-page";

const fs::path kExample = fs::path(VESK_SOURCE_DIR) / "examples" / "config.yaml";
const fs::path kOwnConfig = fs::path(VESK_SOURCE_DIR) / "tests" / "interop" / "data" / "end_to_end.yaml";
const fs::path kGeodataConfig = fs::path(VESK_SOURCE_DIR) / "tests" / "interop" / "data" / "end_to_end_geodata.yaml";
constexpr std::uint16_t kGeodataPort = 8089;
constexpr std::uint16_t kSubscriptionSitePort = 8092;

bool end_to_end_interop_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// stop_and_drain signals vesk, waits for its end and reads the rest of its
// output; returns the exit status.
int stop_and_drain(test::ChildProcess& vesk, int sig) {
  const int status = vesk.stop(sig);
  (void)vesk.wait_for_line([](std::string_view) { return false; });  // to the end of the output
  return status;
}

class EndToEnd : public ::testing::Test {
 protected:
  test::ThreadNetns netns_;
  test::TempDir home_{"vesk-e2e"};
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  test::ScopedEnv colour_env_{"NO_COLOR", "1"};
  std::unique_ptr<test::ChildProcess> dnsmasq_;
  std::unique_ptr<test::ChildProcess> nginx_;

  void SetUp() override {
    ASSERT_EQ(test::run_command({"ip", "link", "set", "lo", "up"}), 0);
    const fs::path www = home_.path() / "nginx";
    fs::create_directories(www);
    test::write_nginx_conf(www, "  server { listen 127.0.0.1:" + std::to_string(kSitePort) +
                                    "; location / { return 200 \"" + kPage + "\"; } }");
    nginx_ = std::make_unique<test::ChildProcess>(test::nginx_argv(www));
    ASSERT_TRUE(test::wait_for_tcp_port(kSitePort)) << nginx_->output();
  }

  // The upstream resolver of the test's own configuration: every test name
  // resolves to this machine.
  void start_dnsmasq() {
    dnsmasq_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv", "--no-hosts",
        "--port=" + std::to_string(kUpstreamPort), "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=",
        "--address=/vesk.test/127.0.0.1"});
    ASSERT_TRUE(test::wait_for_tcp_port(kUpstreamPort)) << dnsmasq_->output();
  }

  // The command scripts/run ends with, after its setup and build.
  std::unique_ptr<test::ChildProcess> start_vesk(const fs::path& config) {
    const fs::path state = home_.path() / ".config" / "vesk";
    fs::create_directories(state);
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{VESK_EXECUTABLE, "-d", state.string(), "-f", config.string()});
  }

  // Fetches `site` through both kinds of proxy and expects the page, and
  // `rejected` (a domain the rules refuse) to fail without reaching nginx.
  static void expect_proxied(const std::string& site, const std::string& rejected) {
    const std::vector<std::vector<std::string>> proxies = {
        {"-x", "http://127.0.0.1:" + std::to_string(kMixedPort)},
        {"--socks5-hostname", "127.0.0.1:" + std::to_string(kMixedPort)},
    };
    for (const auto& proxy : proxies) {
      SCOPED_TRACE(proxy[0]);
      auto page = curl(proxy, site);
      EXPECT_EQ(page.status, 0) << page.err;
      EXPECT_EQ(page.out, kPage);
      auto refused = curl(proxy, rejected);
      EXPECT_FALSE(end_to_end_interop_has(refused.out, kPage)) << refused.out;
      EXPECT_NE(refused.status, 0);
    }
  }

  static test::CapturedRun curl(std::vector<std::string> proxy, const std::string& url) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), proxy.begin(), proxy.end());
    argv.push_back(url);
    return test::run_captured(argv);
  }
};

// The example as written needs no resolver program: "localhost" comes from
// the machine's own resolver (its hosts file).
TEST_F(EndToEnd, ExampleAsWrittenProxiesAndStopsOnSigint) {
  auto vesk = start_vesk(kExample);
  ASSERT_TRUE(vesk->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk->output();
  expect_proxied("http://localhost:" + std::to_string(kSitePort) + "/",
                 "http://ads.example:" + std::to_string(kSitePort) + "/");
  EXPECT_EQ(stop_and_drain(*vesk, SIGINT), 0) << vesk->output();
  EXPECT_TRUE(end_to_end_interop_has(vesk->output(), "Shutting down...")) << vesk->output();
}

TEST_F(EndToEnd, OwnResolverProxiesAndServesDns) {
  start_dnsmasq();
  auto vesk = start_vesk(kOwnConfig);
  ASSERT_TRUE(vesk->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk->output();
  expect_proxied("http://www.vesk.test:8080/", "http://ads.vesk.test:8080/");

  auto dig = test::run_captured({"dig", "@127.0.0.1", "-p", kDnsListenPort, "+short", "+time=5", "+tries=1",
                                 "www.vesk.test", "A"});
  EXPECT_EQ(dig.status, 0) << dig.err;
  EXPECT_EQ(dig.out, "127.0.0.1\n");

  EXPECT_EQ(stop_and_drain(*vesk, SIGINT), 0) << vesk->output();
}

TEST_F(EndToEnd, SigtermStopsAndATakenPortIsSkipped) {
  // socat holds the mixed port: that listener is logged and skipped, the
  // DNS server still runs.
  test::ChildProcess socat({"socat", "TCP-LISTEN:" + std::to_string(kMixedPort) + ",bind=127.0.0.1,reuseaddr,fork",
                            "SYSTEM:true"});
  ASSERT_TRUE(test::wait_for_tcp_port(kMixedPort)) << socat.output();

  start_dnsmasq();
  auto vesk = start_vesk(kOwnConfig);
  ASSERT_TRUE(vesk->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk->output();
  EXPECT_TRUE(end_to_end_interop_has(vesk->output(), "listener 'mixed': bind 127.0.0.1:7890 failed: Address already in use"))
      << vesk->output();

  auto dig = test::run_captured({"dig", "@127.0.0.1", "-p", kDnsListenPort, "+short", "+time=5", "+tries=1",
                                 "www.vesk.test", "A"});
  EXPECT_EQ(dig.out, "127.0.0.1\n") << dig.err;

  EXPECT_EQ(stop_and_drain(*vesk, SIGTERM), 0) << vesk->output();
  EXPECT_TRUE(end_to_end_interop_has(vesk->output(), "Shutting down...")) << vesk->output();
}

// DNS server sockets share their port only with this process's own rebinds:
// a second vesk on the same dns.listen still fails at start.
TEST_F(EndToEnd, SecondInstanceOnTheSameDnsListenFailsAtStart) {
  start_dnsmasq();
  auto first = start_vesk(kOwnConfig);
  ASSERT_TRUE(first->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << first->output();

  auto second = start_vesk(kOwnConfig);
  const auto refused = second->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "dns.listen 127.0.0.1:1053: "); });
  ASSERT_TRUE(refused) << second->output();
  EXPECT_TRUE(end_to_end_interop_has(*refused, "Address already in use")) << *refused;
  (void)second->wait_for_line([](std::string_view) { return false; });  // to the end of its output
  std::optional<int> status;
  for (int i = 0; i < 100 && !(status = second->exited()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(status) << second->output();
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(end_to_end_interop_has(second->output(), "vesk is running")) << second->output();

  auto dig = test::run_captured({"dig", "@127.0.0.1", "-p", kDnsListenPort, "+short", "+time=5", "+tries=1",
                                 "www.vesk.test", "A"});
  EXPECT_EQ(dig.out, "127.0.0.1\n") << dig.err;
  EXPECT_EQ(stop_and_drain(*first, SIGINT), 0) << first->output();
}

// A new user's first start: no database anywhere. The build fetches
// geosite.dat for its GEOSITE rule, the start-up fetch the other two (the
// country database slowly, so that the proxy serves while it comes), then
// the rules are rebuilt; curl through the mixed port never fails on the way.
TEST_F(EndToEnd, FirstStartFetchesTheGeodataAndRebuildsWhileServing) {
  test::TempDir site{"vesk-e2e-geodata"};
  const fs::path www = site.path() / "www";
  fs::create_directories(www);
  test::write_geodata_databases(www);
  ASSERT_FALSE(HasFatalFailure());
  test::write_nginx_conf(site.path(), "  server { listen 127.0.0.1:" + std::to_string(kGeodataPort) + "; root " +
                                          www.string() + "; location = /Country.mmdb { limit_rate 800; } }");
  test::ChildProcess geodata_site(test::nginx_argv(site.path()));
  ASSERT_TRUE(test::wait_for_tcp_port(kGeodataPort)) << geodata_site.output();

  auto vesk = start_vesk(kGeodataConfig);
  ASSERT_TRUE(vesk->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk->output();
  const std::string site_url = "http://127.0.0.1:" + std::to_string(kSitePort) + "/";
  const std::string rejected = "http://" + std::string(test::kGeositeDomain) + ":" + std::to_string(kSitePort) + "/";
  expect_proxied(site_url, rejected);

  // curl goes on through the proxy while the rebuild happens.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::string> failures;
  std::thread loop([&] {
    while (!stop.load()) {
      auto page = curl({"-x", "http://127.0.0.1:" + std::to_string(kMixedPort)}, site_url);
      if (page.status == 0 && page.out == kPage)
        ++served;
      else
        failures.push_back(page.err);
    }
  });
  const auto reloaded = vesk->wait_for_line(
      [](std::string_view l) { return end_to_end_interop_has(l, "geodata startup-fetch: rules reloaded with downloaded DBs"); });
  // One more round after the swap.
  const int at_reload = served.load();
  while (failures.empty() && served.load() == at_reload) std::this_thread::yield();
  stop = true;
  loop.join();
  ASSERT_TRUE(reloaded) << vesk->output();
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? std::string() : failures.front());
  EXPECT_GT(at_reload, 0);
  expect_proxied(site_url, rejected);

  const fs::path state = home_.path() / ".config" / "vesk";
  for (const char* name : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) {
    struct stat st;
    ASSERT_EQ(::stat((state / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(fs::file_size(state / name), fs::file_size(www / name)) << name;
  }
  EXPECT_EQ(stop_and_drain(*vesk, SIGINT), 0) << vesk->output();
  EXPECT_FALSE(end_to_end_interop_has(vesk->output(), "download failed")) << vesk->output();
}

// A configuration with one subscription to nginx: the refresh at start
// merges its rule, which curl then meets, and writes the file back (mode
// kept, the previous content beside it); from --config-string the same
// refresh is committed and reported as not persisted.
class EndToEndSubscription : public EndToEnd {
 protected:
  test::TempDir site_{"vesk-e2e-sub"};
  std::unique_ptr<test::ChildProcess> sub_site_;
  fs::path config_ = home_.path() / "conf" / "config.yaml";
  std::string yaml_ = fmt::format(
      "mixed-port: {}\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: info\n"
      "rules:\n  - MATCH,DIRECT\n"
      "subscriptions:\n  - {{name: e2e, url: 'http://127.0.0.1:{}/sub.yaml?token=hush', interval: 3600}}\n",
      kMixedPort, kSubscriptionSitePort);

  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    const fs::path www = site_.path() / "www";
    fs::create_directories(www);
    std::ofstream(www / "sub.yaml") << "proxies: []\nrules:\n  - DOMAIN,localhost,REJECT\n";
    test::write_nginx_conf(site_.path(), "  server { listen 127.0.0.1:" + std::to_string(kSubscriptionSitePort) +
                                             "; root " + www.string() + "; }");
    sub_site_ = std::make_unique<test::ChildProcess>(test::nginx_argv(site_.path()));
    ASSERT_TRUE(test::wait_for_tcp_port(kSubscriptionSitePort)) << sub_site_->output();
    fs::create_directories(config_.parent_path());
    std::ofstream(config_) << yaml_;
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  static std::string e2e_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Past the first pass: the site is served by address, and refused under
  // "localhost" (which the machine resolves), the subscription rule's name.
  static void expect_subscription_rule() {
    const std::vector<std::string> proxy{"-x", "http://127.0.0.1:" + std::to_string(kMixedPort)};
    auto page = curl(proxy, "http://127.0.0.1:" + std::to_string(kSitePort) + "/");
    EXPECT_EQ(page.out, kPage) << page.err;
    auto refused = curl(proxy, "http://localhost:" + std::to_string(kSitePort) + "/");
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(end_to_end_interop_has(refused.out, kPage)) << refused.out;
  }
};

TEST_F(EndToEndSubscription, RefreshedAtStartEnforcedAndWrittenBack) {
  auto vesk = start_vesk(config_);
  const auto saved = vesk->wait_for_line(
      [](std::string_view l) { return end_to_end_interop_has(l, "Config saved to"); });
  ASSERT_TRUE(saved) << vesk->output();
  // The first pass runs beside the rest of the start.
  ASSERT_TRUE(end_to_end_interop_has(vesk->output(), "vesk is running") ||
              vesk->wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk->output();
  EXPECT_TRUE(end_to_end_interop_has(vesk->output(), "Subscription 'e2e' refreshed successfully")) << vesk->output();
  EXPECT_FALSE(end_to_end_interop_has(vesk->output(), "hush")) << vesk->output();
  expect_subscription_rule();

  const std::string written = e2e_file_text(config_);
  EXPECT_TRUE(end_to_end_interop_has(written, "DOMAIN,localhost,REJECT")) << written;
  EXPECT_TRUE(end_to_end_interop_has(written, "last-updated")) << written;
  EXPECT_EQ(e2e_file_text(config_.string() + ".bak"), yaml_);
  struct stat st;
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(stop_and_drain(*vesk, SIGINT), 0) << vesk->output();
}

TEST_F(EndToEndSubscription, FromConfigStringCommittedNotPersisted) {
  auto encoded = test::run_captured({"base64", "-w0", config_.string()});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  fs::remove(config_);
  const fs::path state = home_.path() / ".config" / "vesk";
  fs::create_directories(state);
  test::ChildProcess vesk({VESK_EXECUTABLE, "-d", state.string(), "--config-string", encoded.out});
  const auto warned = vesk.wait_for_line([](std::string_view l) {
    return end_to_end_interop_has(l, "subscription 'e2e' refreshed but not persisted — no backing config file "
                                     "(--config-string)");
  });
  ASSERT_TRUE(warned) << vesk.output();
  ASSERT_TRUE(end_to_end_interop_has(vesk.output(), "vesk is running") ||
              vesk.wait_for_line([](std::string_view l) { return end_to_end_interop_has(l, "vesk is running"); }))
      << vesk.output();
  expect_subscription_rule();
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_EQ(stop_and_drain(vesk, SIGINT), 0) << vesk.output();
}

}  // namespace
}  // namespace vesk
