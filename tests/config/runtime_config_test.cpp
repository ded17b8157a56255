#include "config/runtime_config.hpp"

#include "common/asio_frame_warning.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/late_host_lookup.hpp"
#include "config/raw_config_fixture.hpp"
#include "dns/resolver.hpp"
#include "proxy/builtin/builtins.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using Awaitable = asio::awaitable<std::expected<void, std::string>>;

// Fakes behind every service: each call is recorded in order, and each can
// be told to fail.
struct Fakes {
  std::vector<std::string> calls;
  std::optional<std::string> ech_error;
  std::set<std::string> bad_providers;
  std::optional<std::string> load_error;
  std::string throws;  // the name of a blocking service that throws
  std::string registry_error;
  std::vector<std::string> failing_downloads;
  std::vector<std::pair<std::string, fs::path>> downloads;
  std::vector<common::OutboundProxyPtr> download_proxies;
  std::vector<ParserContextInputs> registries;
  std::vector<ParserContextInputs> contexts;
  // What the DNS build was given (the input itself holds references).
  struct DnsSeen {
    rules::GeositeDbPtr geosite;
    std::optional<fs::path> config_dir;
    std::optional<std::string> geoip_path;
    dns::ResolverPtr previous;
  };
  std::optional<DnsSeen> dns;
  dns::ResolverPtr dns_resolver = std::make_shared<dns::Resolver>(dns::ResolverParts{});
  std::vector<fs::path> stores;
  std::size_t registry_size = 7;
  common::OutboundProxyPtr first_proxy = proxy::make_builtin_outbounds({}).front();  // stands for "p1"

  void maybe_throw(const std::string& what) {
    calls.push_back(what);
    if (throws == what) throw std::runtime_error("boom");
  }

  RuntimeBuildServices services(bool test_mode = false) {
    RuntimeBuildServices s;
    s.test_mode = test_mode;
    s.preresolve_ech = [this](std::vector<yaml::Value>&, bool) -> Awaitable {
      calls.push_back("ech");
      if (ech_error) co_return std::unexpected(*ech_error);
      co_return std::expected<void, std::string>{};
    };
    s.build_proxy_provider = [this](std::string_view name, const RawProxyProvider& raw,
                                    const std::optional<fs::path>& home, bool ipv6, bool strict,
                                    common::DialerRegistryCellPtr slot) -> std::expected<ProxyProviderPtr, std::string> {
      calls.push_back("provider " + std::string(name));
      if (bad_providers.contains(std::string(name))) return std::unexpected("bad type");
      return build_proxy_provider(name, raw, home, ipv6, strict, std::move(slot));
    };
    s.load_proxy_provider = [this](ProxyProviderPtr p, bool) -> Awaitable {
      calls.push_back("load " + p->name());
      if (load_error) co_return std::unexpected(*load_error);
      co_return std::expected<void, std::string>{};
    };
    s.open_selector_store = [this](fs::path path) {
      maybe_throw("store");
      stores.push_back(path);
      return std::make_shared<proxy::SelectorStore>(path, proxy::Selections{});
    };
    s.build_context_outbounds = [this](const RawConfig&,
                                       const ParserContextInputs& in) -> std::expected<ContextOutbounds, std::string> {
      maybe_throw("registry");
      registries.push_back(in);
      if (!registry_error.empty()) return std::unexpected(registry_error);
      return ContextOutbounds{in.proxy_providers.value_or(ProxyProviders{}), {{"p1", first_proxy}}};
    };
    s.prefetch_payloads = [this](const RawMap<RawRuleProvider>&, const RuleProviderBuildContext&) {
      maybe_throw("payloads");
      return RulePayloadMap{};
    };
    s.download_geodata_file = [this](std::string url, fs::path target, common::OutboundProxyPtr proxy) -> Awaitable {
      calls.push_back("download");
      downloads.emplace_back(url, target);
      download_proxies.push_back(proxy);
      if (std::find(failing_downloads.begin(), failing_downloads.end(), url) != failing_downloads.end())
        co_return std::unexpected("HTTP 404");
      co_return std::expected<void, std::string>{};
    };
    s.build_geodata_indexes = [this](const RawConfig&, const GeoDataConfig&, const RuleProviderPayloads&, bool)
        -> ConfigResult<rules::GeodataIndexes> {
      maybe_throw("indexes");
      rules::GeodataIndexes out;
      out.geosite = std::make_shared<rules::GeositeDb>();
      return out;
    };
    s.build_parser_context = [this](const RawConfig&,
                                    ParserContextInputs in) -> std::expected<ParserContext, std::string> {
      maybe_throw("context");
      contexts.push_back(in);
      ParserContext out;
      for (std::size_t i = 0; i < registry_size; ++i) out.registry.emplace("o" + std::to_string(i), first_proxy);
      return out;
    };
    s.build_rule_providers = [this](const RuleProviderLoadInputs&) -> std::expected<RuleProviderMap, std::string> {
      maybe_throw("rule-providers");
      return RuleProviderMap{};
    };
    s.build_dns_config = [this](const DnsBuildInput& in) -> asio::awaitable<ConfigResult<DnsConfig>> {
      calls.push_back("dns");
      dns.emplace(DnsSeen{in.geosite, in.config_dir, in.geoip_path, in.previous});
      DnsConfig out;
      out.enabled = in.raw.dns && in.raw.dns->enable.value_or(false);
      out.resolver = dns_resolver;
      co_return out;
    };
    return s;
  }
};

