/*
 * Checks what a configuration reload does to the parts that are already running: the resolver and
 * DNS server, the TUN listener, the outbound interface binding and the proxy providers' refresh
 * tasks. A test first fills the slots of a shared ApiState with a running server, a listener or
 * providers, then runs one reconcile step and compares the slots, the log and the stored document.
 * DNS sockets are real ones on the local machine, while the TUN listener and the route install are
 * replaced by fakes. Stopped tasks let go of their sockets and guards only when the io_context
 * runs again, so the helpers poll it before anything is checked for release. The interface binding
 * and the host resolver hook lie outside ApiState, so each test has to leave them cleared for the
 * next.
 */
#include "api/reconcile.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "common/host_resolver_hook.hpp"
#include "common/log/broadcast.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/raw_config_reader.hpp"
#include "dns/dns_host_resolver_hook.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_ip_pool.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For valid literals only: the parse result is dereferenced unchecked.
common::IpAddr ip(const char* text) { return *common::parse_ip_addr(text); }

// A text that does not parse marks the test as failed and yields an empty configuration, so the
// caller can go on; an ASSERT is not possible in a function that returns a value.
config::RawConfig document(std::string_view yaml) {
  auto raw = config::parse_raw_config(yaml);
  EXPECT_TRUE(raw) << yaml;
  return raw ? std::move(*raw) : config::RawConfig{};
}

// Without a range the resolver has no fake-IP pool at all. With one, only the first of the two
// pools is set and the other stays null.
dns::ResolverPtr make_resolver(const char* fake_ip_range = nullptr) {
  auto r = std::make_shared<dns::Resolver>(dns::ResolverParts{});
  if (fake_ip_range) {
    r->set_enhanced_mode(dns::kEnhancedModeFakeIp);
    r->set_fake_ip_pools(*dns::new_fake_ip_pool(*common::parse_ip_net(fake_ip_range), dns::new_memory_store()),
                         nullptr);
  }
  return r;
}

// bind_lo: the route install's binding, on the loopback interface.
std::expected<common::OutboundIfaceGuard, std::string> bind_lo() {
  auto guard = common::set_outbound_iface("lo");
  // The error code is turned into its text because the replaceable route install reports failures
  // as strings.
  if (!guard) return std::unexpected(guard.error().message());
  return std::move(*guard);
}

