/*
 * Checks how a request's JSON body, query string and path captures become typed records, and what
 * a refused request gets back. The tests build an ApiRequest or PathParams by hand, name the
 * wanted members with field(...) where a record is read, and look at either the value or the
 * Rejection, which pairs a status with a text. Body failures differ by stage: 415 for the content
 * type, 413 or 400 for buffering, 400 for JSON syntax and 422 for a well-formed body of the wrong
 * shape. The last test covers the builders that turn a status and a text into a response.
 */
#include "api/extract.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_error.hpp"

namespace vesk::api {
namespace {

// Records of the shapes the handlers read.
struct Named {
  // A plain string member is required: a missing key or a null is refused with 422.
  std::string name;
};
struct Rules {
  std::vector<std::string> rules;
};
struct Reorder {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};
struct Patch {
  // An optional member accepts null and reads it as nullopt, where a plain string would refuse it.
  std::optional<std::string> mode;
  std::optional<std::string> log_level;
};
struct Port {
  // The narrow type matters: the reader checks the range of the member's own type, so 65536 is
  // refused here although it would fit a u64.
  std::uint16_t port = 0;
};

ApiRequest json_request(std::string body, std::string type = "application/json") {
  ApiRequest r;
  r.method = "POST";
  r.path = "/";
  // An empty type adds no header at all, which is how the "no content type" row is made.
  if (!type.empty()) r.headers.push_back({"content-type", std::move(type)});
  r.body = std::move(body);
  return r;
}

// Shared beginning of the 422 texts. The rows wrap it in std::string so that the rest can be
// appended with +.
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

TEST(JsonBody, Refusals) {
  struct Case {
    const char* name;
    ApiRequest request;
    int status;
    std::string text;  // the whole text, or its beginning when it ends in "..."
  };
  ApiRequest too_large = json_request("{}");
  // The flag alone causes the 413, since the body is only two bytes long. That body also lacks
  // `name`, so getting 413 and not 422 shows that the buffering result is looked at before the
  // content.
  too_large.body_too_large = true;
  ApiRequest broken = json_request("{}");
  // This text is carried into the refusal after "Failed to buffer the request body: ".
  broken.body_error = "connection reset";
  // The rows for syntax errors end in "..." so that they pin only the fixed beginning and not the
  // detail behind it. In the UTF-8 row, \xC3 opens a two-byte sequence but a quote follows it.
  // Shape errors name the field and the kind of value found, never the value.
  const Case cases[] = {
      {"no content type", json_request(R"({"name":"a"})", ""), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", json_request(R"({"name":"a"})", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"body over the limit", too_large, 413, "Failed to buffer the request body: length limit exceeded"},
      {"body not read", broken, 400, "Failed to buffer the request body: connection reset"},
      {"empty body", json_request(""), 400, "Failed to parse the request body as JSON: ..."},
      {"not json", json_request("name=a"), 400, "Failed to parse the request body as JSON: ..."},
      {"trailing bytes", json_request(R"({"name":"a"} x)"), 400, "Failed to parse the request body as JSON: ..."},
      {"invalid utf-8 in a string", json_request("{\"name\":\"\xC3\"}"), 400,
       "Failed to parse the request body as JSON: ..."},
      {"missing field", json_request(R"({"other":1})"), 422, std::string(kData) + "missing field `name`"},
      {"duplicate field", json_request(R"({"name":"a","name":"b"})"), 422,
       std::string(kData) + "duplicate field `name`"},
      {"array instead of object", json_request(R"(["a"])"), 422,
       std::string(kData) + "invalid type: array, expected an object"},
      {"number for a string", json_request(R"({"name":5})"), 422,
       std::string(kData) + "name: invalid type: integer, expected a string"},
      {"null for a required field", json_request(R"({"name":null})"), 422,
       std::string(kData) + "name: invalid type: null, expected a string"},
      {"object for a string", json_request(R"({"name":{"password":"x"}})"), 422,
       std::string(kData) + "name: invalid type: object, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = json_body<Named>(c.request, field("name", &Named::name));
    // error() may be read only on a refusal, so this must be an ASSERT. It leaves the whole test,
    // so the rows after a failing one do not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.status);
    if (c.text.ends_with("...")) {
      // Dropping three characters removes the dots and leaves the beginning to compare.
      EXPECT_TRUE(got.error().text.starts_with(c.text.substr(0, c.text.size() - 3))) << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.text);
    }
    const auto res = rejection_response(got.error());
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
  }
}

// The body may hold a configuration with passwords: a refusal never quotes it.
TEST(JsonBody, RefusalsNeverQuoteTheBody) {
  // Each body puts the secret near a different kind of failure: garbage after a string, a wrong
  // type, a number too large for a double, a bare word and a broken literal. The test does not
  // care which refusal comes back, only what its text holds.
  const char* bodies[] = {
      R"({"name":"hunter2secret" garbage})",
      R"({"name":["hunter2secret"]})",
      R"({"name":1e999, "p":"hunter2secret"})",
      R"(hunter2secret)",
      R"({"name":tru_hunter2secret})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto got = json_body<Named>(json_request(body), field("name", &Named::name));
    ASSERT_FALSE(got.has_value());
    // Searching for a part of the secret also catches a text that quotes the body cut short.
    EXPECT_EQ(got.error().text.find("hunter2"), std::string::npos) << got.error().text;
  }
}

TEST(JsonBody, ReadsRecords) {
  // Covers two things at once: an unknown nested value ahead of `name` is skipped, and the content
  // type matches in any letter case and with a charset parameter.
  const auto named = json_body<Named>(json_request(R"({"x":{"y":[1,{"z":null}]},"name":"jp"})",
                                                   "Application/JSON; charset=utf-8"),
                                      field("name", &Named::name));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "jp");

  // A type with the +json suffix counts as JSON too.
  const auto vendor = json_body<Named>(json_request(R"({"name":"a"})", "application/merge-patch+json"),
                                       field("name", &Named::name));
  EXPECT_TRUE(vendor.has_value());

  const auto rules = json_body<Rules>(json_request(R"({"rules":["MATCH,DIRECT","DOMAIN,a,b"]})"),
                                      field("rules", &Rules::rules));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->rules, (std::vector<std::string>{"MATCH,DIRECT", "DOMAIN,a,b"}));