class RuntimeBuild : public test::AsyncTest {
 protected:
  test::TempDir tmp{"vesk-runtime"};
  // Default geodata paths land in the temporary folder, empty at first.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  Fakes fakes;

  ConfigResult<RuntimeConfig> build(std::string_view yaml, std::optional<fs::path> home = std::nullopt,
                                    bool test_mode = false) {
    return run(build_runtime_config(parse_ok(yaml), std::move(home), fakes.services(test_mode)));
  }
  std::string build_error(std::string_view yaml, std::optional<fs::path> home = std::nullopt) {
    auto r = build(yaml, std::move(home));
    return r ? "built" : r.error().message;
  }
};

TEST_F(RuntimeBuild, EmptyConfigurationBuilds) {
  test::LogCapture log("info");
  auto r = build("");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->mode, common::Mode::Rule);
  EXPECT_EQ(r->log_level, "info");
  EXPECT_EQ(r->bind_address, "127.0.0.1");
  EXPECT_FALSE(r->ipv6);
  EXPECT_FALSE(r->allow_lan);
  EXPECT_TRUE(r->proxy_providers->empty());
  EXPECT_TRUE(r->rule_providers->empty());
  EXPECT_EQ(r->selector_store, nullptr);
  EXPECT_FALSE(r->controller.external_controller.has_value());
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"indexes", "registry", "dns", "context"}));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO vesk_config: Config loaded: mode=rule, proxies=7, rules=0"}));
}

TEST_F(RuntimeBuild, PlainSettings) {
  struct Case {
    std::string yaml;
    common::Mode mode;
    std::string bind;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"mode: Global", common::Mode::Global, "127.0.0.1", ""},
      {"mode: direct\nbind-address: '*'", common::Mode::Direct, "0.0.0.0", ""},
      {"bind-address: ''", common::Mode::Rule, "0.0.0.0", ""},
      {"bind-address: 192.168.1.2", common::Mode::Rule, "192.168.1.2", ""},
      {"mode: bogus", common::Mode::Rule, "127.0.0.1",
       "WARN vesk_config: mode: unknown tunnel mode: bogus; defaulting to 'rule'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    test::LogCapture log("warn");
    auto r = build(c.yaml);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->bind_address, c.bind);
    EXPECT_EQ(log.events(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  auto r = build("log-level: debug\nipv6: true\nallow-lan: true\nsecret: s3\nexternal-ui-url: 'http://x/ui.zip'\n"
                 "external-controller: '127.0.0.1:9090'");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->log_level, "debug");
  EXPECT_TRUE(r->ipv6 && r->allow_lan);
  EXPECT_EQ(r->controller.secret, "s3");
  EXPECT_EQ(r->controller.external_ui_url, "http://x/ui.zip");
  ASSERT_TRUE(r->controller.external_controller.has_value());
  EXPECT_EQ(r->controller.external_controller->port, 9090);
}

// What strict mode turns into errors, and what every mode refuses.
TEST_F(RuntimeBuild, StrictAndLenientMatrix) {
  fakes.ech_error = "ech-opts: enabled without config";
  fakes.bad_providers = {"bad"};
  const std::string providers = "proxy-providers: {bad: {type: http, url: 'http://127.0.0.1:9/p'}}\n";
  const std::string tun_error = build_tun_config(parse_ok("tun: {mtu: 100}").tun, std::nullopt).error().message;
  struct Case {
    std::string yaml;
    std::string lenient;  // "built" or the error
    std::string strict;
  };
  const std::vector<Case> cases = {
      {"mode: bogus", "built", "mode: unknown tunnel mode: bogus (strict mode)"},
      {providers, "built", "proxy-provider 'bad' failed to load (strict mode): bad type"},
      {"proxies: []", "ech-opts: enabled without config (strict mode)",
       "ech-opts: enabled without config (strict mode)"},
      {"geodata: {auto-update-interval: 0}", "geodata.auto-update-interval must be at least 1 hour (got 0)",
       "geodata.auto-update-interval must be at least 1 hour (got 0)"},
      {"tun: {mtu: 100}", tun_error, tun_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(build_error(c.yaml), c.lenient);
    EXPECT_EQ(build_error(c.yaml + "\nstrict: true"), c.strict);
  }
  test::LogCapture log("warn");
  EXPECT_EQ(build_error(providers), "built");
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "WARN vesk_config: failed to create proxy-provider, skipping provider=bad error=bad type"}));
}