// A port nothing listens on right now.
std::uint16_t free_udp_port() {
  // Binding to port 0 lets the system choose. The probe socket closes on return, so the caller can
  // bind the number itself; tests that compare listen addresses need to know it beforehand.
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// ScopedFunction: puts a fake in one of the replaceable functions and the
// previous one back at the end of the test.
template <class Fn, auto Set>
class ScopedFunction {
 public:
  // Set installs the new function and hands back the one it replaced. Nested scopes therefore
  // unwind correctly as long as they end in reverse order, as locals do.
  explicit ScopedFunction(Fn fn) : previous_(Set(std::move(fn))) {}
  ~ScopedFunction() { Set(std::move(previous_)); }
  // A copy would put the previous function back twice, the second time from a value already moved
  // away.
  ScopedFunction(const ScopedFunction&) = delete;
  ScopedFunction& operator=(const ScopedFunction&) = delete;

 private:
  Fn previous_;
};
using ScopedRouteInstall = ScopedFunction<InstallGlobalRouteFn, set_install_global_route>;
using ScopedTunListener = ScopedFunction<RunTunListenerFn, set_run_tun_listener>;

// How a fake TUN listener behaves after it starts.
enum class TunBehaviour { Ready, Fail, DropNotifier, Hang };

// FakeTun: a TUN listener as a test task; it keeps what it started with
// (its binding guard included) until it is aborted.
struct FakeTun {
  // Read at each launch and copied into the task, so a later change affects only later starts.
  // TunTransitions uses this to let a first listener come up and the next one fail.
  TunBehaviour behaviour = TunBehaviour::Ready;
  // One entry for each start since start_fake_tun last emptied the list, so its size counts the
  // launches made by the code under test.
  std::vector<config::TunConfig> launched{};
  std::vector<std::string> names{};
  // Set when a listener's task has ended.
  int ended = 0;

  // start is taken by value, so the notifier and the binding guard live exactly as long as the
  // task. fake is a plain pointer that is written to when the task ends, so the FakeTun must
  // outlive its tasks; tests abort and poll before it goes out of scope.
  static asio::awaitable<void> body(TunListenerStart start, TunBehaviour behaviour, FakeTun* fake) {
    // A destructor does the counting so that a normal return and an abort in the middle of the
    // wait both count, each task once.
    struct Ended {
      FakeTun* fake;
      ~Ended() { ++fake->ended; }
    } ended{fake};
    switch (behaviour) {
      case TunBehaviour::Ready: start.ready_notifier.ready(TunReady{}); break;
      case TunBehaviour::Fail: start.ready_notifier.fail("no device"); break;
      // Returning here destroys the notifier without a word, which the starter must notice by
      // itself instead of waiting for its timeout.
      case TunBehaviour::DropNotifier: co_return;
      // The notifier stays alive but silent, so only the ready timeout can end the start.
      case TunBehaviour::Hang: break;
    }
    // Parks the task until it is aborted; no test runs long enough for the timer to fire.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }

  RunTunListenerFn launcher() {
    // The function keeps a pointer to this FakeTun, so the object must neither move nor die while
    // the function is installed.
    return [this](TunListenerStart start, const asio::any_io_executor& ex) {
      // The settings are recorded first, because start is moved into the task below.
      launched.push_back(start.config);
      names.push_back(start.adapter_name);
      auto task = body(std::move(start), behaviour, this);
      // With core_gone null there is no core teardown to wait for. The store and clear test sets
      // an event here to cover that wait.
      return tunnel::TunListenerHandle{.task = common::spawn(ex, std::move(task), "fake tun"), .core_gone = nullptr};
    };
  }
};

class Reconcile : public test::AsyncTest {
 protected:
  // The slots exist but are empty: no resolver, no DNS server, no providers, and a stored document
  // without a TUN section. A test puts in only what it needs.
  Reconcile() {
    state = std::make_shared<ApiState>(common::log::make_log_broadcast());
    state->tunnel = tunnel::Tunnel::create();
    state->raw_config = std::make_shared<config::EditableRawConfig>(config::RawConfig{});
    state->proxy_providers = std::make_shared<config::ProxyProviderTable>();
    state->proxy_provider_tasks = std::make_shared<config::ProviderRefreshTasks>();
    state->dns_server = std::make_shared<config::DnsServerSlot>();
    state->resolver = std::make_shared<dns::DnsResolverSlot>();
  }
  ~Reconcile() override {
    // The hook is not part of state, so without this it would stay installed for the next test.
    common::clear_host_resolver();
    // Running listeners and servers end before the io_context goes.
    if (auto handle = state->tunnel->replace_tun_listener(std::nullopt)) handle->task.abort();
    {
      std::lock_guard lock(state->dns_server->mutex);
      state->dns_server->server.reset();
    }
    // Runs the handlers of the tasks stopped above, so that they unwind and release what they hold
    // while the io_context still exists.
    io_.poll();
  }

  const asio::any_io_executor ex() { return io_.get_executor(); }

  // start_server puts a running DNS server on `listen` into the slot, as the
  // run loop does at start.
  std::weak_ptr<dns::DnsSocket> start_server(common::SocketAddr listen, dns::ResolverPtr resolver) {
    // Binding comes before serving, so a port that cannot be had shows up here and not inside the
    // task.
    auto bound = dns::bind_dns_server(dns::new_dns_server(listen, std::move(resolver)), ex());
    EXPECT_TRUE(bound) << bound.error().message();
    // Taken before the server is moved into the slot. Being weak, it lets a test see when the last
    // owner has let the socket go without keeping it open.
    std::weak_ptr<dns::DnsSocket> socket = bound->socket;
    auto serve = common::runtime_tasks(ex()).spawn("dns server", dns::serve_udp(*bound));
    std::lock_guard lock(state->dns_server->mutex);
    state->dns_server->server.emplace(listen, std::move(serve), std::move(*bound));
    return socket;
  }

  // A snapshot for comparing. The socket is a plain pointer on purpose: an owning one would keep a
  // stopped server's socket alive and upset the expiry checks. It serves to tell sockets apart and
  // must not be dereferenced later.
  struct Running {
    common::SocketAddr listen;
    dns::DnsSocket* socket;
    dns::ResolverPtr resolver;
  };
  std::optional<Running> running_server() {
    std::lock_guard lock(state->dns_server->mutex);
    auto& s = state->dns_server->server;
    if (!s) return std::nullopt;
    return Running{s->listen, s->server.socket.get(), s->server.resolver->load()};
  }

  void reconcile_listener(NewResolver settings) {
    run(reconcile_dns_listener(dns_handles(*state), std::move(settings)));
    io_.poll();  // stopped servers finish unwinding
  }

  // The default outcome is "keep", which leaves DNS as it is; a NewResolver in its place installs
  // that one. old_resolver matters only for comparing fake-IP ranges, and binding hands over a
  // guard taken before the reload.
  void reconcile(std::string_view new_yaml, DnsOutcome outcome = std::nullopt, EarlyBinding binding = {},
                 dns::ResolverPtr old_resolver = nullptr) {
    run(reconcile_dns_and_tun(*state, document(new_yaml), std::move(outcome), std::move(binding),
                              std::move(old_resolver), false, kShortLimits));
    io_.poll();
  }

  // start_fake_tun: a ready fake listener in the tunnel's slot, as a run
  // with the TUN on leaves it.
  void start_fake_tun(FakeTun& fake, std::string_view yaml) {
    // The fake is installed for the start alone. The listener's task keeps running after this
    // scope ends, and the test then installs the launcher again for the reconcile.
    ScopedTunListener scoped(fake.launcher());
    auto started = run(start_tun_listener(document(yaml), state->tunnel, std::nullopt, 1s));
    ASSERT_TRUE(started && *started);
    (void)state->tunnel->replace_tun_listener(std::move(**started));
    // Forgets the launch made here, so that a test counts only those of its reconcile.
    fake.launched.clear();
  }

  bool stored_tun_enabled() {
    // A document without a TUN section counts as off, just like one with enable set to false.
    std::shared_lock lock(state->raw_config->mutex);
    return state->raw_config->raw.tun && state->raw_config->raw.tun->enable;
  }

  // Short enough to keep the failing rows quick. The timeout message counts in whole seconds, so
  // 200 ms appears there as "after 0 s".
  static constexpr TunLimits kShortLimits{.ready_timeout = 200ms, .teardown_timeout = 50ms};
  std::shared_ptr<ApiState> state;
};

// ---- Early outbound-interface binding ---------------------------------------

TEST(EarlyBinding, OnlyAnEnabledGlobalAutoRouteInstallsTheRoute) {
  std::vector<std::optional<std::string>> asked;
  ScopedRouteInstall scoped([&](std::optional<std::string> iface) {
    asked.push_back(iface);
    return bind_lo();
  });
  struct Case {
    const char* yaml;
    bool applies;
    std::optional<std::string> iface;
  };
  // The route is asked for only when enable is true and auto-route is exactly "global": the
  // boolean true, "fake-ip" and the capitalised "Global" do not count. An empty outbound-interface
  // is passed on as no interface, not as an empty name.
  const Case cases[] = {
      {"mode: rule\n", false, {}},
      {"tun: {enable: false, auto-route: global}\n", false, {}},
      {"tun: {enable: true}\n", false, {}},
      {"tun: {enable: true, auto-route: true}\n", false, {}},
      {"tun: {enable: true, auto-route: fake-ip}\n", false, {}},
      {"tun: {enable: true, auto-route: Global}\n", false, {}},
      {"tun: {enable: true, auto-route: global}\n", true, {}},
      {"tun: {enable: true, auto-route: global, outbound-interface: ''}\n", true, {}},
      {"tun: {enable: true, auto-route: global, outbound-interface: eth7}\n", true, "eth7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    asked.clear();
    // The binding lasts as long as b, which ends with each row. That is why the next row again
    // starts with nothing bound and a success counts as a change.
    EarlyBinding b = bind_outbound_interface_early(document(c.yaml));
    EXPECT_EQ(b.guard.has_value(), c.applies);
    EXPECT_EQ(b.changed, c.applies);  // nothing was bound before
    ASSERT_EQ(asked.size(), c.applies ? 1u : 0u);
    if (c.applies) {
      EXPECT_EQ(asked[0], c.iface);
    }
  }
  EXPECT_FALSE(common::outbound_iface_binding());  // every guard dropped
}

TEST(EarlyBinding, ChangedComparesWithTheBindingInForceAndFailureBindsNothing) {
  const auto global = document("tun: {enable: true, auto-route: global}\n");
  auto before = common::set_outbound_iface("lo");
  ASSERT_TRUE(before);
  {
    // Binding "lo" again gives a second guard on the same interface, so nothing changed. When this
    // guard goes at the end of the block, the first one still keeps the binding in force.
    ScopedRouteInstall scoped([](std::optional<std::string>) { return bind_lo(); });
    EarlyBinding same = bind_outbound_interface_early(global);
    EXPECT_TRUE(same.guard);
    EXPECT_FALSE(same.changed);
  }
  test::LogCapture log;
  // The block above has ended, so the fake install is gone and the function that was there before
  // it runs.
  EarlyBinding failed = bind_outbound_interface_early(global);  // the stand-in fails
  EXPECT_FALSE(failed.guard);
  EXPECT_FALSE(failed.changed);
  EXPECT_TRUE(log.contains("early outbound-interface binding failed (global auto-route is not available in this "
                           "build); the TUN listener retries before installing routes"));
  // A failed early binding is only a warning: the earlier binding stays as it was.
  EXPECT_EQ(common::outbound_iface_binding(), "lo");
}

// ---- Resolver and DNS server ------------------------------------------------

TEST_F(Reconcile, InstallResolverFillsBothSlotsTheHookAndTheRunningServer) {
  const auto old_resolver = make_resolver();
  // Port 0 is enough here, since this test never compares the listen address.
  start_server({ip("127.0.0.1"), 0}, old_resolver);
  const auto fresh = make_resolver();
  const auto proxy_names = make_resolver();
  install_resolver(*state, NewResolver{.resolver = fresh, .dns_enabled = true, .proxy_server_resolver = proxy_names});
  EXPECT_EQ(state->current_resolver(), fresh);
  EXPECT_TRUE(state->tunnel->current_resolver());
  EXPECT_EQ(running_server()->resolver, fresh);
  // A plain pointer into the installed hook, good only until the next install, which removes the
  // hook because DNS is off there.
  auto* hook = dynamic_cast<dns::DnsHostResolverHook*>(common::host_resolver().get());
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->resolver(), fresh);
  // Proxy server names get a resolver of their own when the settings name one; the general
  // resolver stays available beside it.
  EXPECT_EQ(hook->effective(), proxy_names);

  // Turning DNS off removes the hook, but the resolver still goes into the API's slot.
  install_resolver(*state, NewResolver{.resolver = fresh, .dns_enabled = false});
  EXPECT_FALSE(common::host_resolver());
  EXPECT_EQ(state->current_resolver(), fresh);
}

TEST_F(Reconcile, UnchangedListenHotSwapsTheResolverOnTheSameSocket) {
  const common::SocketAddr listen{ip("127.0.0.1"), free_udp_port()};
  start_server(listen, make_resolver());
  const auto before = running_server();
  const auto fresh = make_resolver();
  test::LogCapture log;
  reconcile_listener(NewResolver{.resolver = fresh, .dns_enabled = true, .listen = listen});
  const auto after = running_server();
  ASSERT_TRUE(after);
  // The same address means the server kept its socket. As memory can be used again after a free,
  // the missing "listening on" line is checked as well.
  EXPECT_EQ(after->socket, before->socket);
  EXPECT_EQ(after->resolver, fresh);
  EXPECT_TRUE(log.contains("DNS resolver hot-swapped on unchanged listen socket"));
  EXPECT_FALSE(log.contains("DNS server listening on"));
}

// Between 0.0.0.0:P and 127.0.0.1:P both ways: the new socket is bound while
// the old one still lives, then the old server stops.
TEST_F(Reconcile, ListenMovesBetweenWildcardAndLoopbackOnOnePort) {
  const std::uint16_t port = free_udp_port();
  const common::SocketAddr wildcard{ip("0.0.0.0"), port}, loopback{ip("127.0.0.1"), port};
  // Only a weak reference, so the test itself does not keep the old socket open and can ask below
  // whether the server released it.
  std::weak_ptr<dns::DnsSocket> old_socket = start_server(wildcard, make_resolver());
  // The server left by the first pass is the one replaced in the second: wildcard to loopback,
  // then loopback back to wildcard.
  for (const auto& to : {loopback, wildcard}) {
    SCOPED_TRACE(to.to_string());
    const auto fresh = make_resolver();
    test::LogCapture log;
    reconcile_listener(NewResolver{.resolver = fresh, .dns_enabled = true, .listen = to});
    const auto after = running_server();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->listen, to);
    EXPECT_EQ(after->resolver, fresh);
    EXPECT_TRUE(old_socket.expired());  // the old server's task ended and let its socket go
    EXPECT_TRUE(log.contains("DNS server listening on " + to.to_string()));
    EXPECT_FALSE(log.contains("bind failed"));
    std::lock_guard lock(state->dns_server->mutex);
    // Remembers the new socket for the next pass. The lock ends with the loop body, before the
    // next reconcile needs the same mutex.
    old_socket = state->dns_server->server->server.socket;
  }
}

TEST_F(Reconcile, FailedRebindKeepsTheOldSocketWithTheNewResolver) {
  const common::SocketAddr listen{ip("127.0.0.1"), free_udp_port()};
  start_server(listen, make_resolver());
  const auto before = running_server();
  // Occupies a port for the whole test, so that both attempts to bind it fail.
  asio::ip::udp::socket holder(io_, {asio::ip::address_v4::loopback(), 0});
  const common::SocketAddr taken{ip("127.0.0.1"), holder.local_endpoint().port()};
  const auto fresh = make_resolver();
  test::LogCapture log;
  reconcile_listener(NewResolver{.resolver = fresh, .dns_enabled = true, .listen = taken});
  const auto after = running_server();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->socket, before->socket);
  EXPECT_EQ(after->listen, listen);
  // The failed bind costs only the new address: the old server goes on at the old one, but already
  // answers with the new resolver.
  EXPECT_EQ(after->resolver, fresh);
  EXPECT_TRUE(log.contains("dns.listen " + taken.to_string() + " bind failed after config reload: "));
  EXPECT_TRUE(log.contains("dns.listen rebind failed; keeping existing listener on " + listen.to_string()));

  // With no server running there is nothing to keep.
  {
    std::lock_guard lock(state->dns_server->mutex);
    // Stops the server by emptying the slot directly, so that the second attempt starts with
    // nothing running.
    state->dns_server->server.reset();
  }
  test::LogCapture second;
  reconcile_listener(NewResolver{.resolver = fresh, .dns_enabled = true, .listen = taken});
  // The bind fails again and the slot stays empty; the message about keeping a listener would be
  // wrong here and must not appear.
  EXPECT_FALSE(running_server());
  EXPECT_TRUE(second.contains("bind failed after config reload"));
  EXPECT_FALSE(second.contains("keeping existing listener"));
}

