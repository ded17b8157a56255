// The subscription routes over a state built like the run loop's, with the
// real configuration build (offline) and a fake download.
#include "api/subscription_routes.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "api/config_edit.hpp"
#include "api/runtime_edit.hpp"
#include "common/async/task.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/run_records.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Fixed clock value that stands in for the current time, so last_updated can be compared exactly;
// the listing prints it as 1700000000.
constexpr std::int64_t kSubTestNow = 1'700'000'000;

// The configuration that is live before a test starts: one proxy, one group, one rule. The totals
// in the answers below start from these ones.
const char* const kSubTestRunning =
    "proxies:\n"
    "  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n"
    "  - {name: g, type: select, proxies: [p1]}\n"
    "rules: ['MATCH,DIRECT']\n";

// Brings two proxies, one group and one rule. Merged with the running configuration that makes
// 1+2=3 proxies, 1+1=2 groups and 1+1=2 rules, the counts the add test expects.
const char* const kSubTestDocument =
    "proxies:\n"
    "  - {name: s1, type: http, server: 127.0.0.1, port: 2}\n"
    "  - {name: s2, type: http, server: 127.0.0.1, port: 3}\n"
    "proxy-groups:\n"
    "  - {name: sg, type: select, proxies: [s1, s2]}\n"
    "rules: ['DOMAIN,sub.test,sg']\n";

// Throws on a parse error, so a broken fixture text ends the test with the parser's message
// instead of going on with an empty configuration.
config::RawConfig sub_test_parse(std::string_view yaml) {
  auto raw = config::parse_raw_config(yaml);
  if (!raw) throw std::runtime_error(raw.error().message);
  return *raw;
}

// A file that can't be opened gives an empty string, not an error, so a caller's search for
// expected text is what fails.
std::string sub_test_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture that drives the route coroutines directly, without a router. It holds the API state, the
// replaceable services and the switches of the fake download; tests change documents_, held_url_
// or services_ between calls to steer the next one.
class SubscriptionRoutesTest : public test::AsyncTest {
 public:
  test::TempDir home_{"vesk-subscriptions"};
  ApiStatePtr state_;
  SubscriptionServices services_ = default_subscription_services();
  // What the fake download serves per URL; an absent URL fails.
  std::map<std::string, std::string> documents_;
  // Counts calls of the fake download, failed ones included, so a test can tell whether a request
  // was refused before or after fetching.
  int downloads_ = 0;
  // Two levels of absence: an empty optional means no download has run yet, while a held null
  // pointer means one ran without a proxy.
  std::optional<common::OutboundProxyPtr> last_proxy_;
  // While set, a download of this URL waits until it is cleared.
  std::optional<std::string> held_url_;
  bool download_waiting_ = false;