TEST_F(RuntimeBuild, ProxyProvidersLoadUnlessTesting) {
  const std::string yaml =
      "proxy-providers: {a: {type: file, path: a.yaml}, b: {type: file, path: b.yaml}}\n";
  auto r = build(yaml, tmp.path());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->proxy_providers->size(), 2u);
  EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "load a"), 1);
  // The registry build takes the providers as built, with their slot.
  ASSERT_EQ(fakes.registries.size(), 1u);
  ASSERT_TRUE(fakes.registries[0].proxy_providers.has_value());
  EXPECT_EQ(fakes.registries[0].proxy_providers->size(), 2u);
  EXPECT_EQ(fakes.registries[0].provider_registry, r->proxy_provider_slot);

  fakes = {};
  ASSERT_TRUE(build(yaml, tmp.path(), /*test_mode=*/true).has_value());
  EXPECT_EQ(std::count_if(fakes.calls.begin(), fakes.calls.end(), [](auto& c) { return c.starts_with("load"); }), 0);

  fakes = {};
  fakes.load_error = "invalid document";
  EXPECT_EQ(build_error(yaml + "strict: true", tmp.path()), "proxy-provider 'a': invalid document");
}

TEST_F(RuntimeBuild, SelectorStoreOnlyWithAHomeDirectory) {
  auto without = build("");
  ASSERT_TRUE(without.has_value());
  EXPECT_TRUE(fakes.stores.empty());
  EXPECT_FALSE(fakes.registries[0].store.has_value());

  auto with = build("", tmp.path());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(fakes.stores, (std::vector<fs::path>{tmp / "selector-cache.json"}));
  ASSERT_TRUE(fakes.registries.back().store.has_value());
  EXPECT_EQ(fakes.registries.back().store->store, with->selector_store);
}

TEST_F(RuntimeBuild, ProxyLayerPrefetchOnlyWhenADownloadCanUseIt) {
  const std::string proxies = "proxies: [{name: p1, type: direct}]\n";
  const std::string inline_rp = "rule-providers: {i: {type: inline, behavior: domain, payload: [a.com]}}\n";
  const std::string http_rp = "rule-providers: {h: {type: http, behavior: domain, url: 'http://127.0.0.1:9/x'}}\n";
  struct Case {
    std::string yaml;
    bool prefetch;
  };
  const std::vector<Case> cases = {
      {proxies + inline_rp, false},
      {proxies + http_rp, true},
      {http_rp, false},
      {proxies + "rules: ['GEOIP,CN,DIRECT']", true},
      {proxies + "rules: ['DOMAIN,a.com,DIRECT']", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    fakes = {};
    ASSERT_EQ(build_error(c.yaml), "built");
    // Built once either way: before the downloads when they can use it.
    EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "registry"), 1);
    const auto at = [&](const char* call) { return std::find(fakes.calls.begin(), fakes.calls.end(), call); };
    EXPECT_EQ(at("registry") < at("indexes"), c.prefetch);
  }
}