TEST_F(Reconcile, DnsOffOrNoListenStopsTheServer) {
  struct Case {
    const char* name;
    bool enabled;
    bool listen;
  };
  // Each setting alone must stop the server: DNS switched off although an address is given, and
  // DNS on without an address.
  for (const Case& c : {Case{"disabled", false, true}, Case{"no listen", true, false}}) {
    SCOPED_TRACE(c.name);
    const common::SocketAddr listen{ip("127.0.0.1"), free_udp_port()};
    std::weak_ptr<dns::DnsSocket> socket = start_server(listen, make_resolver());
    NewResolver settings{.resolver = make_resolver(), .dns_enabled = c.enabled};
    if (c.listen) settings.listen = listen;
    reconcile_listener(settings);
    EXPECT_FALSE(running_server());
    EXPECT_TRUE(socket.expired());
    // The hook follows the enabled flag and not the server, so names are still resolved through
    // DNS in the row that has no listen address.
    EXPECT_EQ(common::host_resolver() != nullptr, c.enabled);
  }
}

// "keep" (a rebuild whose DNS settings did not change) leaves the resolver,
// the server and its socket alone; the stored document is replaced anyway.
TEST_F(Reconcile, KeepLeavesDnsAloneAndStoresTheDocument) {
  const auto resolver = make_resolver();
  // Puts the resolver in the slot without install_resolver, because this test needs only something
  // that can be seen to stay.
  state->resolver->store(resolver);
  const common::SocketAddr listen{ip("127.0.0.1"), free_udp_port()};
  start_server(listen, resolver);
  const auto before = running_server();
  test::LogCapture log;
  reconcile("mode: global\nrules: ['MATCH,DIRECT']\n");
  EXPECT_EQ(state->current_resolver(), resolver);
  EXPECT_EQ(running_server()->socket, before->socket);
  EXPECT_EQ(running_server()->resolver, resolver);
  EXPECT_FALSE(log.contains("hot-swapped"));
  std::shared_lock lock(state->raw_config->mutex);
  // The stored document was empty before, so its one rule shows that it was replaced even though
  // DNS was left alone.
  ASSERT_TRUE(state->raw_config->raw.rules);
  EXPECT_EQ(state->raw_config->raw.rules->size(), 1u);
}

