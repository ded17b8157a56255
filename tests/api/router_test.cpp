/*
 * Drives a Router with hand-built requests and checks which handler answers, which registrations
 * it refuses and how layers nest around the handlers. The handlers write a label and their
 * captures into the response body, so that one string comparison shows both the chosen route and
 * the bound values. The layers append their own marks to the same body, which makes the order of
 * wrapping readable in the result. Requests go through dispatch, a coroutine that is run to its
 * end on a local io_context; one test calls match directly to see the list of allowed methods.
 */
#include "api/router.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_test.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// The body is the label followed by " key=value" for each capture, in the order of params.values:
// tag("proxy") with name bound to "a" answers "proxy name=a".
Handler tag(std::string name) {
  // The name is copied into the closure, not into the coroutine frame, so the stored handler has
  // to stay alive until the coroutine has finished.
  return [name](ApiRequest&, const PathParams& params) -> asio::awaitable<ApiResponse> {
    std::string body = name;
    for (const auto& [k, v] : params.values) body += " " + k + "=" + v;
    ApiResponse res;
    res.body = std::move(body);
    co_return res;
  };
}

// A table in the order the control API registers its paths, with the
// competing captures.
Router sample_router() {
  Router r;
  r.route("/", "GET", tag("hello"));
  r.route("/proxies", "GET", tag("proxies"));
  r.route("/proxies/{name}", "GET", tag("proxy"));
  r.route("/proxies/{name}", "PUT", tag("select"));
  r.route("/proxies/{name}/delay", "GET", tag("delay"));
  r.route("/rules/{index}", "DELETE", tag("delete-rule"));
  // Comes after "/rules/{index}" on purpose: if the first registered pattern won, POST
  // /rules/reorder would bind index=reorder and end in a 405, as that path has just DELETE.
  r.route("/rules/reorder", "POST", tag("reorder"));
  r.route("/connections", "GET", tag("connections"));
  r.route("/connections", "DELETE", tag("close-all"));
  r.route("/providers/proxies/{name}/healthcheck", "GET", tag("provider-check"));
  // Shares its first three positions with the healthcheck route but names the third capture
  // differently. That is accepted because the patterns as a whole differ, and the winning route
  // decides which names are bound.
  r.route("/providers/proxies/{provider_name}/{proxy_name}", "GET", tag("provider-proxy"));
  r.route("/ui", "GET", tag("ui"));
  r.route("/ui/{*rest}", "GET", tag("ui-rest"));
  return r;
}

TEST(Router, MatchTable) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // Captures keep their percent escapes ("jp%201" is not decoded) and must not be empty, so
  // "/proxies//delay" and "/ui/" are 404. A known path with the wrong method is 405, an unknown
  // path 404.
  const Case cases[] = {
      {"root", "GET", "/", 200, "hello"},
      {"literal", "GET", "/proxies", 200, "proxies"},
      {"capture", "GET", "/proxies/jp%201", 200, "proxy name=jp%201"},
      {"second method on one path", "PUT", "/proxies/a", 200, "select name=a"},
      {"deeper literal", "GET", "/proxies/a/delay", 200, "delay name=a"},
      {"literal beats capture at the same position", "POST", "/rules/reorder", 200, "reorder"},
      {"the literal path wins before the method is looked at", "DELETE", "/rules/reorder", 405, ""},
      {"delete capture", "DELETE", "/rules/3", 200, "delete-rule index=3"},
      {"merged registrations", "DELETE", "/connections", 200, "close-all"},
      {"literal fourth segment beats two captures", "GET", "/providers/proxies/p/healthcheck", 200,
       "provider-check name=p"},
      {"two captures", "GET", "/providers/proxies/p/x", 200, "provider-proxy provider_name=p proxy_name=x"},
      {"rest", "GET", "/ui/a/b.js", 200, "ui-rest rest=a/b.js"},
      {"exact before rest", "GET", "/ui", 200, "ui"},
      {"head is served by get", "HEAD", "/proxies", 200, "proxies"},
      {"wrong method", "POST", "/proxies", 405, ""},
      {"wrong method on a capture", "PATCH", "/proxies/a", 405, ""},
      {"no route", "GET", "/nothing", 404, ""},
      {"trailing slash is another path", "GET", "/proxies/", 404, ""},
      {"empty capture", "GET", "/proxies//delay", 404, ""},
      {"empty rest", "GET", "/ui/", 404, ""},
      {"too deep", "GET", "/proxies/a/delay/x", 404, ""},
      {"not a path", "GET", "*", 404, ""},
  };
  const Router router = sample_router();
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRequest req;
    req.method = c.method;
    req.path = c.path;
    const auto res = test::run_awaitable(io, router.dispatch(std::move(req)));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, MethodNotAllowedListsTheMethods) {
  // GET and PUT were registered in two calls on the same pattern, so this also shows that they
  // were merged into one entry. The list holds the registered methods; HEAD is not in it although
  // GET would serve it.
  const auto m = sample_router().match("POST", "/proxies/x");
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_TRUE(m.path_found);
  EXPECT_EQ(m.allow, "GET, PUT");
}

