// The proxy and group read routes and the delay tests, over members whose
// dials the test scripts (counting, slow, failing, answering a status).
#include "api/proxy_routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "proxy/group_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy::test::Member;
using proxy::test::member;
using proxy::test::reply_with;

// A timeout passes when, with surrounding white space and one leading plus removed, it is a
// decimal number from 1 to 65535. "\t+65535\n" is therefore the largest accepted row, and "65536"
// the first refused one above it. A bad url, timeout or expected list all give the same 400
// answer, so the caller is not told which one was wrong.
TEST(ParseDelayParams, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> timeout;
    std::optional<std::string> expected;
    // Zero can mark a refused row because a timeout of 0 is itself refused, so no accepted row
    // could need it.
    int millis;  // 0: refused
  };
  const std::optional<std::string> none;
  const std::string url = "http://127.0.0.1/generate_204";
  const Case cases[] = {
      {"plain", url, "800", none, 800},
      {"plus sign", url, "+800", none, 800},
      {"white space around", url, " 800 ", none, 800},
      {"tab and plus", url, "\t+65535\n", none, 65535},
      {"one", url, "1", none, 1},
      {"leading zeros", url, "00800", none, 800},
      {"expected list", url, "800", "204,200-299", 800},
      {"blank expected is the default", url, "800", " ", 800},
      {"zero", url, "0", none, 0},
      {"above 16 bits", url, "65536", none, 0},
      {"far above", url, "99999999999999999999", none, 0},
      {"negative", url, "-5", none, 0},
      {"lone plus", url, "+", none, 0},
      {"lone minus", url, "-", none, 0},
      {"two signs", url, "++5", none, 0},
      {"letters", url, "abc", none, 0},
      {"unit", url, "800ms", none, 0},
      {"inner space", url, "8 00", none, 0},
      {"empty", url, "", none, 0},
      {"missing timeout", url, none, none, 0},
      {"missing url", none, "800", none, 0},
      {"blank url", "  ", "800", none, 0},
      {"url of another scheme", "ftp://127.0.0.1/", "800", none, 0},
      {"url with space around", " http://127.0.0.1/ ", "800", none, 0},
      {"bad expected code", url, "800", "ok", 0},
      {"inverted expected range", url, "800", "300-200", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_delay_params({c.url, c.timeout, c.expected});
    if (c.millis == 0) {
      // An ASSERT leaves the whole test, not just the row; it is needed here because error() may
      // be read only when there is no value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().body, R"({"message":"Body invalid"})");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->timeout, std::chrono::milliseconds(c.millis));
    EXPECT_EQ(got->url, *c.url);
    // The expected list comes back as the text that was given: the blank row must return its
    // single space, not an absent value.
    EXPECT_EQ(got->expected, c.expected);
  }
}

class ProxyRoutes : public test::AsyncTest {
 protected:
  ApiState state_{common::log::make_log_broadcast()};
  std::shared_ptr<common::OutboundRegistry> registry_ = std::make_shared<common::OutboundRegistry>();

  // Each test gets its own tunnel; publish and the handlers need it, as state_ is built without
  // one.
  void SetUp() override { state_.tunnel = tunnel::Tunnel::create(); }

  // Entries from an earlier publish stay in the registry, since the same map is extended and
  // handed over again; only an entry of the same name is replaced.
  void publish(const std::vector<common::OutboundProxyPtr>& entries) {
    for (const auto& e : entries) registry_->insert_or_assign(std::string(e->name()), e);
    state_.tunnel->update_routing(registry_, {}, nullptr);
  }

  // call runs `handler` for a path whose capture "name" is `name`.
  ApiResponse call(StateHandler handler, std::string name, std::string query = {}) {
    // The handler is called directly, without a router, so the query reaches it still
    // percent-encoded and decoding it is part of what the tests cover. request and params are
    // locals, which works because run returns only when the handler has produced its response.
    ApiRequest request;
    request.method = "GET";
    request.query = std::move(query);
    PathParams params;
    params.values.emplace_back("name", std::move(name));
    return run(handler(state_, request, params));
  }
};

// The members are passed on in the given order and with repeated names kept, which the byte order
// test relies on. The group has a test URL of its own, but the delay tests send theirs in the
// query.
std::shared_ptr<proxy::UrlTestGroup> url_test(std::string name, const std::vector<Member>& ms) {
  return std::make_shared<proxy::UrlTestGroup>(proxy::AutoGroupOptions{
      .name = std::move(name), .members = proxy::test::sources(ms), .test_url = "http://h/", .expected_status = {},
      .store = std::nullopt});
}

// The bodies are compared byte for byte, because the routes word the same failure differently: an
// absent proxy gives an empty body, the group route says "Resource not found" and both delay
// routes say "resource not found". The rows with two mistakes at once show which check comes
// first.
TEST_F(ProxyRoutes, LookupsAndTheirOrderAgainstTheParameters) {
  auto plain = member("plain");
  auto group = url_test("auto", {plain});
  publish({plain.proxy, group});
  struct Case {
    const char* name;
    StateHandler handler;
    const char* entry;
    const char* query;
    int status;
    const char* body;  // "*": any 200 body
  };
  const Case cases[] = {
      {"proxy", get_proxy, "plain", "", 200, "*"},
      {"a group through the proxy route", get_proxy, "auto", "", 200, "*"},
      {"proxy absent", get_proxy, "nope", "", 404, ""},
      {"group", get_group_by_name, "auto", "", 200, "*"},
      {"group absent", get_group_by_name, "nope", "", 404, R"({"message":"Resource not found"})"},
      {"a plain proxy is no group", get_group_by_name, "plain", "", 404, R"({"message":"Resource not found"})"},
      // The proxy route reads its parameters before the name...
      {"proxy delay: bad timeout, absent name", get_proxy_delay, "nope", "url=http://h/&timeout=0", 400,
       R"({"message":"Body invalid"})"},
      {"proxy delay: absent name", get_proxy_delay, "nope", "url=http://h/&timeout=5", 404,
       R"({"message":"resource not found"})"},
      // ...the group route its name before the parameters.
      {"group delay: bad timeout, absent name", get_group_delay, "nope", "url=http://h/&timeout=0", 404,
       R"({"message":"resource not found"})"},
      {"group delay: bad timeout, plain proxy", get_group_delay, "plain", "url=http://h/&timeout=0", 404,
       R"({"message":"resource not found"})"},
      {"group delay: bad timeout", get_group_delay, "auto", "url=http://h/&timeout=x", 400,
       R"({"message":"Body invalid"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResponse r = call(c.handler, c.entry, c.query);
    EXPECT_EQ(r.status, c.status);
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.body) == "*") {
      EXPECT_EQ(nlohmann::json::parse(r.body)["name"], c.entry);
      EXPECT_EQ(r.content_type, "application/json");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Nothing was probed.
  EXPECT_EQ(plain.adapter->dials, 0);
  // "plain" is reached both by its own name and as the member of "auto", so its empty history
  // covers the refused requests of both delay routes.
  EXPECT_TRUE(plain.proxy->delay_history().empty());
}

// One member for each outcome of a single test: an answer, a failed dial and a dial that outlasts
// the timeout. All three outcomes leave one record in the member's history; a request refused for
// its parameters leaves none.
TEST_F(ProxyRoutes, SingleDelayAnswersAndRecords) {
  auto ok = member("ok");
  ok.adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  auto refused = member("refused");
  refused.adapter->fail = common::ProxyError::proxy("refused");
  auto slow = member("slow");
  slow.adapter->on_dial = [](const common::Metadata&)
      -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    // The deadline of 20 ms has to cancel this wait. A cancelled wait throws with use_awaitable,
    // so "late" would be returned only after the full hour.
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(common::ProxyError::proxy("late"));
  };
  publish({ok.proxy, refused.proxy, slow.proxy});

  // The query is encoded on purpose: %3A%2F%2F becomes "://" and %2B5000 becomes "+5000", which
  // the parameter check then reads as 5000 ms.
  const ApiResponse good = call(get_proxy_delay, "ok", "url=http%3A%2F%2Fh%2Fgenerate_204&timeout=%2B5000&expected=204");
  EXPECT_EQ(good.status, 200);
  const auto delay = nlohmann::json::parse(good.body);
  EXPECT_EQ(delay.size(), 1u);
  // The delay must be at least 1 even for an answer that comes at once, because a recorded 0 means
  // a failed test, as the slow member shows below.
  EXPECT_GE(delay["delay"].get<int>(), 1);
  EXPECT_TRUE(ok.proxy->alive());

  EXPECT_EQ(call(get_proxy_delay, "refused", "url=http://h/&timeout=5000").body,
            R"({"message":"An error occurred in the delay test"})");
  EXPECT_EQ(refused.proxy->delay_history().size(), 1u);
  EXPECT_FALSE(refused.proxy->alive());

  const ApiResponse late = call(get_proxy_delay, "slow", "url=http://h/&timeout=20");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, R"({"message":"Timeout"})");
  ASSERT_EQ(slow.proxy->delay_history().size(), 1u);
  EXPECT_EQ(slow.proxy->delay_history()[0].delay, 0);

  // A URL the probe cannot use is refused before anything is dialled or
  // recorded; so is a status it cannot read.
  for (const char* q : {"url=ftp://h/&timeout=5000", "url=http://h/&timeout=5000&expected=2xx"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(call(get_proxy_delay, "ok", q).status, 400);
  }
  // The count stays at the one dial of the good request, so neither of the two refused queries
  // reached the member.
  EXPECT_EQ(ok.adapter->dials, 1);
  EXPECT_EQ(ok.proxy->delay_history().size(), 1u);
}

TEST_F(ProxyRoutes, TestUrlsAreLoggedWithoutTheirQuery) {
  auto ok = member("ok");
  ok.adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  publish({ok.proxy, url_test("g", {ok})});
  test::LogCapture log("debug");
  EXPECT_EQ(call(get_proxy_delay, "ok", "url=http%3A%2F%2Fh%2Fp%3Ftoken%3Dsecret&timeout=900").status, 200);
  EXPECT_EQ(call(get_group_delay, "g", "url=http%3A%2F%2Fh%2Fq%3Ftoken%3Dsecret&timeout=900").status, 200);
  EXPECT_TRUE(log.contains("http://h/p within")) << ::testing::PrintToString(log.events());
  EXPECT_TRUE(log.contains("http://h/q within"));
  EXPECT_FALSE(log.contains("secret"));
}

// Four members give three keys, because the two named "a" share one. In byte order "C" (0x43)
// comes before "a" (0x61), which an order that ignores case would turn round.
TEST_F(ProxyRoutes, GroupDelayMapsMembersInByteOrder) {
  std::vector<Member> ms = {member("b"), member("a"), member("C"), member("a")};
  ms[0].adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  ms[1].adapter->fail = common::ProxyError::proxy("down");
  ms[2].adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  // The second "a" finishes last (it waits for the others' probes) and
  // answers: its delay is the one kept.
  ms[3].adapter->on_dial = [](const common::Metadata& md)
      -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    // The callable has a name so that it lives until its awaitable has finished; with a temporary,
    // anything the awaitable still read from it would be gone by then.
    auto answer = reply_with("HTTP/1.1 204 No Content\r\n");
    auto dial = answer(md);
    co_return co_await std::move(dial);
  };
  auto group = url_test("g", ms);
  publish({group});
  const ApiResponse r = call(get_group_delay, "g", "url=http://h/&timeout=2000");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = nlohmann::json::parse(r.body);
  // The order is checked on the raw text, since the parsed object sorts its keys itself and would
  // hide a wrong order.
  EXPECT_EQ(r.body.substr(0, 5), R"({"C":)");
  ASSERT_EQ(body.size(), 3u);
  EXPECT_GE(body["a"].get<int>(), 1);
  EXPECT_GE(body["b"].get<int>(), 1);
  EXPECT_GE(body["C"].get<int>(), 1);
  // The failed member was recorded all the same.
  ASSERT_EQ(ms[1].proxy->delay_history().size(), 1u);
  EXPECT_FALSE(ms[1].proxy->alive());

  // A group without members has nothing to wait for and answers 200 with an empty object, neither
  // an error nor a timeout.
  auto empty = url_test("empty", {});
  publish({empty});
  const ApiResponse none = call(get_group_delay, "empty", "url=http://h/&timeout=2000");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}");
}

