// Who gets through the control API's router: the secret check, the CORS
// layer with a secret, the loopback-only guard without one, and the layer
// order (OPTIONS before everything, 405 after the check, 404 and /ui open).
#include "api/access.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.hpp"
#include "support/api_requests.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

// The literals in the tables below spell this value out, as in "Bearer s3cret" and "token=s3cret",
// so changing it here means changing them too.
constexpr std::string_view kAccessSecret = "s3cret";

// Appends `headers` behind whatever the loopback helper already put in the request instead of
// replacing them. The order matters: the test without a secret rewrites headers[0] to change the
// host, which works only while the helper's own header stays in front.
ApiRequest access_request(std::string method, std::string path, std::vector<HttpHeader> headers = {},
                          std::string query = {}) {
  ApiRequest r = test::loopback_api_request(std::move(method), std::move(path), std::move(query));
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  return r;
}

// Gives the value of the first header whose name matches byte for byte, so names must be asked for
// in the lower case the router writes. An empty optional means the header is absent, which the
// CORS checks need to tell apart from an empty value.
std::optional<std::string> header_of(const ApiResponse& res, std::string_view name) {
  for (const auto& h : res.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

TEST(CandidateToken, BearerHeaderThenQueryTokenOnUpgradesOnly) {
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    std::string query;
    // An empty optional means the request offers no token at all; an empty string means it offered
    // one of zero length, as "Bearer " does.
    std::optional<std::string> token;
  };
  // The bearer rows show that exactly one space is taken off after the scheme and the rest is kept
  // as it is: "Bearer  abc " gives " abc ". Query tokens are form-decoded, so "a%20b+c" becomes "a
  // b c". Repeats are settled differently in the two places: the first authorization header
  // counts, but the last token in the query does.
  const std::vector<Case> cases{
      {"bearer", {{"authorization", "Bearer abc"}}, "", "abc"},
      {"untrimmed", {{"authorization", "Bearer  abc "}}, "", " abc "},
      {"empty bearer", {{"authorization", "Bearer "}}, "", ""},
      {"lower-case scheme", {{"authorization", "bearer abc"}}, "", std::nullopt},
      {"other scheme", {{"authorization", "Basic abc"}}, "", std::nullopt},
      {"tab is text", {{"authorization", "Bearer a\tb"}}, "", "a\tb"},
      {"non-ASCII value is no text", {{"authorization", "Bearer \xC3\xA9"}}, "", std::nullopt},
      {"first header only", {{"authorization", "Basic x"}, {"authorization", "Bearer abc"}}, "", std::nullopt},
      {"query token without upgrade", {}, "token=abc", std::nullopt},
      {"query token on upgrade", {{"upgrade", "websocket"}}, "token=a%20b+c", "a b c"},
      {"upgrade in any case", {{"upgrade", "WebSocket"}}, "token=abc", "abc"},
      {"other upgrade", {{"upgrade", "h2c"}}, "token=abc", std::nullopt},
      {"last token wins", {{"upgrade", "websocket"}}, "token=a&x=1&token=b", "b"},
      {"no token given", {{"upgrade", "websocket"}}, "x=1", std::nullopt},
      {"bearer wins over query", {{"authorization", "Bearer wrong"}, {"upgrade", "websocket"}}, "token=abc", "wrong"},
  };
  for (const auto& c : cases) {
    ApiRequest r;
    r.headers = c.headers;
    r.query = c.query;
    EXPECT_EQ(candidate_token(r), c.token) << c.name;
  }
}

TEST(LoopbackRequest, PeerHostAndOrigin) {
  const auto v4 = common::IpAddr::v4({127, 0, 0, 1});
  const auto other_v4 = common::IpAddr::v4({127, 3, 2, 1});
  const auto v6 = common::IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1});
  const auto lan = common::IpAddr::v4({10, 0, 0, 2});
  struct Case {
    const char* name;
    std::optional<common::IpAddr> peer;
    std::vector<HttpHeader> headers;
    bool pass;
  };
  const std::vector<Case> cases{
      {"address host", v4, {{"host", "127.0.0.1:9090"}}, true},
      {"other loopback address", other_v4, {{"host", "127.0.0.2"}}, true},
      {"localhost", v4, {{"host", "LocalHost:9090"}}, true},
      {"IPv6", v6, {{"host", "[::1]:9090"}}, true},
      {"IPv6 without port", v6, {{"host", "[::1]"}}, true},
      {"same origin", v4, {{"host", "127.0.0.1:9090"}, {"origin", "http://127.0.0.1:9090"}}, true},
      {"lan peer", lan, {{"host", "127.0.0.1:9090"}}, false},
      {"no peer", std::nullopt, {{"host", "127.0.0.1"}}, false},
      {"no host", v4, {}, false},
      {"foreign host", v4, {{"host", "attacker.example:9090"}}, false},
      {"loopback-looking name", v4, {{"host", "127.0.0.1.example"}}, false},
      {"bad port", v4, {{"host", "127.0.0.1:x"}}, false},
      {"foreign origin", v4, {{"host", "127.0.0.1:9090"}, {"origin", "http://attacker.example"}}, false},
      {"origin of another port", v4, {{"host", "127.0.0.1:9090"}, {"origin", "http://127.0.0.1:9091"}}, false},
      {"https origin", v4, {{"host", "127.0.0.1:9090"}, {"origin", "https://127.0.0.1:9090"}}, false},
      {"null origin", v4, {{"host", "127.0.0.1:9090"}, {"origin", "null"}}, false},
      {"lan address as host", v4, {{"host", "10.0.0.2:9090"}}, false},
  };
  for (const auto& c : cases) {
    ApiRequest r;
    r.peer = c.peer;
    r.headers = c.headers;
    EXPECT_EQ(loopback_request(r), c.pass) << c.name;
  }
}

