// The provider routes over a state holding hand-made providers: rule
// providers with a fake fetch, proxy providers read from files and filled
// with counting stub nodes.
#include "api/provider_routes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "proxy/outbound_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::RulePayload;

// The provider is built with the Text format, one rule per line, whatever format a test later
// expects in an answer. The source URL is only a label here: the refresh tests hand in their own
// fetch.
config::RuleProviderPtr provider_test_rule_provider(std::string name, config::RuleProviderType type,
                                                    std::optional<fs::path> cache = std::nullopt,
                                                    rules::RuleSetBehavior behavior = rules::RuleSetBehavior::Domain) {
  config::RuleProviderSettings s;
  s.name = std::move(name);
  s.source = "http://rules.test/list";
  s.cache_path = std::move(cache);
  s.type = type;
  s.behavior = behavior;
  s.format = config::RuleSetFormat::Text;
  return config::new_rule_provider(std::move(s));
}

RulePayload provider_test_payload(std::string_view text) { return RulePayload(text.begin(), text.end()); }

// A file that cannot be opened reads as an empty string, so a missing cache file shows up as a
// failed comparison and not as an exception.
std::string provider_test_read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProviderRoutesTest : public test::AsyncTest {
 public:
  test::TempDir home_{"vesk-provider-routes"};
  std::shared_ptr<ApiState> state_ = std::make_shared<ApiState>(common::log::make_log_broadcast());

  // Every shared pointer that the helpers below dereference is filled here with an empty object. A
  // test then changes only the parts it needs.
  void SetUp() override {
    state_->raw_config = std::make_shared<config::EditableRawConfig>(config::RawConfig{});
    state_->rule_providers = std::make_shared<config::RuleProviderRefreshState>();
    state_->proxy_providers = std::make_shared<config::ProxyProviderTable>();
    state_->dialer_registry = std::make_shared<common::DialerRegistryCell>();
  }

  // Replaces the whole map and does not add to it, so an empty list clears the providers. The map
  // is finished first and only the pointer swap happens under the mutex, so a reader never sees it
  // half filled.
  void set_rule_providers(std::vector<config::RuleProviderPtr> providers) {
    auto map = std::make_shared<config::RuleProviderMap>();
    for (auto& p : providers) map->emplace(p->name(), p);
    std::lock_guard lock(state_->rule_providers->mutex);
    state_->rule_providers->providers = std::move(map);
  }
  void set_raw(std::string_view yaml) {
    auto raw = config::parse_raw_config(yaml);
    // A failed ASSERT returns from this helper only. The calling test goes on with the previous
    // document, so its later checks may fail as well.
    ASSERT_TRUE(raw) << raw.error().message;
    std::unique_lock lock(state_->raw_config->mutex);
    state_->raw_config->raw = std::move(*raw);
  }
  // A file proxy provider named `name`; `health` is its "health-check" entry
  // or empty.
  config::ProxyProviderPtr add_proxy_provider(const std::string& name, std::string_view health = "") {
    // The name doubles as the file name and as the key in the YAML, so it must be plain text that
    // is valid in both. For "pp" the document reads "pp: {type: file, path: pp.yaml}" under
    // "proxy-providers", with the health check appended inside the braces when one is given.
    const fs::path file = home_ / (name + ".yaml");
    std::ofstream(file) << "proxies:\n  - {name: n1, type: http, server: 127.0.0.1, port: 1}\n";
    std::string yaml = "proxy-providers:\n  " + name + ": {type: file, path: " + file.filename().string();
    if (!health.empty()) yaml += ", health-check: " + std::string(health);
    yaml += "}\n";
    auto raw = config::parse_raw_config(yaml);
    // Throws where the other helper asserts, because ASSERT macros need a function that returns
    // void. The exception ends the test, so no caller gets a null provider.
    if (!raw) throw std::runtime_error(raw.error().message);
    auto built = config::build_proxy_provider(name, raw->proxy_providers->at(name), fs::canonical(home_.path()),
                                              false, false, state_->dialer_registry);
    if (!built) throw std::runtime_error(built.error());
    // Takes a copy of the table, changes it and stores it back, so providers added earlier in the
    // same test stay. The three steps are not atomic together, so calls must not overlap.
    auto providers = state_->proxy_providers->load();
    providers[name] = *built;
    state_->proxy_providers->store(std::move(providers));
    return *built;
  }

  // Takes a handler as a plain function pointer, so the same path serves reads and health checks.
  // The captures are pairs of placeholder name and value, and the names must match those the
  // handler looks up: "name" for a provider, "provider_name" and "proxy_name" for a node. The
  // query is passed without a leading question mark.
  ApiResponse call(boost::asio::awaitable<ApiResponse> (*handler)(ApiState&, ApiRequest&, const PathParams&),
                   std::vector<std::pair<std::string, std::string>> captures, std::string query = "") {
    ApiRequest request;
    request.query = std::move(query);
    PathParams params{std::move(captures)};
    return run(handler(*state_, request, params));
  }
};