// Sixteen dials start at once and end after 300 ms; the other four start then and would end at
// about 600 ms, past the 500 ms deadline. All twenty have therefore started, but never more than
// sixteen together.
TEST_F(ProxyRoutes, TwentySlowMembersRunSixteenAtATimeAndMissTheDeadline) {
  int started = 0, in_flight = 0, peak = 0;
  std::vector<Member> ms;
  for (int i = 0; i < 20; ++i) {
    ms.push_back(member("m" + std::to_string(i)));
    ms.back().adapter->on_dial = [&](const common::Metadata&)
        -> asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> {
      ++started;
      peak = std::max(peak, ++in_flight);
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      boost::system::error_code ec;
      // The error goes into ec instead of being thrown, so in_flight is counted down even when the
      // wait is cut short.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      --in_flight;
      co_return std::unexpected(common::ProxyError::proxy("slow"));
    };
  }
  auto group = url_test("auto", ms);
  // The pin is set so that the last check means something: the request must clear it although it
  // ends in a timeout.
  group->set_fixed("m3");
  publish({group});
  const ApiResponse r = call(get_group_delay, "auto", "url=http://h/&timeout=500");
  // One late member is enough to lose the whole answer: the sixteen results already in are not
  // returned as a partial map.
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"message":"Timeout"})");
  EXPECT_EQ(started, 20);
  EXPECT_EQ(peak, 16);
  // The first sixteen finished and were recorded; the last four were
  // dropped at the deadline and record nothing.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ms[static_cast<std::size_t>(i)].proxy->delay_history().size(), i < 16 ? 1u : 0u) << i;
  // Unpinned before the first probe, and left so by the 504.
  EXPECT_EQ(group->fixed(), std::nullopt);
}