// ---- TUN listener -----------------------------------------------------------

TEST_F(Reconcile, TunStartOutcomes) {
  struct Case {
    const char* name;
    TunBehaviour behaviour;
    bool handle;
    const char* error;  // the returned text
    const char* logged;
  };
  // One row for each way a start can end. The returned text is the bare reason, which the reload
  // puts into its own message; the log line may add a hint for the reader.
  const Case cases[] = {
      {"ready", TunBehaviour::Ready, true, nullptr, nullptr},
      {"fails", TunBehaviour::Fail, false, "no device",
       "TUN listener failed to start: no device (check permissions / admin / CAP_NET_ADMIN)"},
      {"drops its notifier", TunBehaviour::DropNotifier, false, "listener setup failed before reaching readiness",
       "TUN listener failed to start: listener setup failed before reaching readiness"},
      {"hangs", TunBehaviour::Hang, false, "TUN listener startup timed out after 0 s",
       "ERROR vesk_api: TUN listener startup timed out after 0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTun fake{.behaviour = c.behaviour};
    ScopedTunListener scoped(fake.launcher());
    // Bound anew for each row and moved into the start, so whether "lo" is still bound afterwards
    // shows who owns the guard.
    auto guard = common::set_outbound_iface("lo");
    ASSERT_TRUE(guard);
    test::LogCapture log;
    auto started = run(start_tun_listener(document("tun: {enable: true, mtu: 1400}\nmax-connections: 9\n"),
                                          state->tunnel, std::move(*guard), 100ms));
    ASSERT_EQ(fake.launched.size(), 1u);
    EXPECT_EQ(fake.launched[0].mtu, 1400);
    // max-connections stands outside the tun section in the document, yet has to reach the
    // listener's settings.
    EXPECT_EQ(fake.launched[0].max_connections, 9u);
    // The name used when the document gives none.
    EXPECT_EQ(fake.names[0], "vesk-tun");
    if (c.handle) {
      ASSERT_TRUE(started && *started);
      EXPECT_EQ(common::outbound_iface_binding(), "lo");  // the running listener holds the guard
      (*started)->task.abort();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_TRUE(log.contains(c.logged));
      EXPECT_EQ(fake.ended, 1);  // aborted and awaited, its guard gone with it
      EXPECT_FALSE(common::outbound_iface_binding());
    }
    // Drops the handle of the ready row. Its task was aborted above but still owns the guard until
    // the poll lets it unwind, so the binding may be checked only after that.
    started = TunStartResult{};
    io_.poll();
    EXPECT_FALSE(common::outbound_iface_binding());
  }
}

TEST_F(Reconcile, TunStartWithoutAListener) {
  FakeTun fake;
  ScopedTunListener scoped(fake.launcher());
  // A disabled TUN is a success without a handle, so a caller has to test both the result and the
  // optional inside it.
  auto off = run(start_tun_listener(document("tun: {enable: false}\n"), state->tunnel, std::nullopt, 100ms));
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  // An MTU of 100 is refused while the settings are read, before the launcher is called, so there
  // is nothing to stop.
  auto bad = run(start_tun_listener(document("tun: {enable: true, mtu: 100}\n"), state->tunnel, std::nullopt, 100ms));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("tun config parse error: ")) << bad.error();
  EXPECT_TRUE(fake.launched.empty());
}