// ---- Rule providers -------------------------------------------------------

TEST_F(ProviderRoutesTest, RuleProviderInfoFields) {
  struct Case {
    const char* what;
    config::RuleProviderType type;
    rules::RuleSetBehavior behavior;
    std::optional<std::string_view> format;
    std::uint64_t updated_at;
    std::string want;
  };
  // The format comes from the argument and not from the provider, which is built as Text
  // throughout: none gives "yaml", and "MRS" is repeated with its capitals. A time of 0 or one
  // past year 9999 gives an empty "updatedAt", whereas the proxy provider answers drop the key.
  const Case cases[] = {
      {"http, no format, a time", config::RuleProviderType::Http, rules::RuleSetBehavior::Domain, std::nullopt,
       1'714'564'800,
       R"({"name":"r","type":"Rule","behavior":"Domain","format":"yaml","ruleCount":0,)"
       R"("updatedAt":"2024-05-01T12:00:00Z","vehicleType":"HTTP"})"},
      {"format as written", config::RuleProviderType::File, rules::RuleSetBehavior::IpCidr, "MRS", 0,
       R"({"name":"r","type":"Rule","behavior":"IPCIDR","format":"MRS","ruleCount":0,)"
       R"("updatedAt":"","vehicleType":"File"})"},
      {"last second of 9999", config::RuleProviderType::Inline, rules::RuleSetBehavior::Classical, std::nullopt,
       253'402'300'799,
       R"({"name":"r","type":"Rule","behavior":"Classical","format":"yaml","ruleCount":0,)"
       R"("updatedAt":"9999-12-31T23:59:59Z","vehicleType":"Inline"})"},
      {"year 10000", config::RuleProviderType::Inline, rules::RuleSetBehavior::Domain, std::nullopt, 253'402'300'800,
       R"({"name":"r","type":"Rule","behavior":"Domain","format":"yaml","ruleCount":0,)"
       R"("updatedAt":"","vehicleType":"Inline"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto provider = provider_test_rule_provider("r", c.type, std::nullopt, c.behavior);
    // Set in every case, 0 included, so the expected text does not depend on the time a new
    // provider starts with.
    provider->set_updated_at(c.updated_at);
    std::string out;
    write_rule_provider_info(out, *provider, c.format);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(ProviderRoutesTest, RuleProviderReadRoutesTakeTheFormatFromTheStoredDocument) {
  auto a = provider_test_rule_provider("a", config::RuleProviderType::Http);
  a->set_updated_at(0);
  set_rule_providers({a});
  // The provider object says Text and this document says MRS, so the "MRS" in both answers can
  // only have come from the document. The two are matched by the name "a".
  set_raw("rule-providers:\n  a: {type: http, behavior: domain, url: 'http://x/', format: MRS}\n");

  EXPECT_EQ(call(get_rule_providers, {}).body,
            R"({"providers":{"a":{"name":"a","type":"Rule","behavior":"Domain","format":"MRS","ruleCount":0,)"
            R"("updatedAt":"","vehicleType":"HTTP"}}})");
  const ApiResponse one = call(get_rule_provider, {{"name", "a"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find(R"("format":"MRS")"), std::string::npos);

  const ApiResponse missing = call(get_rule_provider, {{"name", "b"}});
  EXPECT_EQ(missing.status, 404);
  // An unknown rule provider gets a bare 404, while the proxy provider routes send a JSON message
  // with theirs.
  EXPECT_TRUE(missing.body.empty());

  set_rule_providers({});
  EXPECT_EQ(call(get_rule_providers, {}).body, R"({"providers":{}})");
}

TEST_F(ProviderRoutesTest, RuleProviderRefreshNow) {
  auto http = provider_test_rule_provider("http", config::RuleProviderType::Http);
  auto inline_provider = provider_test_rule_provider("inline", config::RuleProviderType::Inline);
  // A recognisable old time: had the refresh stamped the inline provider, the value would no
  // longer be 1.
  inline_provider->set_updated_at(1);
  set_rule_providers({http, inline_provider});
  int fetches = 0;
  bool fail = false;
  // Counter and switch are captured by reference, so the test can turn failure on between two
  // calls and count fetches even if the function object is copied. Both must outlive every
  // refresh.
  config::RuleRefreshFetch fetch = [&](const config::RuleProvider&)
      -> asio::awaitable<std::expected<RulePayload, std::string>> {
    ++fetches;
    if (fail) co_return std::unexpected(std::string("fetch http://rules.test/list: status 500"));
    co_return provider_test_payload("a.test\nb.test\n");
  };
  auto refresh = [&](std::string name) { return run(refresh_rule_provider_now(*state_, std::move(name), fetch)); };

  // Inline: nothing fetched or stamped.
  EXPECT_EQ(refresh("inline").status, 204);
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(inline_provider->updated_at(), 1u);

  const ApiResponse missing = refresh("absent");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());

  // Back to 0 so that the check for a time above 0 proves that the successful refresh stamped the
  // provider.
  http->set_updated_at(0);
  EXPECT_EQ(refresh("http").status, 204);
  EXPECT_EQ(http->rule_count(), 2u);
  EXPECT_GT(http->updated_at(), 0u);

  fail = true;
  // Starts just before the failing call, so the events hold its warning and nothing from the
  // earlier refreshes.
  test::LogCapture log("warn");
  const ApiResponse failed = refresh("http");
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.body.empty());
  // A failed fetch leaves the two rules of the last good one in use. The response carries only the
  // status; the reason goes to the log.
  EXPECT_EQ(http->rule_count(), 2u);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"WARN vesk_api::routes: rule-provider refresh failed: fetch "
                                                    "http://rules.test/list: status 500 provider=http"}));
}

