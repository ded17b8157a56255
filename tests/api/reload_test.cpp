// PUT /configs and apply_runtime_edit over a state built like the run
// loop's, with the real configuration build (offline) and fakes standing in
// for the steps a row makes fail.
#include "api/reload.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/config_edit.hpp"
#include "api/runtime_edit.hpp"
#include "api/api_error.hpp"
#include "common/async/task.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "common/outbound_iface.hpp"
#include "config/plugin_policy.hpp"
#include "config/raw_config_reader.hpp"
#include "config/raw_config_writer.hpp"
#include "edit_state_fixture.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws instead of returning the error, so a typo in a test's own document ends that test with
// the parser's message.
config::RawConfig parse(std::string_view yaml) {
  auto raw = config::parse_raw_config(yaml);
  if (!raw) throw std::runtime_error(raw.error().message);
  return *raw;
}

// A macro rather than a constant, because adjacent string literals join at compile time and both
// documents below can then share the text.
#define VESK_RELOAD_BASE                                \
  "dns: {enable: true, nameserver: [127.0.0.1]}\n"    \
  "proxies:\n"                                        \
  "  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n" \
  "proxy-groups:\n"                                   \
  "  - {name: g, type: select, proxies: [p1]}\n"
// Without "mode" and "rules", which rows add.
const char* const kBase = VESK_RELOAD_BASE;
// The document every test starts from, since SetUp loads it. It sets no mode and no strict, so a
// row can append either key without a duplicate.
const char* const kRunning = VESK_RELOAD_BASE "rules: ['MATCH,DIRECT']\n";
#undef VESK_RELOAD_BASE

// A document the fakes refuse: its text carries this group name.
constexpr const char* kMarker = "fails-here";

// Runs reloads and edits against one state. The build services are the real ones wrapped by fakes
// that fail, pause or record on request, so a test sets a flag, calls reload or edit, and looks at
// state_ afterwards.
class ReloadTest : public test::AsyncTest {
 public:
  test::TempDir home_{"vesk-reload"};
  std::shared_ptr<ApiState> state_ = test_edit::fresh_api_state();
  config::RuntimeBuildServices services_ = config::default_runtime_build_services();
  // What the fakes do; read on the blocking pool, set before a call.
  std::atomic<bool> fail_strict_ech_{false};
  // Fails a rebuild only while the document says strict: true, so a lenient retry gets through
  // with the flag still set.
  std::atomic<bool> fail_strict_rebuild_{false};
  std::atomic<bool> fail_every_rebuild_{false};
  // Two DNS flags, chosen by whether the document has a dns section. The first build can then fail
  // while the retry without the section succeeds, or both can fail.
  std::atomic<bool> fail_dns_with_section_{false};
  std::atomic<bool> fail_dns_without_section_{false};
  std::atomic<int> dns_builds_{0};
  // A rebuild of a document in mode "global" waits here while set.
  std::atomic<bool> hold_global_rebuild_{false};
  // Set by the fake just before it waits, which tells the test that the reload has reached its
  // rebuild.
  std::atomic<bool> rebuild_held_{false};
  // A promise can be fulfilled once, so the gate opens for good and a fixture can hold back a
  // rebuild only until then.
  std::promise<void> release_rebuild_;
  std::shared_future<void> rebuild_gate_ = release_rebuild_.get_future().share();
  // The outbound-interface binding in force while the last rebuild ran.
  std::optional<std::string> binding_during_rebuild_;

