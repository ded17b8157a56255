// PUT and DELETE /proxies/{name} over a registry of scripted members, a
// select, a fallback and a url-test group and the built-ins.
#include "api/selection_routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.hpp"

#include "proxy/builtin/builtins.hpp"
#include "proxy/group/fallback_group.hpp"
#include "proxy/group/selector_group.hpp"
#include "proxy/group/url_test_group.hpp"
#include "proxy/group_fakes.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"

namespace vesk::api {
namespace {

using proxy::test::Member;
using proxy::test::member;

// Three groups of different kinds share the members a and b, and the test keeps pointers to the
// same group objects it registers. Handlers reach them by name through the tunnel's routing, and
// the tests then read the effect directly from the groups.
class SelectionRoutes : public test::AsyncTest {
 protected:
  ApiState state_{common::log::make_log_broadcast()};
  // The members must stay declared before the groups, whose initializers use them; fields are
  // initialized in declaration order.
  Member a_ = member("a");
  Member b_ = member("b");
  std::shared_ptr<proxy::SelectorGroup> select_ = std::make_shared<proxy::SelectorGroup>(
      proxy::SelectorGroupOptions{.name = "sel", .members = proxy::test::sources({a_, b_}), .store = std::nullopt});
  std::shared_ptr<proxy::FallbackGroup> fallback_ = std::make_shared<proxy::FallbackGroup>(proxy::AutoGroupOptions{
      .name = "fb", .members = proxy::test::sources({a_, b_}), .test_url = "http://h/", .expected_status = {},
      .store = std::nullopt});
  std::shared_ptr<proxy::UrlTestGroup> url_test_ = std::make_shared<proxy::UrlTestGroup>(proxy::AutoGroupOptions{
      .name = "ut", .members = proxy::test::sources({a_, b_}), .test_url = "http://h/", .expected_status = {},
      .store = std::nullopt});

  // The registry is keyed by each outbound's own name, which is what the path capture is looked up
  // by. Built-ins, plain members and groups share this one map, so a request can name an outbound
  // that is no group.
  void SetUp() override {
    state_.tunnel = tunnel::Tunnel::create();
    auto registry = std::make_shared<common::OutboundRegistry>();
    for (const auto& b : proxy::make_builtin_outbounds(proxy::DirectOptions{}))
      registry->emplace(std::string(b->name()), b);
    for (const common::OutboundProxyPtr& p : std::vector<common::OutboundProxyPtr>{
             a_.proxy, b_.proxy, select_, fallback_, url_test_})
      registry->emplace(std::string(p->name()), p);
    // Makes the filled registry the one in use; before this, the names above could not be found
    // through the tunnel. No rules are needed, since no traffic is routed here.
    state_.tunnel->update_routing(registry, {}, nullptr);
  }

  // Calls the handler without a router and binds the path's name by hand. DELETE uses the default
  // empty body.
  ApiResponse call(StateHandler handler, std::string method, std::string name, std::string body = {}) {
    ApiRequest request;
    request.method = std::move(method);
    request.body = std::move(body);
    request.headers.push_back({"content-type", "application/json"});
    PathParams params;
    params.values.emplace_back("name", std::move(name));
    return run(handler(state_, request, params));
  }
  ApiResponse put(std::string group, std::string body) { return call(select_proxy, "PUT", group, body); }
  ApiResponse del(std::string group) { return call(unfix_proxy, "DELETE", group); }
};

// The answers show the order of checks: an unknown name is 404, an outbound that cannot be
// switched is 400 even if the body names a real proxy, and the membership of the chosen proxy is
// looked at last. Unknown body fields such as "other" are ignored.
TEST_F(SelectionRoutes, PutAnswers) {
  struct Case {
    const char* name;
    std::string group;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"absent name, valid body", "nope", R"({"name":"a"})", 404, R"({"message":"Resource not found"})"},
      {"names match case-sensitively", "SEL", R"({"name":"a"})", 404, R"({"message":"Resource not found"})"},
      {"plain proxy", "a", R"({"name":"a"})", 400, R"({"message":"Must be a Selector"})"},
      {"built-in", "DIRECT", R"({"name":"a"})", 400, R"({"message":"Must be a Selector"})"},
      {"not a member", "sel", R"({"name":"zzz"})", 400,
       R"({"message":"Selector update error: Proxy error: proxy not exist"})"},
      {"select group", "sel", R"({"name":"b","other":1})", 204, ""},
      {"fallback group", "fb", R"({"name":"b"})", 204, ""},
      {"url-test group", "ut", R"({"name":"b"})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResponse r = put(c.group, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Reads the groups themselves, since a 204 alone would not prove that the choice was taken. A
  // select group reports a selection, the two automatic ones a fixed member.
  EXPECT_EQ(select_->selection(), "b");
  EXPECT_EQ(fallback_->fixed(), "b");
  EXPECT_EQ(url_test_->fixed(), "b");
}

TEST_F(SelectionRoutes, ExtractorRefusesBadBodiesBeforeTheLookup) {
  // The extractor answers first, even for a name that does not exist.
  EXPECT_EQ(put("nope", "{}").status, 422);
  // Valid JSON with a wrong type is 422, text that does not parse is 400; neither may change the
  // group, which is checked at the end.
  EXPECT_EQ(put("sel", R"({"name":5})").status, 422);
  EXPECT_EQ(put("sel", "not json").status, 400);
  EXPECT_EQ(select_->selection(), std::nullopt);
}

TEST_F(SelectionRoutes, OnlySuccessLogsNamingPathGroupAndBodyMember) {
  // Has to exist before the calls whose log lines it collects. The four refused calls below must
  // leave it empty at level info.
  test::LogCapture capture("info");
  (void)put("sel", R"({"name":"zzz"})");
  (void)put("a", R"({"name":"a"})");
  (void)put("nope", R"({"name":"a"})");
  (void)del("sel");
  EXPECT_TRUE(capture.events().empty());
  // The group name in the log line comes from the path and the member from the body, so the two
  // values differ here to tell them apart.
  ASSERT_EQ(put("sel", R"({"name":"a"})").status, 204);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "INFO vesk_api::routes: Proxy group 'sel' switched to 'a'");
}

// Both groups are set to "b" first, so that a release can be told from a group that never had a
// choice. Releasing a group without a pin also succeeds, so the call can be repeated.
TEST_F(SelectionRoutes, DeleteReleasesOnlyAutomaticGroups) {
  ASSERT_EQ(put("fb", R"({"name":"b"})").status, 204);
  ASSERT_EQ(put("sel", R"({"name":"b"})").status, 204);
  struct Case {
    const char* name;
    std::string group;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"absent", "nope", 404, R"({"message":"Resource not found"})"},
      {"select group", "sel", 400, R"({"message":"Body invalid"})"},
      {"plain proxy", "a", 400, R"({"message":"Body invalid"})"},
      {"built-in", "REJECT", 400, R"({"message":"Body invalid"})"},
      {"fallback group", "fb", 204, ""},
      {"url-test group without a pin", "ut", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResponse r = del(c.group);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The fallback group's pin is gone, while the refused delete on the select group had no effect.
  EXPECT_EQ(fallback_->fixed(), std::nullopt);
  // A select group keeps its choice.
  EXPECT_EQ(select_->selection(), "b");
}

}  // namespace
}  // namespace vesk::api