TEST_F(Reconcile, StoreStopsTheOlderHandleAndClearEmptiesTheSlot) {
  FakeTun fake;
  // The first of two listeners. It has no core_gone event, so replacing it waits for its task
  // alone.
  start_fake_tun(fake, "tun: {enable: true}\n");
  ScopedTunListener scoped(fake.launcher());
  auto next = run(start_tun_listener(document("tun: {enable: true}\n"), state->tunnel, std::nullopt, 1s));
  ASSERT_TRUE(next && *next);
  // A core that never reports its teardown is waited for only so long.
  auto gone = std::make_shared<common::Event>();
  (*next)->core_gone = gone;
  {
    test::LogCapture log;
    // Storing the second handle stops the first, which brings ended to 1. The second keeps running
    // with an event that nobody sets.
    run(store_tun_listener(state->tunnel, std::move(**next), 50ms));
    EXPECT_EQ(fake.ended, 1);
    EXPECT_TRUE(log.contains("abandoned previous TUN listener"));
    EXPECT_TRUE(log.contains("TUN listener handle stored"));
    EXPECT_TRUE(state->tunnel->is_tun_listener_running());
  }
  test::LogCapture log;
  // Now the second listener is stopped. Its task ends, but its event never comes, so the call
  // gives up after 50 ms, logs that and still leaves the slot empty.
  run(clear_tun_listener(state->tunnel, 50ms));
  EXPECT_EQ(fake.ended, 2);
  EXPECT_FALSE(state->tunnel->is_tun_listener_running());
  EXPECT_TRUE(log.contains("timed out waiting for lwIP core teardown; continuing"));
  EXPECT_TRUE(log.contains("TUN listener stopped"));
}