class RouterAccess : public test::AsyncTest {
 protected:
  // Builds a fresh state and tunnel for each router, so nothing carries over from one secret
  // setting to the next. The secret is handed on untouched, which lets a test tell an unset secret
  // from an empty one.
  std::shared_ptr<const Router> router_for(std::optional<std::string> secret) {
    auto state = std::make_shared<ApiState>(common::log::make_log_broadcast());
    state->tunnel = tunnel::Tunnel::create();
    state->secret = std::move(secret);
    return build_router(state);
  }
};

TEST_F(RouterAccess, WithASecret) {
  const auto router = router_for(std::string(kAccessSecret));
  const HttpHeader good{"authorization", "Bearer s3cret"};
  const HttpHeader upgrade{"upgrade", "websocket"};
  struct Case {
    const char* name;
    ApiRequest request;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({"bearer", access_request("GET", "/", {good}), 200});
  cases.push_back({"no credentials", access_request("GET", "/"), 401});
  cases.push_back({"lower-case scheme", access_request("GET", "/", {{"authorization", "bearer s3cret"}}), 401});
  // The second space becomes part of the token, so " s3cret" is compared with "s3cret" and fails.
  cases.push_back({"two spaces", access_request("GET", "/", {{"authorization", "Bearer  s3cret"}}), 401});
  cases.push_back({"empty bearer", access_request("GET", "/", {{"authorization", "Bearer "}}), 401});
  // This row and the next differ from the secret by one byte at the end, so a comparison that
  // stopped at the shorter length would let one of them in.
  cases.push_back({"one byte longer", access_request("GET", "/", {{"authorization", "Bearer s3cretx"}}), 401});
  cases.push_back({"one byte shorter", access_request("GET", "/", {{"authorization", "Bearer s3cre"}}), 401});
  cases.push_back({"query token on an upgrade", access_request("GET", "/version", {upgrade}, "token=s3cret"), 200});
  cases.push_back({"query token without upgrade", access_request("GET", "/version", {}, "token=s3cret"), 401});
  // Once a bearer token is present the query is not tried as a fallback, even though it holds the
  // right secret.
  cases.push_back({"wrong bearer beats right token",
                   access_request("GET", "/version", {{"authorization", "Bearer no"}, upgrade}, "token=s3cret"), 401});
  // Together with the next row this fixes the order: the same unsupported method gives 405 with
  // credentials and 401 without, so a caller without them learns nothing about which methods a
  // route has.
  cases.push_back({"405 after the check", access_request("DELETE", "/version", {good}), 405});
  cases.push_back({"401 before the 405", access_request("DELETE", "/version"), 401});
  // Unknown paths answer 404 with or without credentials, because the secret check covers the
  // known routes only.
  cases.push_back({"no route", access_request("GET", "/nothing"), 404});
  cases.push_back({"no route with credentials", access_request("GET", "/nothing", {good}), 404});
  cases.push_back({"ui is open", access_request("GET", "/ui"), 200});
  cases.push_back({"below ui is open", access_request("GET", "/ui/a/b"), 200});
  // Neither OPTIONS row carries credentials. A browser sends none with a CORS preflight, so the
  // answer has to come before both the secret check and the route lookup.
  cases.push_back({"OPTIONS on a route", access_request("OPTIONS", "/version"), 200});
  cases.push_back({"OPTIONS on no route", access_request("OPTIONS", "/nothing"), 200});
  // With a secret set, the token alone decides: a peer outside loopback and an origin that doesn't
  // match the host both pass, where the router without a secret answers 403 to either.
  ApiRequest lan = access_request("GET", "/version", {good});
  lan.peer = common::IpAddr::v4({10, 0, 0, 2});
  lan.headers.push_back({"origin", "http://elsewhere.example"});
  cases.push_back({"any peer and origin with the secret", lan, 200});
  for (auto& c : cases) {
    // Read before the request is moved into dispatch, since the method can't be relied on
    // afterwards.
    const bool options = c.request.method == "OPTIONS";
    const ApiResponse res = run(router->dispatch(std::move(c.request)));
    EXPECT_EQ(res.status, c.status) << c.name;
    // Checked on every row, the 401 and 404 ones included: without this header a browser would
    // hide the error from the calling page.
    EXPECT_EQ(header_of(res, "access-control-allow-origin"), "*") << c.name;
    EXPECT_EQ(header_of(res, "vary"), "origin, access-control-request-method, access-control-request-headers")
        << c.name;
    // Expose-headers belongs on actual responses, while the two allow headers below belong on
    // preflight answers, so each kind of request is checked for its own set.
    EXPECT_EQ(header_of(res, "access-control-expose-headers"), options ? std::nullopt : std::optional<std::string>("*"))
        << c.name;
    if (options) {
      EXPECT_EQ(header_of(res, "access-control-allow-methods"), "*") << c.name;
      EXPECT_EQ(header_of(res, "access-control-allow-headers"), "*") << c.name;
      EXPECT_TRUE(res.body.empty()) << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"message":"Unauthorized"})") << c.name;
    }
    if (c.status == 404) {
      EXPECT_TRUE(res.body.empty()) << c.name;
    }
  }
}