  // Builds the records first, then the state from them, then swaps the services, and applies the
  // running configuration last, because that step already uses the swapped build settings.
  void SetUp() override {
    auto tunnel = tunnel::Tunnel::create();
    config::RunRecords records = test::fresh_run_records(config::RawConfig{}, tunnel);
    // The tunnel and the records are given the same registry cell, so both sides look at one set
    // of dialers.
    records.dialer_registry = std::make_shared<common::DialerRegistryCell>();
    (void)tunnel->set_dialer_registry(records.dialer_registry);
    // Names the file without creating it. A successful add writes it, which is why the tests can
    // check for its presence or absence.
    records.config_path = home_ / "config.yaml";
    state_ = make_api_state(records, common::log::make_log_broadcast());
    state_->home_dir = home_.path();

    services_.build.test_mode = true;
    // Replaces the ECH check with one that needs no network: it fails when strict is on and a
    // proxy has ech-opts, and otherwise succeeds.
    services_.build.preresolve_ech = [](std::vector<config::yaml::Value>& proxies,
                                        bool strict) -> asio::awaitable<std::expected<void, std::string>> {
      for (const auto& node : proxies)
        if (strict && node.find("ech-opts")) co_return std::unexpected(std::string("ech check failed"));
      co_return std::expected<void, std::string>{};
    };
    services_.now = [] { return kSubTestNow; };
    // The parameters are taken by value because a coroutine keeps its own copies of them across a
    // suspension. The captured this pointer stays in the lambda object, which therefore has to
    // outlive a download that is waiting.
    services_.get = [this](std::string url,
                           common::OutboundProxyPtr proxy) -> asio::awaitable<std::expected<config::ByteBuffer, common::ContextError>> {
      ++downloads_;
      last_proxy_ = proxy;
      // An empty held_url_ equals no URL, so normal downloads skip the loop. A held one sleeps 1
      // ms per round, which hands the io context to other work, such as the competing edit in the
      // race test.
      while (held_url_ == url) {
        download_waiting_ = true;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      download_waiting_ = false;
      const auto it = documents_.find(url);
      if (it == documents_.end())
        co_return std::unexpected(common::ContextError("error sending request").context("fetch http://host/"));
      // Space has to be reserved before writing into the tail, and the bytes count as content once
      // they are committed.
      config::ByteBuffer body;
      body.reserve(it->second.size());
      std::memcpy(body.tail().data(), it->second.data(), it->second.size());
      body.commit(it->second.size());
      co_return std::move(body);
    };

    // Goes through the same runtime edit the API uses, so the stored configuration and the
    // tunnel's routing both hold p1 and g before the first request.
    ASSERT_TRUE(run(apply_runtime_edit(sub_test_parse(kSubTestRunning), *state_, services_.build)));
    documents_["http://sub.test/a"] = kSubTestDocument;
  }

  // Runs the add request to its end and returns the answer. The proxy comes before the interval
  // here, but the request takes the interval first, so keep the order in mind when changing
  // either.
  ApiResponse add(std::string name, std::string url, std::optional<std::string> proxy = std::nullopt,
                  std::optional<std::uint64_t> interval = std::nullopt) {
    return run(add_subscription(*state_, AddSubscriptionRequest{std::move(name), std::move(url), interval,
                                                                std::move(proxy)},
                                services_));
  }
  ApiResponse refresh(std::string name) { return run(refresh_subscription(*state_, std::move(name), services_)); }
  ApiResponse remove(std::string name) { return run(remove_subscription(*state_, std::move(name), services_)); }
  std::string list() {
    ApiRequest request;
    return run(get_subscriptions(*state_, request, PathParams{})).body;
  }
  // Returns a copy, so a snapshot taken before a request is unaffected by what the request does.
  config::RawConfig stored() const { return stored_config_copy(*state_); }
  // Asks the tunnel's current routing, not the stored configuration, so it shows whether a change
  // really went live. Without a routing or a registry the answer is false.
  bool registered(std::string_view name) const {
    const auto routing = state_->tunnel->current_routing();
    return routing && routing->registry && routing->registry->contains(name);
  }
};

TEST_F(SubscriptionRoutesTest, AddMergesAppliesAndWritesTheFileBack) {
  const ApiResponse answer = add("sub", "http://sub.test/a", "  DIRECT  ", 3600);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Whole-configuration counts, keys in byte order.
  EXPECT_EQ(answer.body,
            R"({"group_count":2,"message":"subscription added","persisted":true,"proxy_count":3,"rule_count":2})");
  // An empty optional would not equal a null pointer, so this also proves that the download ran.
  EXPECT_EQ(last_proxy_, common::OutboundProxyPtr{});  // DIRECT downloads directly

  const config::RawConfig now = stored();
  ASSERT_TRUE(now.subscriptions);
  ASSERT_EQ(now.subscriptions->size(), 1u);
  const config::RawSubscription& entry = now.subscriptions->front();
  EXPECT_EQ(entry.name, "sub");
  EXPECT_EQ(entry.interval, 3600u);
  EXPECT_EQ(entry.last_updated, kSubTestNow);
  EXPECT_EQ(entry.proxy, "DIRECT");  // trimmed
  EXPECT_EQ(entry.applied_proxies, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(registered("s1"));
  EXPECT_TRUE(registered("sg"));

  // The file has to hold both the subscription entry and the rule merged from its document.
  const std::string file = sub_test_file_text(home_ / "config.yaml");
  EXPECT_NE(file.find("subscriptions"), std::string::npos);
  EXPECT_NE(file.find("DOMAIN,sub.test,sg"), std::string::npos);

  // The counts here are the subscription's own share, 2 proxies, 1 group and 1 rule, unlike the
  // totals in the add answer.
  EXPECT_EQ(list(), R"([{"name":"sub","url":"http://sub.test/a","interval":3600,"last_updated":1700000000,)"
                    R"("proxy":"DIRECT","proxy_count":2,"group_count":1,"rule_count":1}])");
}

// Walks an add through its failure points and checks that neither the stored configuration nor the
// live routing moves. The first add occupies the name "taken" for the last case.
TEST_F(SubscriptionRoutesTest, FailedAddsChangeNothing) {
  ASSERT_EQ(add("taken", "http://sub.test/a").status, 200);
  // "proxies: [" is 10 bytes long, so the invalid byte sits at index 10, the position the expected
  // message names.
  documents_["http://sub.test/bad-utf8"] = "proxies: [\xff]\n";
  documents_["http://sub.test/no-proxies"] = "rules: []\n";
  documents_["http://sub.test/ech"] =
      "proxies:\n  - {name: e1, type: http, server: 127.0.0.1, port: 4, ech-opts: {enable: true}}\n";
  struct Case {
    const char* what;
    std::string name, url;
    std::optional<std::string> proxy;
    bool strict;
    int status;
    std::string body;
    bool downloads;
  };
  // The table also fixes the order of the checks: a bad proxy name is refused before any download,
  // while a blank or taken name is noticed after it. A client sending both a bad URL and a taken
  // name therefore gets the fetch error.
  const Case cases[] = {
      {"blank proxy", "n", "http://sub.test/a", "   ", false, 400,
       "download proxy name is blank \xE2\x80\x94 expected a proxy/group name or DIRECT", false},
      {"unknown proxy", "n", "http://sub.test/a", "nope", false, 400,
       "download proxy 'nope' is not a known proxy or group", false},
      {"download error", "n", "http://sub.test/absent", std::nullopt, false, 400,
       "fetch failed: fetch http://host/: error sending request", true},
      {"not UTF-8", "n", "http://sub.test/bad-utf8", std::nullopt, false, 400,
       "fetch failed: subscription body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 10", true},
      {"no proxies key", "n", "http://sub.test/no-proxies", std::nullopt, false, 400,
       "fetch failed: subscription missing 'proxies' key; found keys: [\"rules\"]", true},
      {"strict ECH", "n", "http://sub.test/ech", std::nullopt, true, 400, "ech check failed (strict mode)", true},
      {"blank name, after the download", "  ", "http://sub.test/a", std::nullopt, false, 400,
       "subscription name must not be empty", true},
      {"name taken, after the download", "taken", "http://sub.test/a", std::nullopt, false, 409,
       "subscription name already exists", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Sets strict directly in the shared configuration, under its mutex. It must happen before
      // the snapshot below, or the comparison would report this change as the request's.
      std::unique_lock lock(state_->raw_config->mutex);
      state_->raw_config->raw.strict = c.strict;
    }
    const config::RawConfig before = stored();
    // Compared by handle after the request, so a routing rebuilt with equal content would also be
    // noticed.
    const auto routing = state_->tunnel->current_routing();
    // Reset for each case, since the setup add and earlier cases have already raised the count.
    downloads_ = 0;
    const ApiResponse answer = add(c.name, c.url, c.proxy);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(downloads_ > 0, c.downloads);
    EXPECT_TRUE(stored() == before);
    EXPECT_EQ(state_->tunnel->current_routing(), routing);
  }
}

TEST_F(SubscriptionRoutesTest, WithoutAConfigurationFileNothingIsPersisted) {
  state_->config_path.reset();
  // The complete list of captured events is compared below, so a second warning would fail the
  // test as well.
  test::LogCapture logs("warn");
  const ApiResponse answer = add("sub", "http://sub.test/a");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"persisted\":false"), std::string::npos);
  EXPECT_TRUE(registered("s1"));
  EXPECT_EQ(logs.events(),
            (std::vector<std::string>{"WARN vesk_api::routes: subscription 'sub' change not persisted \xE2\x80\x94 no "
                                      "backing config file (--config-string)"}));
  EXPECT_FALSE(fs::exists(home_ / "config.yaml"));
}