  // The key and the member are tied only by field(), so "log-level" can fill log_level.
  const auto patch = json_body<Patch>(json_request(R"({"mode":"rule","log-level":null})"),
                                      field("mode", &Patch::mode), field("log-level", &Patch::log_level));
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->mode, "rule");
  EXPECT_EQ(patch->log_level, std::nullopt);
}

TEST(JsonBody, Numbers) {
  struct Case {
    const char* body;
    std::optional<std::string> error;  // after the 422 prefix
  };
  // The first row is 2^64 - 1, the largest u64. A number written with a fraction is refused even
  // when it is whole, as 1.0 shows.
  const Case cases[] = {
      {R"({"from":0,"to":18446744073709551615})", std::nullopt},
      {R"({"from":-1,"to":2})", "from: invalid value: negative integer, expected u64"},
      {R"({"from":1.5,"to":2})", "from: invalid type: floating point, expected u64"},
      {R"({"from":1.0,"to":2})", "from: invalid type: floating point, expected u64"},
      {R"({"from":"1","to":2})", "from: invalid type: string, expected u64"},
      {R"({"from":1})", "missing field `to`"},
      {R"({"to":1})", "missing field `from`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = json_body<Reorder>(json_request(c.body), field("from", &Reorder::from), field("to", &Reorder::to));
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // The accepting branch compares with this one constant, so another accepted row would need
      // the same `to`.
      EXPECT_EQ(got->to, 18446744073709551615ULL);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 422);
    EXPECT_EQ(got.error().text, std::string(kData) + *c.error);
  }

  // 65535 is 2^16 - 1, the last value that fits; the next one must be refused, not wrapped to 0.
  const auto port = [](const char* body) { return json_body<Port>(json_request(body), field("port", &Port::port)); };
  EXPECT_EQ(port(R"({"port":65535})")->port, 65535);
  EXPECT_EQ(port(R"({"port":65536})").error().text, std::string(kData) + "port: invalid value: integer, expected u16");
}