TEST(Router, RefusesBadRegistrations) {
  // A new router for each row keeps one refused registration from influencing the next, and
  // another exception type would fail the row.
  const auto refuse = [](auto&& register_rows) {
    Router r;
    EXPECT_THROW(register_rows(r), std::invalid_argument);
  };
  // The rows in order: no leading slash, a rest capture that is not last, a capture without a
  // name, and a capture that fills just a part of its segment.
  refuse([](Router& r) { r.route("proxies", "GET", tag("x")); });
  refuse([](Router& r) { r.route("/a/{*rest}/b", "GET", tag("x")); });
  refuse([](Router& r) { r.route("/a/{}", "GET", tag("x")); });
  refuse([](Router& r) { r.route("/a/b{c}", "GET", tag("x")); });
  // The first call is valid; it is the repeated method on the same path that throws.
  refuse([](Router& r) { r.route("/a", "GET", tag("x")).route("/a", "GET", tag("y")); });
  // The methods differ, but both patterns match the same paths under different capture names, so
  // the second one is refused.
  refuse([](Router& r) { r.route("/a/{x}", "GET", tag("x")).route("/a/{y}", "PUT", tag("y")); });
}

// A layer that marks the answers passing through it, in the order they
// pass outwards.
Layer marking(std::string mark) {
  // The mark is added after next has returned, so the layer closest to the handler writes first
  // and the outermost writes last.
  return [mark](ApiRequest& request, const Next& next) -> asio::awaitable<ApiResponse> {
    ApiResponse res = co_await next(request);
    res.body += "|" + mark;
    co_return res;
  };
}

TEST(Router, LayersWrapWhatWasRegisteredBeforeThem) {
  Router r;
  r.route("/a", "GET", tag("a"));
  // Wraps the routes present at this moment. A later call goes around an earlier one, and "/open",
  // registered afterwards, gets neither mark.
  r.wrap_routes(marking("inner"));
  r.wrap_routes(marking("outer"));
  r.route("/open", "GET", tag("open"));
  // Unlike the route layers, these also cover the 404 for an unknown path, where no route exists
  // to carry a layer.
  r.wrap_all(marking("all"));
  r.wrap_all(marking("first"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/a", 200, "a|inner|outer|all|first"},
      {"POST", "/a", 405, "|inner|outer|all|first"},  // the 405 passes the route's layers too
      {"GET", "/open", 200, "open|all|first"},
      {"GET", "/none", 404, "|all|first"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    ApiRequest req;
    req.method = c.method;
    req.path = c.path;
    const auto res = test::run_awaitable(io, r.dispatch(std::move(req)));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(Router, ALayerMayAnswerItself) {
  Router r;
  r.route("/a", "GET", tag("a"));
  // Returning without awaiting next skips the handler: the 401 comes from the layer alone.
  r.wrap_routes([](ApiRequest& request, const Next& next) -> asio::awaitable<ApiResponse> {
    if (request.query == "stop") {
      ApiResponse refused;
      refused.status = 401;
      co_return refused;
    }
    co_return co_await next(request);
  });
  asio::io_context io;
  ApiRequest stopped;
  stopped.method = "GET";
  stopped.path = "/a";
  stopped.query = "stop";
  // The request is passed as an lvalue, so it can be changed and sent a second time below.
  EXPECT_EQ(test::run_awaitable(io, r.dispatch(stopped)).status, 401);
  stopped.query.clear();
  EXPECT_EQ(test::run_awaitable(io, r.dispatch(stopped)).body, "a");
}

}  // namespace
}  // namespace vesk::api