  void SetUp() override {
    state_->home_dir = home_.path();

    services_.test_mode = true;
    // Replaces the real step entirely. Only a strict call can fail, so the lenient retry of a
    // forced reload succeeds even while the flag is set.
    services_.preresolve_ech = [this](std::vector<config::yaml::Value>&, bool strict)
        -> asio::awaitable<std::expected<void, std::string>> {
      if (strict && fail_strict_ech_) co_return std::unexpected(std::string("ech boom"));
      co_return std::expected<void, std::string>{};
    };
    // The real function is copied out before the member is overwritten; calling through services_
    // from the fake would make it call itself.
    auto real_context = services_.build_parser_context;
    services_.build_parser_context = [this, real_context](const config::RawConfig& raw,
                                                          config::ParserContextInputs in)
        -> std::expected<config::ParserContext, std::string> {
      // Recorded before the pause and the failures, so a rebuild that is refused still leaves the
      // binding it saw.
      binding_during_rebuild_ = common::outbound_iface_binding();
      if (hold_global_rebuild_ && raw.mode == "global") {
        rebuild_held_ = true;
        // Blocks the pool thread that runs the rebuild, not the io_context thread, so the test can
        // go on polling.
        rebuild_gate_.wait();
      }
      // An absent strict key counts as not strict.
      if (fail_every_rebuild_ || (fail_strict_rebuild_ && raw.strict.value_or(false)))
        return std::unexpected(std::string("rebuild boom"));
      auto built = real_context(raw, std::move(in));
      // Stands for a group the build leaves out of the registry.
      if (built) built->registry.erase(kMarker);
      return built;
    };
    auto real_dns = services_.build_dns_config;
    // Wraps the real DNS build in the same way, with the real function captured before the
    // assignment.
    services_.build_dns_config =
        [this, real_dns](const config::DnsBuildInput& in) -> asio::awaitable<config::ConfigResult<config::DnsConfig>> {
      // Counted before the outcome is decided, so failed builds are included.
      ++dns_builds_;
      const bool fail = in.raw.dns ? fail_dns_with_section_.load() : fail_dns_without_section_.load();
      if (fail) co_return std::unexpected(config::ConfigError{"dns boom"});
      auto op = real_dns(in);
      co_return co_await std::move(op);
    };

    // The running system: one reload from nothing, as start-up would leave it.
    ASSERT_EQ(reload(kRunning).status, 204);
    // The start-up reload may have built DNS already; from here the counter shows only what the
    // test itself causes.
    dns_builds_ = 0;
  }

  // Drives the coroutine to its end on the test's io_context and returns the answer. Leaving out
  // force sends no force value at all, which differs from an empty one.
  ApiResponse reload_body(PutConfigsBody body, std::optional<std::string> force = std::nullopt) {
    return run(reload_config(*state_, ReloadQuery{std::move(force)}, std::move(body), services_));
  }
  // Sends the document the way a client does, as a base64 payload with no path.
  ApiResponse reload(std::string_view yaml, std::optional<std::string> force = std::nullopt) {
    return reload_body(PutConfigsBody{std::nullopt, common::base64_encode(yaml)}, std::move(force));
  }
  // Takes the other way in: the edited document goes straight to apply_runtime_edit, with no
  // request body to decode and no force option.
  std::expected<void, Refusal> edit(config::RawConfig edited) {
    return run(apply_runtime_edit(std::move(edited), *state_, services_));
  }

  config::RawConfig stored() const { return stored_config_copy(*state_); }
  tunnel::ConnectionGuard open_connection() { return test_edit::open_test_connection(state_->tunnel); }
};

// What the running system looks like, to check that a refusal changed none
// of it.
struct Snapshot {
  // The routing, resolver and proxy are compared as pointers, so a rebuild that yields an
  // equivalent object still shows up as a change.
  tunnel::RoutingStatePtr routing;
  std::uint64_t generation;
  dns::ResolverPtr resolver;
  common::OutboundProxyPtr published;  // "p1" as dials find it
  // A full copy compared by value, which later changes to the stored document cannot alter.
  config::RawConfig stored;
};