// A route refresh and a periodic refresh of one provider overlap and finish
// in the wrong order: the set whose payload arrived last stays, in memory
// and in the cache file, and the other is dropped as superseded.
TEST_F(ProviderRoutesTest, RouteAndPeriodicRefreshOutOfOrder) {
  struct Case {
    const char* what;
    bool periodic_stalls;  // else the route's fetch stalls
  };
  // The route's set has to win both times. In the first case the periodic refresh holds the older
  // generation, say 1, and the route gets 2, so the periodic payload arrives too late and is
  // dropped. In the second case the periodic refresh takes 1 and is applied, then the route's
  // payload comes in, gets 2 and replaces it.
  for (const Case c : {Case{"periodic first, finishing last", true}, Case{"route first, finishing last", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path cache = home_ / "rules.txt";
    // Both rounds use the same path and expect the same text in it. Without the removal, the file
    // of the first round could hide that the second one wrote nothing.
    fs::remove(cache);
    auto provider = provider_test_rule_provider("r", config::RuleProviderType::Http, cache);
    set_rule_providers({provider});
    // A timer that never expires serves as a gate: whoever waits on it stays suspended until it is
    // cancelled.
    asio::steady_timer gate(io_, std::chrono::steady_clock::time_point::max());
    auto stalling = [&](std::string text) {
      // The closure holds a copy of the text but only a reference to the gate, so the gate must
      // live until the fetch is done. A coroutine lambda reads its captures from the closure and
      // not from its own frame, so the closure has to stay alive as well.
      return [&gate, text](const config::RuleProvider&) -> asio::awaitable<std::expected<RulePayload, std::string>> {
        boost::system::error_code ec;
        // Cancelling the gate completes the wait with an error. Redirected into ec it is ignored
        // and the fetch carries on; without that the coroutine would throw and the refresh would
        // not get its payload.
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return provider_test_payload(text);
      };
    };
    auto quick = [](std::string text) {
      return [text](const config::RuleProvider&) -> asio::awaitable<std::expected<RulePayload, std::string>> {
        co_return provider_test_payload(text);
      };
    };
    const std::string periodic_text = "periodic.test\n";
    // Two rules against one in the periodic text, so the rule count alone already tells which set
    // is in place.
    const std::string route_text = "route.test\nsecond.test\n";
    // Empty while the stalled refresh is still running, then whether it succeeded. The loop
    // further down waits on the first state and the check after it reads the second.
    std::optional<bool> first_done;
    if (c.periodic_stalls) {
      // The periodic refresh takes its generation before it fetches.
      asio::co_spawn(io_, config::refresh_rule_provider(provider, stalling(periodic_text)),
                     [&](std::exception_ptr, std::expected<void, std::string> r) { first_done = r.has_value(); });
      // Runs what is ready without blocking, which takes the spawned refresh as far as the gate.
      // If the second refresh began before this, the two would not overlap in the intended order.
      io_.poll();
      EXPECT_EQ(run(refresh_rule_provider_now(*state_, "r", quick(route_text))).status, 204);
    } else {
      // The route takes its generation once its payload is in: later.
      asio::co_spawn(io_, refresh_rule_provider_now(*state_, "r", stalling(route_text)),
                     [&](std::exception_ptr, ApiResponse r) { first_done = r.status == 204; });
      // Here too the stalled side must reach its gate first, so that the periodic refresh starts
      // and finishes while the route is still fetching.
      io_.poll();
      ASSERT_TRUE(run(config::refresh_rule_provider(provider, quick(periodic_text))));
      // Shows that the periodic set really was in use, so its absence at the end means that it was
      // replaced.
      EXPECT_TRUE(provider->matches_domain("periodic.test"));
    }
    // Cancelling only queues the waiter's completion; the loop after it is what runs the stalled
    // refresh to its end.
    gate.cancel();
    while (!first_done) io_.run_one();
    // Being superseded is not an error: in the first case the periodic refresh reports success
    // although its rules were dropped.
    EXPECT_TRUE(*first_done);
    EXPECT_EQ(provider->rule_count(), 2u);
    EXPECT_TRUE(provider->matches_domain("route.test"));
    EXPECT_FALSE(provider->matches_domain("periodic.test"));
    // The exact text is compared, so a late write by the superseded refresh, or a mix of both,
    // would be caught.
    EXPECT_EQ(provider_test_read(cache), route_text);
  }
}

// ---- Proxy providers --------------------------------------------------------

TEST_F(ProviderRoutesTest, ProxyProviderReloadNow) {
  auto provider = add_proxy_provider("pp");
  // Reads the file that the helper wrote, which lists the single node n1; hence the count of 1.
  const ApiResponse ok = run(refresh_proxy_provider_now(*state_, "pp", {}));
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(provider->nodes()->proxies.size(), 1u);

  const ApiResponse missing = run(refresh_proxy_provider_now(*state_, "absent", {}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"message":"resource not found"})");

  // With its file gone the reload must fail, and the node loaded before must stay usable. Unlike a
  // rule provider refresh, the 503 names the file in its body.
  fs::remove(home_ / "pp.yaml");
  const ApiResponse failed = run(refresh_proxy_provider_now(*state_, "pp", {}));
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("pp.yaml"), std::string::npos) << failed.body;
  EXPECT_EQ(provider->nodes()->proxies.size(), 1u);
}

// Stub nodes that count the dials in flight; every dial takes a few
// milliseconds and fails.
std::vector<std::shared_ptr<proxy::test::StubProxy>> provider_test_counting_nodes(std::size_t n, int& in_flight, int& peak,
                                                                    int& dials) {
  std::vector<std::shared_ptr<proxy::test::StubProxy>> nodes;
  for (std::size_t i = 0; i < n; ++i) {
    auto node = proxy::test::stub("n" + std::to_string(i), "127.0.0.1:1");
    // Captures the caller's three counters by reference, so the nodes must not be dialled once
    // those variables are gone. They are plain ints, which is enough as long as one thread runs
    // all the dials.
    node->on_dial = [&](const common::Metadata&, common::DialContext&)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      ++dials;
      // Raises the number in flight before comparing, so the dial that is just starting counts
      // towards the peak.
      peak = std::max(peak, ++in_flight);
      // The wait gives other dials the chance to start. If a dial never suspended, each would
      // finish before the next began and the peak would stay at 1 whatever the limit.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(3));
      co_await timer.async_wait(asio::use_awaitable);
      // Lowered before the failure is returned, so a count above 0 at the end means that a dial is
      // still suspended.
      --in_flight;
      co_return std::unexpected(common::ProxyError::proxy("refused"));
    };
    nodes.push_back(std::move(node));
  }
  return nodes;
}