// The TUN rows of a reload: the old document in the store, the new one
// reconciled, the fake listener's behaviour for a start.
TEST_F(Reconcile, TunTransitions) {
  struct Case {
    const char* name;
    const char* old_yaml;
    const char* new_yaml;
    TunBehaviour behaviour;
    // Starts caused by the reload; the one that sets up a row with the TUN on is not counted.
    std::size_t launches;
    bool running;        // a listener in the slot afterwards
    bool stored_enable;  // the stored document's tun.enable afterwards
    // A null here is a check of its own: no line may mention the TUN listener.
    const char* logged;
  };
  // A restart stops the old listener before starting the new one, so a failed restart leaves none
  // running, and the stored document then says off although the new one said on. The settings
  // compared are those the listener uses: mtu and max-connections cause a restart, mode and the
  // unsupported stack key do not.
  const Case cases[] = {
      {"off to off", "mode: rule\n", "tun: {enable: false, mtu: 1400}\n", TunBehaviour::Ready, 0, false, false,
       nullptr},
      {"off to on", "mode: rule\n", "tun: {enable: true}\n", TunBehaviour::Ready, 1, true, true,
       "TUN listener started via config reload"},
      {"off to on fails", "tun: {enable: false}\n", "tun: {enable: true}\n", TunBehaviour::Fail, 1, false, false,
       "TUN listener failed to start: no device (config rolled back)"},
      {"on to off", "tun: {enable: true}\n", "mode: rule\n", TunBehaviour::Ready, 0, false, false,
       "TUN listener stopped via config reload"},
      {"on, unchanged", "tun: {enable: true}\n", "tun: {enable: true}\nmode: global\n", TunBehaviour::Ready, 0, true,
       true, nullptr},
      {"on, unsupported key only", "tun: {enable: true, stack: system}\n", "tun: {enable: true, stack: gvisor}\n",
       TunBehaviour::Ready, 0, true, true, nullptr},
      {"on, mtu changed", "tun: {enable: true}\n", "tun: {enable: true, mtu: 1400}\n", TunBehaviour::Ready, 1, true,
       true, "TUN listener restarted via config reload"},
      {"on, max-connections changed", "tun: {enable: true}\n", "tun: {enable: true}\nmax-connections: 3\n",
       TunBehaviour::Ready, 1, true, true, "TUN listener restarted via config reload"},
      {"on, restart fails", "tun: {enable: true}\n", "tun: {enable: true, mtu: 1400}\n", TunBehaviour::Fail, 1, false,
       false, "TUN listener failed to restart: no device (config rolled back)"},
      {"on, restart hangs", "tun: {enable: true}\n", "tun: {enable: true, mtu: 1400}\n", TunBehaviour::Hang, 1, false,
       false, "TUN listener failed to restart: TUN listener startup timed out after 0 s (config rolled back)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_document = document(c.old_yaml);
    {
      std::unique_lock lock(state->raw_config->mutex);
      state->raw_config->raw = old_document;
    }
    FakeTun fake;
    // The first listener is started while behaviour is still Ready. The row's own behaviour is set
    // afterwards and so applies only to the start made by the reload.
    if (old_document.tun && old_document.tun->enable) start_fake_tun(fake, c.old_yaml);
    fake.behaviour = c.behaviour;
    ScopedTunListener scoped(fake.launcher());
    test::LogCapture log;
    reconcile(c.new_yaml);
    EXPECT_EQ(fake.launched.size(), c.launches);
    EXPECT_EQ(state->tunnel->is_tun_listener_running(), c.running);
    EXPECT_EQ(stored_tun_enabled(), c.stored_enable);
    if (c.logged)
      EXPECT_TRUE(log.contains(c.logged));
    else
      EXPECT_FALSE(log.contains("TUN listener"));
    // Ends the listener and polls before fake goes out of scope, because the task writes to it
    // when it ends.
    if (auto handle = state->tunnel->replace_tun_listener(std::nullopt)) handle->task.abort();
    io_.poll();
  }
}

TEST_F(Reconcile, FakeIpRangeChangeRestartsARunningTun) {
  const char* yaml = "tun: {enable: true}\n";
  {
    std::unique_lock lock(state->raw_config->mutex);
    state->raw_config->raw = document(yaml);
  }
  struct Case {
    const char* old_range;
    const char* new_range;
    bool restart;
  };
  // The document is the same in all rows, so only the ranges can cause a restart. The first row
  // has equal ranges in two separate pools, which shows that the range is compared and not the
  // pool; gaining or losing a range counts as a change too.
  const Case cases[] = {
      {"198.18.0.0/16", "198.18.0.0/16", false},
      {"198.18.0.0/16", "198.19.0.0/16", true},
      {nullptr, "198.18.0.0/16", true},
      {"198.18.0.0/16", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_range ? c.new_range : "none");
    FakeTun fake;
    start_fake_tun(fake, yaml);
    ScopedTunListener scoped(fake.launcher());
    // The new resolver comes in as the DNS outcome and the previous one as the last argument,
    // since the comparison needs both.
    reconcile(yaml, NewResolver{.resolver = make_resolver(c.new_range)}, {}, make_resolver(c.old_range));
    EXPECT_EQ(fake.launched.size(), c.restart ? 1u : 0u);
    EXPECT_TRUE(state->tunnel->is_tun_listener_running());
    if (auto handle = state->tunnel->replace_tun_listener(std::nullopt)) handle->task.abort();
    io_.poll();
  }
}

// The early binding goes to a started listener, which keeps it while it
// runs; a start that fails drops it with the task.
TEST_F(Reconcile, EarlyBindingGuardFollowsTheStartedListener) {
  for (bool start_works : {true, false}) {
    SCOPED_TRACE(start_works);
    FakeTun fake{.behaviour = start_works ? TunBehaviour::Ready : TunBehaviour::Fail};
    ScopedTunListener scoped(fake.launcher());
    {
      std::unique_lock lock(state->raw_config->mutex);
      // Back to a document without a TUN, so that each pass is a start from off to on and not a
      // restart.
      state->raw_config->raw = config::RawConfig{};
    }
    auto guard = common::set_outbound_iface("lo");
    ASSERT_TRUE(guard);
    test::LogCapture log;
    reconcile("tun: {enable: true, auto-route: global}\n", std::nullopt,
              EarlyBinding{.guard = std::move(*guard), .changed = true});
    // After a good start the listener owns the guard; after a failed one it is gone together with
    // the task.
    EXPECT_EQ(common::outbound_iface_binding().has_value(), start_works);
    // The binding is marked as changed in both passes, but the sessions are closed only when the
    // new binding is still in force afterwards.
    EXPECT_EQ(log.contains("Outbound interface binding changed: closed 0 TCP connections, 0 UDP sessions, 0 pooled "
                           "DNS connections; reset sessions of 0 adapters"),
              start_works);
    // In the pass with the failed start the slot is already empty, and clearing it then does no
    // harm.
    run(clear_tun_listener(state->tunnel, 50ms));
    io_.poll();
    EXPECT_FALSE(common::outbound_iface_binding());
  }
  // Without a TUN start the guard is dropped at the end.
  auto guard = common::set_outbound_iface("lo");
  ASSERT_TRUE(guard);
  // Nothing starts here that could take the guard over, so it must be gone when the reconcile
  // returns.
  reconcile("mode: rule\n", std::nullopt, EarlyBinding{.guard = std::move(*guard), .changed = true});
  EXPECT_FALSE(common::outbound_iface_binding());
}

// ---- Sessions after a binding change ----------------------------------------

// CountingOutbound: counts resets; a group when it has members.
class CountingOutbound final : public proxy::test::StubProxy, public common::GroupView {
 public:
  // The base class is initialised before members_, so members.empty() still sees the full list
  // although the last initialiser moves it away.
  explicit CountingOutbound(std::string name, std::vector<common::OutboundProxyPtr> members = {})
      : StubProxy(std::move(name), members.empty() ? common::AdapterType::Direct : common::AdapterType::Selector, {}),
        members_(std::move(members)) {}

  void reset() override { ++resets; }
  // An outbound without members gives null, so a walk through the registry does not take it for a
  // group.
  common::GroupView* as_group() override { return members_.empty() ? nullptr : this; }
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return members_; }

  int resets = 0;

 private:
  std::vector<common::OutboundProxyPtr> members_;
};