TEST_F(ReloadTest, RefusalsBeforeTheLockChangeNothing) {
  const fs::path outside = fs::temp_directory_path() / "vesk-reload-outside.yaml";
  std::ofstream(outside) << kRunning;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8. Binary mode writes them as they are.
  std::ofstream(home_ / "bad.yaml", std::ios::binary) << "mode: rule\n\xff\xfe";
  struct Case {
    const char* name;
    PutConfigsBody body;
    std::string message;  // empty: checked by prefix below
    std::string prefix;
  };
  const Case cases[] = {
      {"neither key", {}, "request body must contain 'path' or 'payload'", ""},
      {"payload not base64", {std::nullopt, "not base64!"}, "payload is not valid base64", ""},
      {"payload not UTF-8", {std::nullopt, common::base64_encode("mode: \xff")}, "payload is not valid UTF-8", ""},
      {"payload does not parse", {std::nullopt, common::base64_encode("mode: [")}, "", "config parse error: "},
      {"duplicate subscription",
       {std::nullopt, common::base64_encode("subscriptions:\n  - {name: a, url: 'http://a'}\n"
                                            "  - {name: a, url: 'http://b'}\n")},
       "duplicate subscription name", ""},
      {"missing file", {(home_ / "absent.yaml").string(), std::nullopt}, "", "No such file or directory"},
      {"file not UTF-8", {(home_ / "bad.yaml").string(), std::nullopt}, "stream did not contain valid UTF-8", ""},
      {"file outside the home directory", {outside.string(), std::nullopt}, std::string(kConfigPathOutsideHome), ""},
      {"escape through ..", {(home_ / ".." / "vesk-reload-outside.yaml").string(), std::nullopt},
       std::string(kConfigPathOutsideHome), ""},
  };
  const Snapshot before{state_->tunnel->current_routing(), state_->tunnel->tcp_generation(),
                        state_->current_resolver(), state_->dialer_registry->find("p1"), stored()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is forced, which shows that force does not get past a body that cannot be read,
    // decoded or parsed.
    const ApiResponse answer = reload_body(c.body, "true");
    EXPECT_EQ(answer.status, 400);
    if (!c.message.empty())
      EXPECT_EQ(answer.body, R"({"message":")" + c.message + R"("})");
    else
      EXPECT_NE(answer.body.find(c.prefix), std::string::npos) << answer.body;
    // The file outside the home directory defines p1, so an answer that quoted its text would be
    // caught here.
    EXPECT_EQ(answer.body.find("p1"), std::string::npos) << "no file content in the answer";
  }
  EXPECT_EQ(state_->tunnel->current_routing(), before.routing);
  EXPECT_EQ(state_->tunnel->tcp_generation(), before.generation);
  EXPECT_EQ(stored(), before.stored);
  fs::remove(outside);
}

TEST_F(ReloadTest, PathWinsOverPayloadAndIsTakenFromTheWorkingDirectory) {
  std::ofstream(home_ / "next.yaml") << "mode: global\nrules: ['MATCH,DIRECT']\n";
  // The payload is not valid base64 and would give 400 if it were decoded; 204 shows it is ignored
  // once a path is present.
  EXPECT_EQ(reload_body({(home_ / "next.yaml").string(), "not base64!"}).status, 204);
  EXPECT_EQ(state_->tunnel->current_mode(), common::Mode::Global);

  // Outside the home directory only when the check is skipped.
  const fs::path outside = fs::temp_directory_path() / "vesk-reload-skip.yaml";
  std::ofstream(outside) << "mode: direct\n";
  {
    // Limited to the inner block, so the override covers this one request.
    test::ScopedEnv skip("SKIP_SAFE_PATH_CHECK", "1");
    EXPECT_EQ(reload_body({outside.string(), std::nullopt}).status, 204);
  }
  EXPECT_EQ(state_->tunnel->current_mode(), common::Mode::Direct);
  fs::remove(outside);
}