// The parent folder doesn't exist, so writing fails after the change was applied. The 500 doesn't
// mean a rollback: the proxies are registered and the entry is stored.
TEST_F(SubscriptionRoutesTest, AWriteFailureAnswers500AfterTheChangeIsLive) {
  state_->config_path = home_ / "missing-dir" / "config.yaml";
  const ApiResponse answer = add("sub", "http://sub.test/a");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("failed to write config file"), std::string::npos) << answer.body;
  EXPECT_TRUE(registered("s1"));
  // The copy is held by a temporary that lives until the end of the expression, long enough for
  // the lookup's result to be tested.
  EXPECT_TRUE(find_subscription(*std::make_unique<config::RawConfig>(stored()), "sub"));
}

// The new document has one proxy and nothing else, so s1, s2, sg and the sub.test rule go. What
// remains is p1 and s3 (2 proxies), g (1 group) and the MATCH rule (1 rule).
TEST_F(SubscriptionRoutesTest, RefreshReplacesWhatTheSubscriptionBrought) {
  ASSERT_EQ(add("sub", "http://sub.test/a").status, 200);
  documents_["http://sub.test/a"] =
      "proxies:\n  - {name: s3, type: http, server: 127.0.0.1, port: 5}\n";
  // Moves the clock by a minute, so a refresh that kept the old timestamp would be caught.
  services_.now = [] { return kSubTestNow + 60; };
  const ApiResponse answer = refresh("sub");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"group_count":1,"message":"subscription refreshed","persisted":true,"proxy_count":2,"rule_count":1})");
  EXPECT_TRUE(registered("s3"));
  EXPECT_FALSE(registered("s1"));
  EXPECT_FALSE(registered("sg"));
  EXPECT_EQ(stored().subscriptions->front().last_updated, kSubTestNow + 60);

  const ApiResponse missing = refresh("other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "subscription not found");
}