TEST_F(Reconcile, BindingChangeResetsEveryOutboundOnceAndEndsUdpSessions) {
  auto a = std::make_shared<CountingOutbound>("a");
  auto b = std::make_shared<CountingOutbound>("b");
  auto c = std::make_shared<CountingOutbound>("c");
  // b and c can be reached only through this group, while a is also registered by itself. A walk
  // must therefore enter groups and also skip what it has already reset.
  auto group = std::make_shared<CountingOutbound>("g", std::vector<common::OutboundProxyPtr>{a, b, c});
  auto registry = std::make_shared<common::OutboundRegistry>();
  registry->emplace("a", a);
  registry->emplace("g", group);
  state->tunnel->update_routing(registry, {}, nullptr);
  auto watcher = state->tunnel->subscribe_udp_flush();

  // With both flags false there are no counts and nothing is reset.
  EXPECT_FALSE(close_sessions_on_binding_change(*state, false, false));
  EXPECT_EQ(a->resets, 0);

  test::LogCapture log;
  auto counts = close_sessions_on_binding_change(*state, true, true);
  ASSERT_TRUE(counts);
  // a, g, b and c: four distinct outbounds, with a counted once although it is found twice.
  EXPECT_EQ(counts->adapters, 4u);
  EXPECT_EQ(counts->udp, 1u);  // the one watcher of the UDP reset signal
  EXPECT_EQ(counts->tcp, 0u);
  for (const auto& o : {a, b, c, group}) EXPECT_EQ(o->resets, 1) << o->name();
  EXPECT_TRUE(log.contains("Outbound interface binding changed: closed 0 TCP connections, 1 UDP sessions, 0 pooled "
                           "DNS connections; reset sessions of 4 adapters"));
}