// Each refusal after parsing, unforced (the answer, nothing changed) and
// forced (204 and the log line).
TEST_F(ReloadTest, FailureTableUnforcedAndForced) {
  // The two log and message fields differ because the unforced request reports the failure to the
  // client, while the forced one answers 204 and leaves it only in the log.
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(ReloadTest&)> arrange;
    std::string refused;       // the unforced answer's message
    std::string forced_log;    // logged by the forced reload
    // False for the row whose lenient retry fails too: the answer is still 204, but the old
    // routing and generation stay.
    bool forced_commits;       // the forced reload swaps the routing
  };
  const std::string strict_doc = std::string(kRunning) + "strict: true\n";
  const std::vector<Case> cases = {
      {"ech in strict mode", strict_doc, [](ReloadTest& t) { t.fail_strict_ech_ = true; }, "ech boom (strict mode)",
       "config reload: ech boom; retrying ECH preresolve leniently under force", true},
      {"rebuild fails only in strict mode", std::string(kRunning) + "mode: global\nstrict: true\n",
       [](ReloadTest& t) { t.fail_strict_rebuild_ = true; }, "config validation error: rebuild boom",
       "config reload: rebuild failed (rebuild boom); retrying leniently under force", true},
      {"rebuild fails", std::string(kRunning) + "mode: global\n", [](ReloadTest& t) { t.fail_every_rebuild_ = true; },
       "config validation error: rebuild boom",
       "forced config reload still failed: rebuild boom; keeping previous routing", false},
      {"tun section", std::string(kRunning) + "tun: {enable: false, udp-timeout: 0}\n", [](ReloadTest&) {},
       "tun config error: tun.udp-timeout: must be at least 1 second",
       "config reload forced despite tun config error: tun.udp-timeout: must be at least 1 second", true},
      {"listeners", std::string(kRunning) + "listeners: [{name: l, type: shadowsocks, port: 7000}]\n",
       [](ReloadTest&) {}, "listeners config error: listeners[l]: shadowsocks listener requires 'cipher'",
       "config reload forced despite listeners config error: listeners[l]: shadowsocks listener requires 'cipher'",
       true},
      {"dns", "dns: {enable: true, nameserver: [127.0.0.2]}\nrules: ['MATCH,DIRECT']\n",
       [](ReloadTest& t) { t.fail_dns_with_section_ = true; }, "dns config rebuild failed: dns boom",
       "config reload forced despite dns rebuild error: dns config rebuild failed: dns boom", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    test::LogCapture logs("info");
    // Arranged before the snapshot and left in place for both requests, so the unforced and the
    // forced reload meet the same failure.
    c.arrange(*this);
    const Snapshot before{state_->tunnel->current_routing(), state_->tunnel->tcp_generation(),
                          state_->current_resolver(), state_->dialer_registry->find("p1"), stored()};

    // The unforced request goes first. As it must change nothing, the forced one below can be
    // measured against the same snapshot.
    const ApiResponse refused = reload(c.yaml);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"message":")" + c.refused + R"("})");
    EXPECT_EQ(state_->tunnel->current_routing(), before.routing);
    EXPECT_EQ(state_->tunnel->tcp_generation(), before.generation);
    EXPECT_EQ(state_->current_resolver(), before.resolver);
    EXPECT_EQ(state_->dialer_registry->find("p1"), before.published) << "a refused reload publishes nothing";
    EXPECT_EQ(stored(), before.stored);

    EXPECT_EQ(reload(c.yaml, "true").status, 204);
    EXPECT_TRUE(logs.contains(c.forced_log));
    // Holds for the lenient retries as well: a document sent with strict: true is stored with
    // strict: true. It also holds when the routing was kept.
    EXPECT_EQ(stored(), parse(c.yaml)) << "the stored document is the one sent";
    // With generation 5 before, a forced reload that commits ends at 6, and the one that keeps the
    // previous routing stays at 5.
    EXPECT_EQ(state_->tunnel->tcp_generation(), before.generation + (c.forced_commits ? 1 : 0));
    EXPECT_EQ(state_->tunnel->current_routing() != before.routing, c.forced_commits);

    // The flags go first, because the unforced reload below would otherwise be refused. That
    // reload then replaces the row's document, so the next row starts from the base again.
    fail_strict_ech_ = fail_strict_rebuild_ = fail_every_rebuild_ = fail_dns_with_section_ = false;
    ASSERT_EQ(reload(kRunning).status, 204);
  }
}