TEST_F(RuntimeBuild, GeodataDownloadsInOrderThroughTheFirstProxy) {
  const std::string yaml =
      "proxies: [{name: p1, type: direct}]\n"
      "geodata: {url: {mmdb: 'http://u:pw@h/country?k=1', asn: 'http://h/asn', geosite: 'http://h/geosite'}}\n"
      "rules: ['GEOSITE,cn,DIRECT', 'IP-ASN,1,DIRECT', 'GEOIP,CN,DIRECT']\n";
  fakes.failing_downloads = {"http://h/asn"};
  test::LogCapture log("info");
  ASSERT_EQ(build_error(yaml), "built");
  const fs::path dir = tmp / "xdg" / "vesk";
  EXPECT_EQ(fakes.downloads, (std::vector<std::pair<std::string, fs::path>>{
                                 {"http://u:pw@h/country?k=1", dir / "Country.mmdb"},
                                 {"http://h/asn", dir / "GeoLite2-ASN.mmdb"},
                                 {"http://h/geosite", dir / "geosite.dat"}}));
  EXPECT_EQ(fakes.download_proxies, (std::vector<common::OutboundProxyPtr>(3, fakes.first_proxy)));
  const auto events = log.events();
  // The logged URL loses userinfo and query; a failure only warns.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "INFO vesk_config: geodata: downloading http://h/country to " + (dir / "Country.mmdb").string()),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "WARN vesk_config: geodata: failed to download http://h/asn \xE2\x80\x94 HTTP 404"),
            events.end());

  // Testing the configuration fetches nothing.
  fakes = {};
  ASSERT_TRUE(build(yaml, std::nullopt, /*test_mode=*/true).has_value());
  EXPECT_TRUE(fakes.downloads.empty());
}

// A database the rules need but that has no address (none configured, none
// built in) is not requested; the warning names the key that sets one.
TEST_F(RuntimeBuild, GeodataDownloadWithoutAnAddress) {
  const std::string yaml =
      "geodata: {url: {mmdb: '', asn: 'http://h/asn', geosite: ''}}\n"
      "rules: ['GEOSITE,cn,DIRECT', 'IP-ASN,1,DIRECT', 'GEOIP,CN,DIRECT']\n";
  test::LogCapture log("info");
  ASSERT_EQ(build_error(yaml), "built");
  const fs::path dir = tmp / "xdg" / "vesk";
  EXPECT_EQ(fakes.downloads,
            (std::vector<std::pair<std::string, fs::path>>{{"http://h/asn", dir / "GeoLite2-ASN.mmdb"}}));
  const auto events = log.events();
  for (const auto& [path, key] : {std::pair{dir / "Country.mmdb", "mmdb"}, std::pair{dir / "geosite.dat", "geosite"}})
    EXPECT_NE(std::find(events.begin(), events.end(),
                        fmt::format("WARN vesk_config: geodata: no download address for {}: none is configured or "
                                    "built in; set geodata.url.{}",
                                    path.string(), key)),
              events.end())
        << key;
}

TEST_F(RuntimeBuild, StepInputsAreSettled) {
  const fs::path mmdb = tmp / "geo" / "c.mmdb";
  auto r = build(fmt::format("geodata: {{mmdb-path: '{}'}}\n", mmdb.string()), tmp.path());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // One index build, whose databases the parser context and the DNS build
  // share.
  EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "indexes"), 1);
  ASSERT_EQ(fakes.contexts.size(), 1u);
  ASSERT_TRUE(fakes.contexts[0].geodata.has_value());
  ASSERT_TRUE(fakes.dns.has_value());
  EXPECT_EQ(fakes.dns->geosite, fakes.contexts[0].geodata->geosite);
  EXPECT_EQ(fakes.dns->config_dir, tmp.path());
  EXPECT_EQ(fakes.dns->geoip_path, mmdb.string());
  EXPECT_EQ(fakes.dns->previous, nullptr);
  // One registry build, published into the rule-provider slot before the
  // rule providers load and handed whole to the parser context.
  ASSERT_EQ(fakes.registries.size(), 1u);
  EXPECT_EQ(fakes.registries[0].dialer_registry, r->rule_provider_slot);
  EXPECT_EQ(fakes.contexts[0].dialer_registry, r->rule_provider_slot);
  EXPECT_EQ(r->rule_provider_slot->find("p1"), fakes.first_proxy);
  ASSERT_TRUE(fakes.contexts[0].outbounds.has_value());
  EXPECT_TRUE(fakes.contexts[0].outbounds->registry.contains("p1"));
  EXPECT_TRUE(fakes.contexts[0].rule_providers.has_value());
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"store", "indexes", "registry", "dns", "context"}));
}

// DIRECT resolves through the DNS section when it is on, though the
// registry is built before it; otherwise through the operating system.
TEST_F(RuntimeBuild, DirectResolvesThroughAnEnabledDnsSection) {
  ASSERT_TRUE(build("dns: {enable: true}\n").has_value());
  ASSERT_EQ(fakes.registries.size(), 1u);
  auto late = std::dynamic_pointer_cast<LateHostLookup>(fakes.registries[0].resolver);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->resolver(), fakes.dns_resolver);

  for (const char* off : {"", "dns: {enable: false}\n"}) {
    SCOPED_TRACE(off);
    fakes = {};
    ASSERT_TRUE(build(off).has_value());
    ASSERT_EQ(fakes.registries.size(), 1u);
    EXPECT_EQ(fakes.registries[0].resolver, nullptr);
  }
}

