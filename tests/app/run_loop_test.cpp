#include "app/run_loop.hpp"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using common::ContextError;

// What the fake services saw, in call order.
struct Recorder {
  std::vector<std::string> steps;
  // Behaviour switches.
  bool dns_bind_fails = false;
  bool dns_serve_waits = false;  // the DNS serve task runs until cancelled
  bool dns_serve_cancelled = false;
  bool fail_prepare = false;
  std::string failing_fetch;    // provider whose deferred fetch fails
  bool prefill_registry = false;
  StartResult wait_result;
  // What the run loop handed over.
  std::weak_ptr<tunnel::UdpNatTable> sweeper_table;
  std::optional<ControlApiInputs> api;
  std::optional<config::RunRecords> subscription_records;
  std::optional<fs::path> geodata_home;
  std::size_t health_specs = 0;
};
using RecorderPtr = std::shared_ptr<Recorder>;

asio::awaitable<void> done() { co_return; }

asio::awaitable<std::expected<void, std::string>> fake_fetch(RecorderPtr rec, config::ProxyProviderPtr p) {
  if (p->name() == rec->failing_fetch) co_return std::unexpected(std::string("upstream said no"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> fake_prepare(RecorderPtr rec) {
  if (rec->fail_prepare) co_return std::unexpected(std::string("no firewall here"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<StartResult> fake_wait(RecorderPtr rec) { co_return rec->wait_result; }

asio::awaitable<void> fake_serve(RecorderPtr rec) {
  if (!rec->dns_serve_waits) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  rec->dns_serve_cancelled = ec == asio::error::operation_aborted;
}

// Every service is a plain lambda that hands values to a coroutine function:
// a coroutine lambda's captures would die with the lambda.
RunLoopServices fake_services(const RecorderPtr& rec) {
  RunLoopServices s;
  s.set_host_resolver = [rec](common::HostResolverHookPtr) { rec->steps.push_back("hook set"); };
  s.clear_host_resolver = [rec] { rec->steps.push_back("hook cleared"); };
  s.create_tunnel = [rec](tunnel::TunnelOptions options) {
    rec->steps.push_back("tunnel");
    auto t = tunnel::Tunnel::create(std::move(options));
    if (rec->prefill_registry) (void)t->set_dialer_registry(std::make_shared<common::DialerRegistryCell>());
    return t;
  };
  s.udp_nat_sweeper = [rec](std::weak_ptr<tunnel::UdpNatTable> table, auto interval, auto idle) {
    rec->steps.push_back(fmt::format("sweeper {}s/{}s", std::chrono::duration_cast<std::chrono::seconds>(interval).count(),
                                     std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
    rec->sweeper_table = table;
    return done();
  };
  s.start_health_checks = [rec](const tunnel::TunnelPtr&, const std::vector<tunnel::GroupHealthCheckSpec>& specs,
                                const RunLoopServices::Executor&) {
    rec->steps.push_back("health checks");
    rec->health_specs = specs.size();
  };
  s.bind_dns_server = [rec](dns::DnsServer server,
                            const RunLoopServices::Executor&) -> std::expected<dns::DnsServer, common::IoError> {
    rec->steps.push_back("dns bind " + server.listen.to_string());
    if (rec->dns_bind_fails) return std::unexpected(common::IoError(common::IoErrorKind::Other, "Address in use"));
    return server;
  };
  s.serve_udp = [rec](dns::DnsServer) {
    rec->steps.push_back("dns serve");
    return fake_serve(rec);
  };
  s.spawn_rule_provider_refresh_tasks = [rec](config::ProviderRefreshTasks&, const config::RuleProviderTablePtr&,
                                              const RunLoopServices::Executor&) {
    rec->steps.push_back("rule refresh");
  };
  s.spawn_proxy_provider_refresh_tasks = [rec](config::ProviderRefreshTasks&, const config::ProxyProviderTablePtr&,
                                               const std::optional<config::RawMap<config::RawProxyProvider>>&,
                                               const RunLoopServices::Executor&) {
    rec->steps.push_back("proxy refresh");
  };
  s.initial_proxy_provider_fetch = [rec](config::ProxyProviderPtr p) {
    rec->steps.push_back("fetch " + p->name());
    return fake_fetch(rec, std::move(p));
  };
  s.subscription_refresher = [rec](config::RunRecords r) {
    rec->steps.push_back("subscriptions");
    rec->subscription_records = std::move(r);
    return done();
  };
  s.geodata_startup_fetch = [rec](config::RunRecords, config::GeoDataConfig, RunLoopServices::Home home) {
    rec->steps.push_back("geodata fetch");
    rec->geodata_home = std::move(home);
    return done();
  };
  s.geodata_auto_updater = [rec](config::RunRecords, config::GeoDataConfig, RunLoopServices::Home) {
    rec->steps.push_back("geodata updater");
    return done();
  };
  // Real binds on loopback, so that a taken port fails as it would.
  auto real_bind = default_run_loop_services().bind_tcp;
  s.bind_tcp = [rec, real_bind](const RunLoopServices::Executor& ex, const common::SocketAddr& addr) {
    rec->steps.push_back("bind " + addr.ip.to_string());
    return real_bind(ex, addr);
  };
  s.mixed_listener = [rec](listener::InboundListener l) {
    rec->steps.push_back("mixed " + l.name);
    return done();
  };
  s.prepare_tproxy = [rec](std::shared_ptr<listener::TProxyListener>) {
    rec->steps.push_back("prepare");
    return fake_prepare(rec);
  };
  s.tproxy_listener = [rec](std::shared_ptr<listener::TProxyListener>, listener::AcceptorPtr) {
    rec->steps.push_back("tproxy");
    return done();
  };
  s.serve_api = [rec](tcp::acceptor, ControlApiInputs in) {
    rec->steps.push_back("api");
    rec->api = std::move(in);
    return done();
  };
  s.start_tun = [rec](TunStartInputs in) {
    rec->steps.push_back(in.binding ? "tun with binding" : "tun");
    return done();
  };
  s.wait_for_stop = [rec](std::optional<ServiceStopReceiver>) {
    rec->steps.push_back("wait");
    return fake_wait(rec);
  };
  return s;
}

config::ListenerConfig entry(std::string name, config::ListenerKind kind, std::string listen = "127.0.0.1",
                             std::uint16_t port = 0) {
  return config::ListenerConfig{std::move(name), std::move(kind), port, std::move(listen), 0};
}

config::ProxyProviderPtr provider(std::string name, bool deferred) {
  config::ProxyProviderSettings settings;
  settings.name = std::move(name);
  auto p = std::make_shared<config::ProxyProvider>(std::move(settings), false);
  p->download_proxy_unresolved().store(deferred);
  return p;
}

constexpr const char* kRawYaml = R"(
proxy-groups:
  - {name: auto, type: fallback, proxies: [DIRECT], url: "http://127.0.0.1/", interval: 300}
  - {name: pick, type: select, proxies: [DIRECT]}
listeners:
  - {name: tp, type: tproxy, port: 0, listen: 127.0.0.1}
)";

// Everything on: DNS server, three listeners, control API, TUN, geodata
// updater, two proxy providers of which one has its first fetch deferred.
config::RuntimeConfig full_config() {
  config::RuntimeConfig c;
  c.raw = *config::parse_raw_config(kRawYaml);
  c.dns.enabled = true;
  c.dns.resolver = std::make_shared<dns::Resolver>(dns::ResolverParts{});
  c.dns.listen = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), 1053};
  c.proxy_provider_slot = std::make_shared<common::DialerRegistryCell>();
  c.rule_provider_slot = std::make_shared<common::DialerRegistryCell>();
  c.proxy_providers = std::make_shared<const config::ProxyProviders>(
      config::ProxyProviders{{"late", provider("late", true)}, {"ready", provider("ready", false)}});
  c.listeners = {entry("mixed-in", config::MixedListener{}), entry("socks-in", config::Socks5Listener{}),
                 entry("tp", config::TproxyListener{.tproxy_sni = false})};
  c.controller.external_controller = common::SocketAddr{common::IpAddr::v4({127, 0, 0, 1}), 0};
  c.tun.enable = true;
  c.geodata.auto_update = true;
  return c;
}

std::vector<std::string> own_events(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& e : logs.events())
    if (e.find(" vesk: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

bool has_event(const test::LogCapture& logs, std::string_view text) {
  for (const auto& e : own_events(logs))
    if (e == text) return true;
  return false;
}

class RunLoop : public test::AsyncTest {
 protected:
  ~RunLoop() override {
    // Let the detached task bodies finish so their frames are freed.
    io_.restart();
    io_.poll();
  }

  StartResult run_loop_with(config::RuntimeConfig c, RunLoopInputs in) {
    return run(run_loop(std::move(c), std::move(in), fake_services(rec_)));
  }
  StartResult run_loop_with(config::RuntimeConfig c) { return run_loop_with(std::move(c), inputs()); }

  RunLoopInputs inputs() {
    RunLoopInputs in{.config_path = fs::path("/cfg/config.yaml"),
                     .home_dir = fs::path("/cfg"),
                     .log_sender = common::log::make_log_broadcast()};
    in.startup_hook = StartupHook([rec = rec_] {
      rec->steps.push_back("startup hook");
      return StartResult{};
    });
    return in;
  }

  RecorderPtr rec_ = std::make_shared<Recorder>();
};

TEST_F(RunLoop, StartsEverythingInOrderThenShutsDown) {
  test::LogCapture logs("info");
  ASSERT_TRUE(run_loop_with(full_config()).has_value());
  EXPECT_EQ(rec_->steps, (std::vector<std::string>{
                             "hook set", "tunnel", "sweeper 15s/60s", "health checks", "dns bind 127.0.0.1:1053",
                             "dns serve", "rule refresh", "proxy refresh", "fetch late", "subscriptions",
                             "geodata fetch", "geodata updater", "bind 127.0.0.1", "mixed mixed-in",
                             "bind 127.0.0.1", "mixed socks-in", "bind 127.0.0.1", "prepare", "tproxy",
                             "bind 127.0.0.1", "api", "tun", "startup hook", "wait"}));
  EXPECT_EQ(rec_->health_specs, 1u);  // only the fallback group is checked
  EXPECT_EQ(rec_->geodata_home, fs::path("/cfg"));
  EXPECT_TRUE(has_event(logs, "INFO vesk: vesk is running"));
  EXPECT_TRUE(has_event(logs, "INFO vesk: Shutting down..."));
  EXPECT_FALSE(logs.contains("`enable_sni` is deprecated"));  // its tproxy entry has the switch off

  // The control API sees the records and the ports actually bound.
  ASSERT_TRUE(rec_->api);
  ASSERT_EQ(rec_->api->listeners.size(), 3u);
  for (const auto& l : rec_->api->listeners) EXPECT_NE(l.port, 0) << l.name;
  EXPECT_FALSE(rec_->api->records.tunnel->statistics()->is_headless());
  {
    std::lock_guard lock(rec_->api->records.dns_server->mutex);
    EXPECT_TRUE(rec_->api->records.dns_server->server.has_value());
  }
  // The deferred flag was cleared by the one exchange.
  for (const auto& [name, p] : rec_->api->records.proxy_providers->load())
    EXPECT_FALSE(p->download_proxy_unresolved().load()) << name;
  // The dialer registry cell holds the routing's registry.
  EXPECT_TRUE(rec_->api->records.dialer_registry->is_published());
  // The DNS resolver slot holds the configuration's resolver.
  ASSERT_TRUE(rec_->api->records.dns_resolver);
  EXPECT_NE(rec_->api->records.dns_resolver->load(), nullptr);

  // The sweeper holds the table only weakly: once the tasks and the
  // recorded inputs let go, the table is gone.
  rec_->api.reset();
  rec_->subscription_records.reset();
  io_.restart();
  io_.poll();
  EXPECT_TRUE(rec_->sweeper_table.expired());
}

TEST_F(RunLoop, DnsServeTaskIsARuntimeTaskThatItsSlotAbortsWhenDroppedOrReplaced) {
  rec_->dns_serve_waits = true;
  ASSERT_TRUE(run_loop_with(full_config()).has_value());
  const auto labels = [&] { return common::runtime_tasks(io_.get_executor()).live_labels(); };
  EXPECT_EQ(std::ranges::count(labels(), "dns server"), 1);
  ASSERT_TRUE(rec_->api);
  auto& slot = *rec_->api->records.dns_server;
  const auto replace = [&] {
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.server.has_value());
    EXPECT_FALSE(slot.server->serve.is_finished());
    rec_->dns_serve_cancelled = false;
    auto serve = common::runtime_tasks(io_.get_executor()).spawn("dns server", fake_serve(rec_));
    // emplace drops the running record before it builds the new one.
    const common::SocketAddr listen = slot.server->listen;
    auto server = slot.server->server;
    slot.server.emplace(listen, std::move(serve), std::move(server));
  };
  replace();
  io_.restart();
  io_.poll();
  EXPECT_TRUE(rec_->dns_serve_cancelled);
  EXPECT_EQ(std::ranges::count(labels(), "dns server"), 1);

  {
    std::lock_guard lock(slot.mutex);
    rec_->dns_serve_cancelled = false;
    slot.server.reset();
  }
  io_.restart();
  io_.poll();
  EXPECT_TRUE(rec_->dns_serve_cancelled);
  EXPECT_EQ(std::ranges::count(labels(), "dns server"), 0);
}

TEST_F(RunLoop, AbortsWithTheirTextAndLogNothingMore) {
  // A port held by this test, so that the control API's bind fails.
  tcp::acceptor holder(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto held = holder.local_endpoint().port();

  struct Case {
    const char* name;
    std::function<void(config::RuntimeConfig&, Recorder&, RunLoopInputs&)> setup;
    std::string error;
    std::string last_step;
  };
  const Case cases[] = {
      {"DNS bind", [](auto&, Recorder& r, auto&) { r.dns_bind_fails = true; }, "dns.listen 127.0.0.1:1053: Address in use",
       "dns bind 127.0.0.1:1053"},
      {"host name as listen address, after a started listener",
       [](config::RuntimeConfig& c, auto&, auto&) { c.listeners[1].listen = "localhost"; },
       "listener 'socks-in': invalid bind address 'localhost': invalid IP address syntax", "mixed mixed-in"},
      {"control API bind",
       [held](config::RuntimeConfig& c, auto&, auto&) { c.controller.external_controller->port = held; },
       fmt::format("external-controller 127.0.0.1:{}: Address already in use", held), "bind 127.0.0.1"},
      {"start-up hook",
       [](auto&, auto&, RunLoopInputs& in) {
         in.startup_hook = StartupHook([] { return StartResult(std::unexpected(ContextError("service stopped"))); });
       },
       "service stopped", "tun"},
      {"stop wait", [](auto&, Recorder& r, auto&) { r.wait_result = std::unexpected(ContextError("service shutdown channel closed")); },
       "service shutdown channel closed", "wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Recorder>();
    auto config = full_config();
    auto in = inputs();
    c.setup(config, *rec_, in);
    test::LogCapture logs("info");
    auto result = run_loop_with(std::move(config), std::move(in));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), c.error);
    EXPECT_EQ(rec_->steps.back(), c.last_step);
    EXPECT_FALSE(logs.contains("vesk is running") && std::string(c.name) != "stop wait");
    EXPECT_FALSE(logs.contains("Shutting down..."));
    for (const auto& e : own_events(logs)) EXPECT_EQ(e.rfind("INFO", 0), 0u) << e;
  }
}

TEST_F(RunLoop, SkipsWhatCannotStartAndRunsTheRest) {
  tcp::acceptor holder(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto held = holder.local_endpoint().port();
  auto config = full_config();
  config.listeners = {entry("taken", config::MixedListener{}, "127.0.0.1", held),
                      entry("ss-in", config::ShadowsocksListener{}), entry("tp", config::TproxyListener{}),
                      entry("http-in", config::HttpListener{})};
  rec_->fail_prepare = true;
  test::LogCapture logs("info");
  ASSERT_TRUE(run_loop_with(std::move(config)).has_value());
  EXPECT_TRUE(has_event(logs, fmt::format("ERROR vesk: listener 'taken': bind 127.0.0.1:{} failed: Address already in use", held)));
  EXPECT_TRUE(has_event(logs, "WARN vesk: listener 'ss-in': shadowsocks requires feature 'listener-shadowsocks'"));
  EXPECT_TRUE(has_event(logs, "ERROR vesk: listener 'tp': setup failed: no firewall here"));
  // The rest still starts: the HTTP listener, the control API and TUN.
  const std::vector<std::string> tail(rec_->steps.end() - 9, rec_->steps.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"bind 127.0.0.1", "prepare", "bind 127.0.0.1", "mixed http-in",
                                            "bind 127.0.0.1", "api", "tun", "startup hook", "wait"}));
  ASSERT_TRUE(rec_->api);
  // A skipped entry keeps its configured port in the list.
  EXPECT_EQ(rec_->api->listeners[0].port, held);
  EXPECT_TRUE(has_event(logs, "INFO vesk: vesk is running"));
}

TEST_F(RunLoop, MinimalConfigurationStartsOnlyWhatItAsksFor) {
  // DNS off, no listen address, no controller, no TUN, no updater, no
  // providers, and a configuration from --config-string (no path).
  config::RuntimeConfig c;
  test::LogCapture logs("info");
  auto in = inputs();
  in.config_path.reset();
  in.home_dir.reset();
  ASSERT_TRUE(run_loop_with(std::move(c), std::move(in)).has_value());
  EXPECT_EQ(rec_->steps,
            (std::vector<std::string>{"hook cleared", "tunnel", "sweeper 15s/60s", "health checks", "rule refresh",
                                      "proxy refresh", "subscriptions", "geodata fetch", "startup hook", "wait"}));
  EXPECT_EQ(rec_->geodata_home, std::nullopt);
  // The empty DNS slot is still handed on; the statistics are headless.
  ASSERT_TRUE(rec_->subscription_records);
  ASSERT_TRUE(rec_->subscription_records->dns_server);
  EXPECT_FALSE(rec_->subscription_records->dns_server->server.has_value());
  EXPECT_TRUE(rec_->subscription_records->tunnel->statistics()->is_headless());
}

TEST_F(RunLoop, WarningsOfTheStartUp) {
  auto c = full_config();
  std::get<config::TproxyListener>(c.listeners.at(2).kind).tproxy_sni = true;
  c.controller.external_ui = fs::path("/nonexistent/vesk-ui");
  c.controller.external_ui_url = "https://user:token@ui.example/ui.zip?key=secret";
  rec_->failing_fetch = "late";
  rec_->prefill_registry = true;
  test::LogCapture logs("info");
  ASSERT_TRUE(run_loop_with(std::move(c)).has_value());
  io_.restart();
  io_.poll();  // the deferred fetch runs in its own task
  EXPECT_TRUE(has_event(logs, "WARN vesk: proxy-provider 'late': deferred initial fetch failed: upstream said no"));
  EXPECT_TRUE(has_event(logs,
                        "WARN vesk: dialer registry already installed — the new handle will never be published; "
                        "provider-sourced `dialer-proxy` nodes built on it will fail every dial"));
  EXPECT_TRUE(logs.contains("`enable_sni` is deprecated; migrate to the top-level `sniffer:` block."));
  EXPECT_TRUE(logs.contains("is set but auto-download is unavailable in this build; download and extract the UI "
                            "into /nonexistent/vesk-ui manually"));
  EXPECT_FALSE(logs.contains("token"));
  EXPECT_FALSE(logs.contains("key=secret"));
}

TEST_F(RunLoop, WaitEndsOnTheStopMessageOrSignal) {
  {
    auto [tx, rx] = common::oneshot::channel<ServiceStop>();
    (void)tx.send(ServiceStop{});
    EXPECT_TRUE(run(wait_for_stop(std::move(rx))).has_value());
  }
  {
    auto [tx, rx] = common::oneshot::channel<ServiceStop>();
    { auto drop = std::move(tx); }
    auto r = run(wait_for_stop(std::move(rx)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "service shutdown channel closed");
  }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::optional<StartResult> result;
    asio::co_spawn(io_, wait_for_stop(std::nullopt), [&](std::exception_ptr, StartResult r) { result = r; });
    io_.restart();
    io_.poll();  // the handler is installed once the wait is pending
    ASSERT_FALSE(result);
    ::raise(sig);
    while (!result) io_.run_one();
    EXPECT_TRUE(result->has_value());
  }
}

}  // namespace
}  // namespace vesk::app