TEST_F(ProviderRoutesTest, ProviderHealthCheckTestsTenNodesAtATime) {
  int in_flight = 0, peak = 0, dials = 0;
  auto unchecked = add_proxy_provider("plain");
  auto checked = add_proxy_provider("checked", "{enable: true, url: 'http://probe.test/', timeout: 1000}");
  // Both providers get 25 nodes that share one set of counters. The only difference left between
  // them is the health check entry.
  for (const auto& provider : {unchecked, checked}) {
    std::unique_lock lock(provider->nodes()->mutex);
    // Drops whatever came from the provider's file, so the dial count covers the stubs alone.
    provider->nodes()->proxies.clear();
    for (auto& node : provider_test_counting_nodes(25, in_flight, peak, dials)) provider->nodes()->proxies.push_back(node);
  }

  EXPECT_EQ(call(get_proxy_provider_healthcheck, {{"name", "plain"}}).status, 204);
  // Without a health check entry the route still answers 204 but dials nothing. Checked before the
  // second call, so that the 25 dials counted there belong to the other provider.
  EXPECT_EQ(dials, 0);

  const ApiResponse checked_answer = call(get_proxy_provider_healthcheck, {{"name", "checked"}});
  EXPECT_EQ(checked_answer.status, 204);
  EXPECT_TRUE(checked_answer.body.empty());
  EXPECT_EQ(dials, 25);
  // An exact figure tests both sides: more than 10 would break the limit, and fewer would mean
  // that the nodes are not tested side by side as far as the limit allows.
  EXPECT_EQ(peak, 10);
  // The answer comes only after the last dial has ended; nothing is left running in the
  // background.
  EXPECT_EQ(in_flight, 0);

  const ApiResponse missing = call(get_proxy_provider_healthcheck, {{"name", "absent"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"message":"resource not found"})");
}

TEST_F(ProviderRoutesTest, NodeRoutes) {
  int in_flight = 0, peak = 0, dials = 0;
  auto provider = add_proxy_provider("pp");
  {
    // Creates n0 and n1. The block releases the lock before any route is called, because a handler
    // that needs the same mutex would otherwise wait for it forever.
    auto nodes = provider_test_counting_nodes(2, in_flight, peak, dials);
    std::unique_lock lock(provider->nodes()->mutex);
    provider->nodes()->proxies.assign(nodes.begin(), nodes.end());
  }
  const ApiResponse found = call(get_provider_proxy, {{"provider_name", "pp"}, {"proxy_name", "n1"}});
  EXPECT_EQ(found.status, 200);
  EXPECT_TRUE(found.body.starts_with(R"({"name":"n1")")) << found.body;

  // Spelled with a capital R, unlike the message of the routes for a whole provider. The bodies
  // are compared exactly, so the two texts are not interchangeable.
  const std::string not_found = R"({"message":"Resource not found"})";
  struct Case {
    const char* what;
    std::string provider, node, query;
    int status;
    std::string body;
  };
  // The query is checked before anything is looked up: with the timeout missing and the provider
  // absent the answer is 400, not 404. With a good query an absent node gives 404, and only then
  // can a failing dial give 503.
  const Case cases[] = {
      {"info: node absent", "pp", "zz", "", 404, not_found},
      {"info: provider absent", "zz", "n1", "", 404, not_found},
      {"test: no timeout, provider absent", "zz", "n1", "url=http://probe.test/", 400,
       R"({"message":"Body invalid"})"},
      {"test: bad url", "pp", "n1", "url=ftp://probe.test/&timeout=100", 400, R"({"message":"Body invalid"})"},
      {"test: bad expected", "pp", "n1", "url=http://probe.test/&timeout=100&expected=abc", 400,
       R"({"message":"Body invalid"})"},
      {"test: node absent", "pp", "zz", "url=http://probe.test/&timeout=100", 404, not_found},
      {"test: dial fails", "pp", "n1", "url=http://probe.test/&timeout=100", 503,
       R"({"message":"An error occurred in the delay test"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label picks the route: one that starts with "test" goes to the health check and the rest
    // to the read route. Renaming a case can therefore change what it calls.
    const bool is_test = std::string_view(c.what).starts_with("test");
    const int dials_before = dials;
    const ApiResponse answer = call(is_test ? get_provider_proxy_healthcheck : get_provider_proxy,
                                    {{"provider_name", c.provider}, {"proxy_name", c.node}}, c.query);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // The counter runs on through the loop, so each case looks at its own difference. Only the 503
    // case may reach the node, and it dials once, without a retry.
    EXPECT_EQ(dials - dials_before, c.status == 503 ? 1 : 0);
  }
}

}  // namespace
}  // namespace vesk::api