// The document fails only a strict rebuild, so the status alone tells whether force was
// recognised: 400 without it, 204 through the lenient retry with it.
TEST_F(ReloadTest, OnlyExactlyTrueForces) {
  fail_strict_rebuild_ = true;
  const std::string doc = std::string(kRunning) + "strict: true\n";
  for (const char* value : {"True", "1", "", "yes"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(reload(doc, std::string(value)).status, 400);
  }
  EXPECT_EQ(reload(doc, "true").status, 204);
}

TEST_F(ReloadTest, ForcedDnsFailureStripsTheSectionWhenTheRunningResolverUsesOutbounds) {
  // The #p1 suffix ties the nameserver to the outbound p1. The first "proxies:" in kRunning is the
  // top-level key, so the substring drops just the dns line that this one replaces.
  const std::string running = "dns: {enable: true, nameserver: ['127.0.0.1#p1']}\n" +
                              std::string(kRunning).substr(std::string(kRunning).find("proxies:"));
  ASSERT_EQ(reload(running).status, 204);
  const dns::ResolverPtr before = state_->current_resolver();
  ASSERT_TRUE(before);

  test::LogCapture logs("info");
  // Only builds with a dns section fail, so the fallback without the section can still succeed and
  // replace the resolver.
  fail_dns_with_section_ = true;
  const std::string next = "dns: {enable: true, nameserver: ['127.0.0.2#p1']}\n" +
                           std::string(kRunning).substr(std::string(kRunning).find("proxies:"));
  EXPECT_EQ(reload(next, "true").status, 204);
  EXPECT_NE(state_->current_resolver(), before) << "rebuilt without the section";

  // Both kinds of build now fail, since the earlier flag is still set. Nothing can replace the
  // resolver, so the forced reload has to keep the one from the step above.
  fail_dns_without_section_ = true;
  const dns::ResolverPtr stripped = state_->current_resolver();
  EXPECT_EQ(reload(running, "true").status, 204);
  EXPECT_TRUE(logs.contains("dns-stripped reconcile failed (400 Bad Request: dns config rebuild failed: dns boom); "
                            "keeping previous resolver"));
  EXPECT_EQ(state_->current_resolver(), stripped);
}

TEST_F(ReloadTest, SuccessClosesConnectionsAndKeepsAnUnchangedResolver) {
  test::LogCapture logs("info");
  // Opened before the reload and held to the end, so that there is exactly one connection for the
  // commit to close.
  auto open = open_connection();
  const auto generation = state_->tunnel->tcp_generation();
  const dns::ResolverPtr resolver = state_->current_resolver();
  ASSERT_TRUE(resolver);

  // Only the rules and the mode change.
  EXPECT_EQ(reload(std::string(kBase) + "mode: global\nrules: ['MATCH,p1']\n").status, 204);
  // A cold reload asks open connections to close, unlike an edit, which leaves them running.
  EXPECT_TRUE(open.counters().close_signal.is_set());
  EXPECT_TRUE(logs.contains("Routing configuration reloaded"));
  EXPECT_TRUE(logs.contains("connection closure requested for cold reload count=1"));
  EXPECT_EQ(state_->tunnel->tcp_generation(), generation + 1);
  EXPECT_EQ(state_->tunnel->current_mode(), common::Mode::Global);
  EXPECT_EQ(state_->current_resolver(), resolver);
  // The dns section is the same as before, so no build is even attempted; the pointer check alone
  // would not show that.
  EXPECT_EQ(dns_builds_, 0);
  // The dial that read the old generation is refused when it registers.
  common::Metadata m;
  // Carries the routing that is current after the commit, so the old generation is the only thing
  // the registration below can be refused for.
  tunnel::RuleMatch match{"MATCH", "", state_->tunnel->direct(), state_->tunnel->current_routing()};
  EXPECT_FALSE(state_->tunnel->new_connection_record(generation, m, match));
  // The commit published the new registry where dials look names up.
  EXPECT_EQ(state_->dialer_registry->find("p1"), tunnel::registry_find(*state_->tunnel->current_routing(), "p1"));

  // A mode the parser refuses leaves the running one; a changed nameserver
  // builds a new resolver.
  EXPECT_EQ(reload("mode: sideways\ndns: {enable: true, nameserver: [127.0.0.3]}\n").status, 204);
  EXPECT_EQ(state_->tunnel->current_mode(), common::Mode::Global);
  EXPECT_NE(state_->current_resolver(), resolver);
  // Counts from the start of the test: none for the first reload, one for the changed nameserver.
  EXPECT_EQ(dns_builds_, 1);
}

TEST_F(ReloadTest, SubscriptionStateCarriesOverByNameAndUrl) {
  const std::string proxies = "proxies:\n  - {name: s1, type: http, server: 127.0.0.1, port: 1}\n"
                              "  - {name: s2, type: http, server: 127.0.0.1, port: 2}\n";
  // Written straight into the stored document, because lists sent through a reload would be
  // ignored and the carry-over would have nothing to start from.
  state_->raw_config->raw =
      parse(proxies + "subscriptions:\n  - {name: a, url: 'http://a.test/', applied-proxies: [s1, s2]}\n"
                      "  - {name: b, url: 'http://b.test/', applied-proxies: [s2]}\n");
  // The stored entries say what they merged; the new document's own lists
  // are ignored: kept for the same name and URL (pruned to what remains),
  // empty otherwise.
  ASSERT_EQ(reload("proxies:\n  - {name: s1, type: http, server: 127.0.0.1, port: 1}\n"
                   "subscriptions:\n  - {name: a, url: 'http://a.test/', applied-proxies: [x]}\n"
                   "  - {name: b, url: 'http://other.test/', applied-proxies: [s1]}\n")
                .status,
            204);
  const auto subs = stored().subscriptions.value();
  ASSERT_EQ(subs.size(), 2u);
  // Entry a had [s1, s2] and keeps its URL, but s2 is gone from the new proxies, so [s1] remains
  // and the sent x is dropped. Entry b has a new URL, so it ends empty although the document lists
  // s1.
  EXPECT_EQ(subs[0].applied_proxies, std::vector<std::string>{"s1"});
  EXPECT_TRUE(subs[1].applied_proxies.empty());
}

TEST_F(ReloadTest, EditsAreWarmAndRefusalsChangeNothing) {
  auto open = open_connection();
  const auto generation = state_->tunnel->tcp_generation();

  config::RawConfig edited = stored();
  // Changes the rules alone, so the edit needs a new routing but no DNS build.
  edited.rules = std::vector<std::string>{"MATCH,p1"};
  test::LogCapture logs("info");
  ASSERT_TRUE(edit(edited));
  EXPECT_FALSE(open.counters().close_signal.is_set());
  // An edit swaps the routing without a new generation, so a dial already under way can still
  // register.
  EXPECT_EQ(state_->tunnel->tcp_generation(), generation);
  EXPECT_TRUE(logs.contains("Routing configuration updated"));
  EXPECT_EQ(stored(), edited);
  EXPECT_EQ(dns_builds_, 0);

  struct Case {
    const char* name;
    std::function<void(config::RawConfig&, ReloadTest&)> arrange;
    // Matched against the end of the message, so a row can leave out the text in front.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ech-opts in a strict document",
       [](config::RawConfig& doc, ReloadTest&) {
         // Replaces the whole document. fail_strict_ech_ stays false, so this refusal does not
         // come from the ECH fake.
         doc = parse("strict: true\nproxies: [{name: e, type: http, port: 1, ech-opts: {enable: true}}]\n");
       },
       " (strict mode)"},
      {"rebuild", [](config::RawConfig&, ReloadTest& t) { t.fail_every_rebuild_ = true; }, "rebuild boom"},
      {"group the rebuild drops",
       [](config::RawConfig& doc, ReloadTest&) {
         config::RawProxyGroup dropped;
         // The context fake erases this name from the registry after a successful build. The edit
         // must therefore notice by itself that a group in the document is missing from the
         // result.
         dropped.name = kMarker;
         dropped.type = "select";
         dropped.proxies = std::vector<std::string>{"p1"};
         doc.proxy_groups->push_back(std::move(dropped));
       },
       std::string("proxy group '") + kMarker + "' failed validation"},
      {"dns",
       [](config::RawConfig& doc, ReloadTest& t) {
         // The nameserver has to change, because an edit with the same dns section never reaches
         // the build that the flag makes fail.
         doc.dns->nameserver = std::vector<std::string>{"127.0.0.9"};
         t.fail_dns_with_section_ = true;
       },
       "dns config rebuild failed: dns boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one row's changes do not reach the next.
    config::RawConfig doc = stored();
    c.arrange(doc, *this);
    const Snapshot before{state_->tunnel->current_routing(), state_->tunnel->tcp_generation(),
                          state_->current_resolver(), state_->dialer_registry->find("p1"), stored()};
    auto refused = edit(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_TRUE(refused.error().message.ends_with(c.message)) << refused.error().message;
    EXPECT_EQ(state_->tunnel->current_routing(), before.routing);
    EXPECT_EQ(state_->current_resolver(), before.resolver);
    EXPECT_EQ(state_->dialer_registry->find("p1"), before.published) << "a refused edit publishes nothing";
    EXPECT_EQ(stored(), before.stored);
    // Clearing the flags is enough here: each edit was refused, so the stored document is still
    // the one the next row should start from.
    fail_every_rebuild_ = fail_dns_with_section_ = false;
  }
}

// A change queued behind a reload waits for config_edit_lock and then
// starts from the document the reload stored.
TEST_F(ReloadTest, AnEditQueuedBehindAReloadStartsFromItsResult) {
  hold_global_rebuild_ = true;
  auto reload_task = common::spawn(
      io_.get_executor(), reload_config(*state_, {}, {std::nullopt, common::base64_encode(std::string(kRunning) +
                                                                                         "mode: global\n")},
                                        services_));
  // Polls until the rebuild stands at the gate. From then on the reload is known to be in
  // progress, and the edit spawned later must queue behind it.
  run_until([&] { return rebuild_held_.load(); });
  // The held rebuild is already past this check and stays at the gate. The edit's own rebuild,
  // also in mode global, will not stop there.
  hold_global_rebuild_ = false;

  // Shared between the coroutine and the test, which reads it after the edit has finished.
  auto seen = std::make_shared<std::optional<std::string>>();
  // A coroutine lambda keeps its captures in the closure object and not in its frame. This one is
  // a named local, so it outlives the task.
  auto rule_edit = [state = state_, services = services_, seen]() -> asio::awaitable<ApiResponse> {
    // Read inside the route body, so it runs only once the lock is held. A copy taken before
    // queueing would miss the reload's mode and overwrite it.
    config::RawConfig doc = stored_config_copy(*state);
    *seen = doc.mode;
    doc.rules = std::vector<std::string>{"MATCH,p1"};
    auto op = apply_runtime_edit(std::move(doc), *state, services);
    auto applied = co_await std::move(op);
    if (!applied) co_return refusal_response(applied.error());
    co_return status_response(204);
  };
  auto edit_task = common::spawn(io_.get_executor(), run_locked_route("rule edit", rule_edit));
  // Runs whatever is ready without blocking, giving the edit twenty chances to slip past the lock.
  // The restart is needed because an io_context that ran out of work stays stopped.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.poll();
  }
  EXPECT_FALSE(edit_task.is_finished());

  // Lets the held rebuild go on; the reload finishes first and the edit follows.
  release_rebuild_.set_value();
  auto reloaded = run(reload_task.join());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 204);
  auto edited = run(edit_task.join());
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, 204);
  EXPECT_EQ(*seen, "global");
  // The mode comes from the reload and the rules from the edit, so neither change was lost.
  EXPECT_EQ(stored().mode, "global");
  EXPECT_EQ(stored().rules, std::vector<std::string>{"MATCH,p1"});
  EXPECT_EQ(state_->tunnel->current_mode(), common::Mode::Global);
}