TEST(JsonBody, ListElements) {
  const auto got = json_body<Rules>(json_request(R"({"rules":["a",7]})"), field("rules", &Rules::rules));
  ASSERT_FALSE(got.has_value());
  // The index counts from zero: "a" is rules[0], so the 7 is reported as rules[1].
  EXPECT_EQ(got.error().text, std::string(kData) + "rules[1]: invalid type: integer, expected a string");
  // A lone string is not taken as a list of one.
  const auto scalar = json_body<Rules>(json_request(R"({"rules":"a"})"), field("rules", &Rules::rules));
  EXPECT_EQ(scalar.error().text, std::string(kData) + "rules: invalid type: string, expected a sequence");
}

struct DnsQuery {
  std::string name;
  std::optional<std::string> type;
};
struct Interval {
  std::optional<std::uint64_t> interval;
};

TEST(QueryString, Table) {
  struct Case {
    const char* query;
    std::optional<std::string> name;  // expected name, or none for a refusal
    std::optional<std::string> type;
    std::string refusal;
  };
  // Both %20 and + become a space, and the empty pair in && is skipped. An unknown key may repeat,
  // while a known one may not. %FF is not valid UTF-8 and turns into U+FFFD (EF BF BD), and a %
  // without two hex digits stays as it is.
  const Case cases[] = {
      {"name=example.com", "example.com", std::nullopt, ""},
      {"name=a%20b+c&type=AAAA", "a b c", "AAAA", ""},
      {"type=A&&name=x&unknown=1&unknown=2", "x", "A", ""},
      {"name=%FF", "\xEF\xBF\xBD", std::nullopt, ""},
      {"name=100%", "100%", std::nullopt, ""},
      {"type=A", std::nullopt, std::nullopt, "Failed to deserialize query string: missing field `name`"},
      {"name=a&name=b", std::nullopt, std::nullopt, "Failed to deserialize query string: duplicate field `name`"},
      {"", std::nullopt, std::nullopt, "Failed to deserialize query string: missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ApiRequest req;
    req.query = c.query;
    const auto got = query<DnsQuery>(req, field("name", &DnsQuery::name), field("type", &DnsQuery::type));
    // A row without a name expects a refusal; its `type` is then not looked at.
    if (!c.name) {
      ASSERT_FALSE(got.has_value());
      // Shape errors in a query give 400, where the same errors in a JSON body give 422.
      EXPECT_EQ(got.error(), (Rejection{400, c.refusal}));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->name, *c.name);
    EXPECT_EQ(got->type, c.type);
  }

  ApiRequest bad;
  bad.query = "interval=-5";
  const auto interval = query<Interval>(bad, field("interval", &Interval::interval));
  EXPECT_EQ(interval.error().text, "Failed to deserialize query string: interval: invalid value, expected u64");
}

TEST(PathCapture, DecodesAndRefuses) {
  // The bytes E6 97 A5 form one character, while C3 alone is an unfinished sequence. A path
  // capture refuses such bytes; a query string replaces them.
  PathParams params{{{"name", "jp%20%E6%97%A5"}, {"index", "12"}, {"bad", "%C3"}, {"word", "x1"}}};
  EXPECT_EQ(path_text(params, "name").value(), "jp \xE6\x97\xA5");
  EXPECT_EQ(path_u64(params, "index").value(), 12u);
  EXPECT_EQ(path_text(params, "bad").error(), (Rejection{400, "Invalid URL: Invalid UTF-8 in `bad`"}));
  // Unlike a body refusal, this text does quote the value the client sent.
  EXPECT_EQ(path_u64(params, "word").error(),
            (Rejection{400, "Invalid URL: Cannot parse `word` with value `x1` to a `u64`"}));
}

TEST(ErrorForms, Bodies) {
  const auto json = api_error_response(404, kResourceNotFound);
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body, R"({"message":"Resource not found"})");
  // The quote is escaped, and the stray byte FF becomes U+FFFD so that the body stays valid JSON.
  EXPECT_EQ(api_error_response(400, "a\"b\xFF").body, "{\"message\":\"a\\\"b\xEF\xBF\xBD\"}");
  const auto text = plain_text_response(400, "bad rule");
  EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "bad rule");
  const auto bare = status_response(204);
  EXPECT_EQ(bare.status, 204);
  EXPECT_TRUE(bare.body.empty());
  EXPECT_TRUE(bare.content_type.empty());
}

}  // namespace
}  // namespace vesk::api