// Three groups over the same two members, all set to "b", so that any difference afterwards comes
// from the kind of group and from whether the request was valid.
TEST_F(ProxyRoutes, OnlyAutomaticGroupsAreUnpinnedAndOnlyByAValidRequest) {
  auto a = member("a");
  a.adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  auto b = member("b");
  b.adapter->on_dial = reply_with("HTTP/1.1 204 No Content\r\n");
  auto fallback = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
      .name = "fb", .members = proxy::test::sources({a, b}), .test_url = "http://h/", .expected_status = {},
      .store = std::nullopt});
  auto auto_group = url_test("ut", {a, b});
  auto select = std::make_shared<proxy::SelectorGroup>(
      proxy::SelectorGroupOptions{.name = "sel", .members = proxy::test::sources({a, b}), .store = std::nullopt});
  ASSERT_TRUE(run(select->select("b")));
  fallback->set_fixed("b");
  auto_group->set_fixed("b");
  publish({fallback, auto_group, select});

  // A timeout of 0 is refused with 400 before any group is touched, so both pins must survive this
  // round.
  for (const char* name : {"fb", "ut", "sel"}) EXPECT_EQ(call(get_group_delay, name, "url=http://h/&timeout=0").status, 400);
  EXPECT_EQ(fallback->fixed(), "b");
  EXPECT_EQ(auto_group->fixed(), "b");

  for (const char* name : {"fb", "ut", "sel"}) EXPECT_EQ(call(get_group_delay, name, "url=http://h/&timeout=900").status, 200);
  EXPECT_EQ(fallback->fixed(), std::nullopt);
  EXPECT_EQ(auto_group->fixed(), std::nullopt);
  // A selector's choice is no pin: the same valid request that cleared the other two tests its
  // members and leaves the selection alone.
  EXPECT_EQ(select->selection(), "b");
}

}  // namespace
}  // namespace vesk::api