TEST_F(RuntimeBuild, BlockingTaskFailuresNameTheirStep) {
  const std::string yaml =
      "proxies: [{name: p1, type: direct}]\n"
      "rule-providers: {h: {type: http, behavior: domain, url: 'http://127.0.0.1:9/x'}}\n";
  struct Case {
    std::string task;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"store", "selector store open task failed: boom"},
      {"registry", "prefetch proxy-layer build task failed: boom"},
      {"payloads", "built"},
      {"indexes", "parser context build task failed: boom"},
      {"context", "config rebuild task failed: boom"},
      {"rule-providers", "rule-provider load task failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    fakes = {};
    fakes.throws = c.task;
    test::LogCapture log("warn");
    EXPECT_EQ(build_error(yaml, tmp.path()), c.error);
    if (c.task == "payloads") {
      EXPECT_EQ(log.events(),
                (std::vector<std::string>{"WARN vesk_config: rule-provider payload prefetch task failed: boom"}));
    }
  }
  // Without the prefetch the registry is built for the parser context.
  fakes = {};
  fakes.throws = "registry";
  EXPECT_EQ(build_error("proxies: [{name: p1, type: direct}]\n"), "config rebuild task failed: boom");
  fakes = {};
  fakes.registry_error = "proxy 'p1': bad";
  EXPECT_EQ(build_error(yaml), "proxy 'p1': bad");
}

// The prefetch, the rule providers, the DNS section and the parser context
// all use the outbound registry; a load still logs each line once.
TEST_F(RuntimeBuild, EachConfigurationLineIsLoggedOnce) {
  auto services = default_runtime_build_services();
  services.test_mode = true;
  test::LogCapture log("info");
  // The GEOIP rule without a database makes the prefetch run.
  auto r = run(build_runtime_config(
      parse_ok("proxies: [{name: bad, type: nosuchtype}, {name: good, type: socks5, server: 127.0.0.1, port: 1}]\n"
               "proxy-providers: {broken: {type: nosuchtype}}\n"
               "sub-rules: {empty: []}\n"
               "rules: ['NOSUCHRULE,x,DIRECT', 'GEOIP,CN,DIRECT', 'MATCH,good']\n"),
      std::nullopt, services));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::map<std::string, int> seen;
  for (const std::string& line : log.events()) ++seen[line];
  EXPECT_EQ(seen["WARN vesk_config: Failed to parse proxy: unsupported proxy type: nosuchtype"], 1);
  EXPECT_EQ(seen["INFO vesk_config: Auto-created GLOBAL selector with all proxies primary=good"], 1);
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

TEST_F(RuntimeBuild, ExternalUiStaysInsideTheHomeDirectory) {
  const fs::path home = fs::canonical(tmp.path());
  auto r = build(fmt::format("external-ui: '{}'\nexternal-ui-name: dash\n", (home / "ui").string()), home);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->controller.external_ui, home / "ui" / "dash");
  EXPECT_EQ(build_error("external-ui: /etc\n", home),
            fmt::format("external-ui path '/etc' escapes the home directory '{}'", home.string()));
  EXPECT_EQ(build_error("external-ui: ''\n", home), "built");
}

// Cancelled while a blocking task runs: the build ends without a result and
// later steps never run, even once the task finishes.
TEST_F(RuntimeBuild, CancellingDropsEverything) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The pool thread outlives the build: it holds its own copies.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  auto services = fakes.services();
  services.build_geodata_indexes = [released, entered, left](const RawConfig&, const GeoDataConfig&,
                                                             const RuleProviderPayloads&, bool) {
    *entered = true;
    released.wait();
    *left = true;
    return ConfigResult<rules::GeodataIndexes>(rules::GeodataIndexes{});
  };
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  std::optional<ConfigResult<RuntimeConfig>> result;
  asio::co_spawn(io_, build_runtime_config(parse_ok(""), std::nullopt, services),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ConfigResult<RuntimeConfig> r) {
                   error = e;
                   if (!e) result.emplace(std::move(r));
                   done = true;
                 }));
  while (!*entered) io_.run_one_for(std::chrono::milliseconds(10));
  cancel.emit(asio::cancellation_type::terminal);
  while (!done) io_.run_one_for(std::chrono::milliseconds(10));
  release.set_value();
  EXPECT_TRUE(error || (result && !result->has_value()));
  while (!*left) std::this_thread::yield();
  io_.restart();
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), "context"), 0);
}

}  // namespace
}  // namespace vesk::config