TEST_F(RouterAccess, WithoutASecretLoopbackOnlyAndNoCors) {
  // An empty secret has to behave just like none, so the whole table runs once for each.
  for (const auto& secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto router = router_for(secret);
    struct Case {
      const char* name;
      ApiRequest request;
      int status;
    };
    std::vector<Case> cases;
    cases.push_back({"loopback", access_request("GET", "/"), 200});
    // An upgrade needs no token here; with a secret set, the same request would get 401.
    cases.push_back({"upgrade without token", access_request("GET", "/version", {{"upgrade", "websocket"}}), 200});
    cases.push_back({"same origin", access_request("GET", "/", {{"origin", "http://127.0.0.1"}}), 200});
    cases.push_back({"foreign origin", access_request("GET", "/", {{"origin", "http://evil.example"}}), 403});
    // The guard covers the entire router: /ui and unknown paths, which are open when a secret is
    // set, give 403 here instead of 200 and 404.
    cases.push_back({"foreign origin on ui", access_request("GET", "/ui", {{"origin", "http://evil.example"}}), 403});
    cases.push_back({"foreign origin on no route", access_request("GET", "/x", {{"origin", "http://evil.example"}}),
                     403});
    ApiRequest rebound = access_request("GET", "/");
    // Overwrites the host that the loopback helper supplied, leaving the peer on loopback, so the
    // host check alone has to refuse the request.
    rebound.headers[0].value = "evil.example";
    cases.push_back({"foreign host", rebound, 403});
    ApiRequest lan = access_request("GET", "/");
    lan.peer = common::IpAddr::v4({10, 0, 0, 2});
    cases.push_back({"lan peer", lan, 403});
    // No CORS layer answers OPTIONS in this setup, so the request reaches the /version route,
    // which doesn't take that method. With a secret the same request gives 200.
    cases.push_back({"OPTIONS is routed", access_request("OPTIONS", "/version"), 405});
    for (auto& c : cases) {
      const ApiResponse res = run(router->dispatch(std::move(c.request)));
      EXPECT_EQ(res.status, c.status) << c.name;
      // Even the allowed rows must carry no CORS headers, so a browser won't let a page from
      // another origin read the answers.
      EXPECT_EQ(header_of(res, "access-control-allow-origin"), std::nullopt) << c.name;
      EXPECT_EQ(header_of(res, "vary"), std::nullopt) << c.name;
      if (c.status == 403) {
        EXPECT_EQ(res.body, R"({"message":"Forbidden"})") << c.name;
      }
    }
  }
}

// Runs without a secret, so plain loopback requests get through. Bodies are compared as whole
// strings, which fixes key order and spacing, and the version literal has to follow the program's
// version.
TEST_F(RouterAccess, GreetingAndVersion) {
  const auto router = router_for(std::nullopt);
  const auto hello = run(router->dispatch(access_request("GET", "/")));
  EXPECT_EQ(hello.body, R"({"hello":"vesk"})");
  EXPECT_EQ(hello.content_type, "application/json");
  const auto version = run(router->dispatch(access_request("GET", "/version")));
  EXPECT_EQ(version.body, R"({"version":"v0.22.0","orvin":true})");
  EXPECT_EQ(version.content_type, "application/json");
}

}  // namespace
}  // namespace vesk::api