// ---- Proxy providers after a rebuild -----------------------------------------

class ProviderReconcile : public Reconcile {
 protected:
  ProviderReconcile() {
    home = fs::canonical(tmp.path());
    // Each file holds a single node, so a count of 0 or 1 tells whether a provider has been
    // loaded. There is no file for "gone", which borrows the one of "kept".
    for (const char* name : {"kept", "pending", "changed", "new"}) {
      std::ofstream out(home / (std::string(name) + ".yaml"));
      out << "- {name: " << name << "-node, type: http, server: 127.0.0.1, port: 1}\n";
    }
  }

  // Builds the provider without loading its nodes. The name must be in the document: at() throws
  // otherwise, and the result is dereferenced unchecked.
  config::ProxyProviderPtr make(const config::RawConfig& raw, const char* name) {
    return *config::build_proxy_provider(name, raw.proxy_providers->at(name), home, false, false, registry);
  }

  std::size_t node_count(const config::ProxyProviderPtr& p) {
    std::shared_lock lock(p->nodes()->mutex);
    return p->nodes()->proxies.size();
  }

  test::TempDir tmp;
  fs::path home;
  common::DialerRegistryCellPtr registry = std::make_shared<common::DialerRegistryCell>();
};

TEST_F(ProviderReconcile, FetchesOnlyWhatIsNewOrStillPending) {
  const auto before = document(
      "proxy-providers:\n"
      "  kept: {type: file, path: kept.yaml, interval: 60}\n"
      "  pending: {type: file, path: pending.yaml}\n"
      "  changed: {type: file, path: changed.yaml, interval: 60}\n"
      "  gone: {type: file, path: kept.yaml, interval: 60}\n");
  const auto after = document(
      "proxy-providers:\n"
      "  kept: {type: file, path: kept.yaml, interval: 60}\n"
      "  pending: {type: file, path: pending.yaml}\n"
      "  changed: {type: file, path: new.yaml, interval: 60}\n"
      "  new: {type: file, path: new.yaml}\n");
  auto kept = make(before, "kept"), pending = make(before, "pending"), old_changed = make(before, "changed"),
       gone = make(before, "gone");
  // Marks the provider as still waiting for its first load. Without the mark it would be treated
  // like "kept", as both come back as the same objects.
  pending->download_proxy_unresolved().store(true);
  state->proxy_providers->store({{"kept", kept}, {"pending", pending}, {"changed", old_changed}, {"gone", gone}});
  // Only an interval brings a refresh task, so "kept", "changed" and "gone" get one and "pending"
  // does not.
  config::spawn_proxy_provider_refresh_tasks(*state->proxy_provider_tasks, state->proxy_providers,
                                             before.proxy_providers, ex());
  ASSERT_EQ(state->proxy_provider_tasks->tasks.size(), 3u);

  // "changed" is built again from its new path and is a new object, whereas the rebuilt set below
  // takes over "kept" and "pending" as they are.
  auto changed = make(after, "changed"), fresh = make(after, "new");
  const config::ProxyProviders rebuilt{{"kept", kept}, {"pending", pending}, {"changed", changed}, {"new", fresh}};
  test::LogCapture log;
  reconcile_provider_refresh_tasks(*state, rebuilt, true, after.proxy_providers, ex());
  // Runs handlers one at a time until the three expected loads are in, for at most 200 rounds of
  // 10 ms, about two seconds. The refresh tasks never finish, so running the io_context to its end
  // would not return.
  for (int i = 0; i < 200 && (node_count(changed) == 0 || node_count(fresh) == 0 || node_count(pending) == 0); ++i)
    io_.run_one_for(10ms);

  EXPECT_EQ(state->proxy_providers->load(), rebuilt);
  // Its file would have given one node, so the zero proves that it was not read.
  EXPECT_EQ(node_count(kept), 0u);  // loaded before (here: never), not fetched again
  EXPECT_EQ(node_count(pending), 1u);
  EXPECT_FALSE(pending->download_proxy_unresolved().load());
  EXPECT_EQ(node_count(changed), 1u);
  EXPECT_EQ(node_count(fresh), 1u);
  // The replaced object stays empty: the load went to the new one.
  EXPECT_EQ(node_count(old_changed), 0u);
  // Strictness is set on the whole set, on the provider taken over without a fetch as well.
  for (const auto& p : rebuilt) EXPECT_TRUE(p.second->strict()) << p.first;

  const auto& tasks = state->proxy_provider_tasks->tasks;
  EXPECT_EQ(tasks.size(), 2u);  // kept and changed have intervals; gone's task is gone
  EXPECT_TRUE(tasks.contains("kept"));
  EXPECT_TRUE(tasks.contains("changed"));

  // A second pass over the same set fetches nothing.
  const auto installs = log.lines().size();
  // The providers are the same objects as in the table and the mark on "pending" has been cleared,
  // so none is new or waiting any more.
  reconcile_provider_refresh_tasks(*state, rebuilt, true, after.proxy_providers, ex());
  io_.poll();
  EXPECT_EQ(log.lines().size(), installs);
}

}  // namespace
}  // namespace vesk::api