// Holds a refresh in the middle of its download, replaces the entry under the same name, then lets
// the refresh finish. Looking up the name alone would still find an entry; the changed URL is what
// has to lead to the 409.
TEST_F(SubscriptionRoutesTest, RefreshRacedByAnEditOfTheUrlAnswers409AndKeepsTheEdit) {
  ASSERT_EQ(add("sub", "http://sub.test/a").status, 200);
  documents_["http://sub.test/b"] = "proxies:\n  - {name: b1, type: http, server: 127.0.0.1, port: 6}\n";
  held_url_ = "http://sub.test/a";
  std::optional<ApiResponse> refreshed;
  // Started without waiting for it, since run() would block until the held download ends. The
  // handler fills the optional, which doubles as the finished signal.
  asio::co_spawn(io_, refresh_subscription(*state_, "sub", services_),
                 [&](std::exception_ptr, ApiResponse r) { refreshed = std::move(r); });
  // The edit must not start before the refresh has read the old URL and is inside the download.
  run_until([&] { return download_waiting_; });

  // The download holds no lock: another client re-points the entry meanwhile.
  EXPECT_TRUE(config_edit_lock().try_lock().has_value());
  ASSERT_EQ(remove("sub").status, 204);
  // This download isn't held, because held_url_ names the other URL.
  ASSERT_EQ(add("sub", "http://sub.test/b").status, 200);
  const config::RawConfig edited = stored();
  // Released after the edit is complete and its snapshot taken, so a late write by the refresh
  // would show as a difference.
  held_url_.reset();

  run_until([&] { return refreshed.has_value(); });
  EXPECT_EQ(refreshed->status, 409);
  EXPECT_EQ(refreshed->body, "subscription changed while refresh was in flight");
  EXPECT_TRUE(stored() == edited);
  EXPECT_TRUE(registered("b1"));
  EXPECT_FALSE(registered("s1"));
}

TEST_F(SubscriptionRoutesTest, DeletingTheLastSubscriptionRemovesTheKey) {
  ASSERT_EQ(add("sub", "http://sub.test/a").status, 200);
  const ApiResponse answer = remove("sub");
  EXPECT_EQ(answer.status, 204);
  EXPECT_TRUE(answer.body.empty());
  // The key is absent, not an empty list; the file written back is checked for the same below.
  EXPECT_FALSE(stored().subscriptions.has_value());
  EXPECT_FALSE(registered("s1"));
  // Deleting takes away what the subscription brought and leaves the configuration's own proxy in
  // place.
  EXPECT_TRUE(registered("p1"));
  EXPECT_EQ(list(), "[]");
  EXPECT_FALSE(sub_test_parse(sub_test_file_text(home_ / "config.yaml")).subscriptions.has_value());

  const ApiResponse again = remove("sub");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "subscription not found");
}

}  // namespace
}  // namespace vesk::api