// The early outbound-interface binding is in force during the rebuild and
// released by a refusal, restoring the binding before.
TEST_F(ReloadTest, ARefusalReleasesTheEarlyBinding) {
  struct Restore {
    InstallGlobalRouteFn previous;
    // Puts the earlier hook back even when an assertion leaves the test early; the hook would
    // otherwise carry over into later tests.
    ~Restore() { (void)set_install_global_route(std::move(previous)); }
  } restore{set_install_global_route(
      [](std::optional<std::string>) -> std::expected<common::OutboundIfaceGuard, std::string> {
        // Binds to the loopback interface in place of installing a route. The returned guard owns
        // the binding, so releasing it is what restores the earlier state.
        auto guard = common::set_outbound_iface("lo");
        if (!guard) return std::unexpected(guard.error().message());
        return std::move(*guard);
      })};
  const std::string global_tun = std::string(kRunning) + "tun: {enable: true, auto-route: global}\n";
  // The failure comes in the rebuild, after the binding has been made, so there is something to
  // undo.
  fail_every_rebuild_ = true;

  EXPECT_EQ(reload(global_tun).status, 400);
  EXPECT_EQ(binding_during_rebuild_, "lo");
  EXPECT_EQ(common::outbound_iface_binding(), std::nullopt);

  // Cleared so that the edit below must record its own value and cannot pass on the one left by
  // the reload.
  binding_during_rebuild_.reset();
  auto refused = edit(parse(global_tun));
  ASSERT_FALSE(refused);
  EXPECT_EQ(binding_during_rebuild_, "lo");
  EXPECT_EQ(common::outbound_iface_binding(), std::nullopt);
}

// --no-external-plugins holds for the providers of reloaded and edited
// documents: their nodes that name an external plugin are refused.
TEST_F(ReloadTest, ExternalPluginsStayOffForReloadedAndEditedDocuments) {
  std::ofstream(home_ / "nodes.yaml")
      << "proxies:\n  - {name: n1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, "
         "plugin: my-plugin}\n";
  // The same node under a second path, so the edit can change the provider without changing what
  // it loads.
  std::ofstream(home_ / "nodes2.yaml") << std::ifstream(home_ / "nodes.yaml").rdbuf();
  // A process-wide setting, so the guard below turns it back on however the test ends.
  config::set_external_plugins_allowed(false);
  struct Restore {
    ~Restore() { config::set_external_plugins_allowed(true); }
  } restore;
  test::LogCapture logs("warn");
  // Counts the log lines that carry the refusal, one for each matching line.
  const auto refusals = [&] {
    std::size_t n = 0;
    for (const std::string& line : logs.lines())
      n += line.find("external plugins are disabled by process policy") != std::string::npos;
    return n;
  };

  // The provider itself asks for external plugins, which shows that the process setting wins over
  // the document.
  ASSERT_EQ(reload(std::string(kRunning) +
                   "proxy-providers: {prov: {type: file, path: nodes.yaml, allow-external-plugin: true}}\n")
                .status,
            204);
  // Provider files may be loaded after the reload has answered, so the test keeps polling until
  // the refusal is logged.
  run_until([&] { return refusals() == 1; });

  config::RawConfig doc = stored();
  // The document has a single provider, so the first entry is prov. Its new path makes the edit
  // load the nodes again, which takes the count from 1 to 2.
  doc.proxy_providers->begin()->second.path = "nodes2.yaml";
  ASSERT_TRUE(edit(doc));
  run_until([&] { return refusals() == 2; });
}

}  // namespace
}  // namespace vesk::api
