// GET and PUT /rules over the real configuration build.
#include "api/rule_routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "edit_state_fixture.hpp"

namespace vesk::api {
namespace {

// Strict: a rule line that does not parse fails the rebuild instead of
// being skipped with a warning.
constexpr const char* kRuleRoutesConfig =
    "strict: true\n"
    "proxies:\n"
    "  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n"
    "rules:\n"
    "  - 'DOMAIN-SUFFIX,example.com,p1'\n"
    "  - 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'\n"
    "  - 'AND,((NETWORK,udp),(DST-PORT,443)),REJECT'\n"
    "  - 'MATCH,DIRECT'\n";

// Puts the same four rules in place before each test, then edits them through the handlers and
// reads them back through the listing as well as from the stored configuration.
class RuleRoutesTest : public test_edit::EditStateFixture {
 public:
  void SetUp() override { start(kRuleRoutesConfig); }

  // Returns the raw JSON text, so comparisons also cover field order and number format.
  std::string rules_body() {
    ApiRequest request;
    const ApiResponse answer = run(get_rules(*state_, request, PathParams{}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, kJsonContentType);
    return answer.body;
  }
  // Starts behind the body parsing, with a ready request value. The parsing is tested separately
  // through put_rules.
  ApiResponse replace(std::uint64_t index, std::string rule) {
    return run(replace_rule(*state_, UpdateRuleRequest{index, std::move(rule)}, services_));
  }
  tunnel::ConnectionGuard open_connection() { return test_edit::open_test_connection(state_->tunnel); }
};

// The listing is made from the parsed rules, not from their text: the AND rule shows its joined
// conditions as "udp AND 443", and the no-resolve option does not appear. The index is the
// position in the list, starting at 0.
TEST_F(RuleRoutesTest, ListingIsTheRunningRulesInOrder) {
  EXPECT_EQ(rules_body(),
            R"({"rules":[)"
            R"({"index":0,"type":"DOMAIN-SUFFIX","payload":"example.com","proxy":"p1","size":-1},)"
            R"({"index":1,"type":"IP-CIDR","payload":"10.0.0.0/8","proxy":"DIRECT","size":-1},)"
            R"({"index":2,"type":"AND","payload":"udp AND 443","proxy":"REJECT","size":-1},)"
            R"({"index":3,"type":"MATCH","payload":"","proxy":"DIRECT","size":-1}]})");
}

// The refusals come first and are compared against one snapshot of the listing and one of the
// stored configuration, so a partial change by any of them would show.
TEST_F(RuleRoutesTest, ReplaceRows) {
  const std::string before = rules_body();
  const config::RawConfig stored_before = stored();
  struct Row {
    std::uint64_t index;
    const char* rule;
    const char* text;  // null: any refusal text of the rebuild
  };
  // With four rules, 4 is the first index out of range. The last row has a valid index and gets as
  // far as the rebuild.
  const Row refused[] = {
      {4, "MATCH,p1", "index out of range"},
      {99, "MATCH,p1", "index out of range"},
      {0, "DOMAIN-SUFFIX,example.com", nullptr},  // no target: refused by the strict rebuild
  };
  for (const Row& row : refused) {
    const ApiResponse answer = replace(row.index, row.rule);
    EXPECT_EQ(answer.status, 400) << row.rule;
    EXPECT_EQ(answer.content_type, kPlainTextContentType);
    // The index message is fixed and compared exactly; for the rebuild's own text it is enough
    // that there is some.
    if (row.text) {
      EXPECT_EQ(answer.body, row.text);
    } else {
      EXPECT_FALSE(answer.body.empty());
    }
  }
  EXPECT_EQ(rules_body(), before);
  EXPECT_EQ(stored(), stored_before);

  // A valid line shows at once, and open connections stay open.
  const tunnel::ConnectionGuard open = open_connection();
  const ApiResponse replaced = replace(0, "DOMAIN-KEYWORD,video,REJECT");
  EXPECT_EQ(replaced.status, 204);
  EXPECT_TRUE(replaced.body.empty());
  EXPECT_NE(rules_body().find(R"({"index":0,"type":"DOMAIN-KEYWORD","payload":"video","proxy":"REJECT","size":-1})"),
            std::string::npos);
  EXPECT_EQ(state_->tunnel->statistics()->connection_count(), 1u);
  EXPECT_EQ(stored().rules->front(), "DOMAIN-KEYWORD,video,REJECT");
}

// The subscription records the lines at positions 3 and 0. Replacing position 3 removes its old
// text "MATCH,DIRECT" from the record, keeps the other line and does not add the new one, which
// did not come from the subscription.
TEST_F(RuleRoutesTest, ReplacedLineLeavesItsSubscription) {
  {
    // Writes straight into the stored configuration, without a rebuild, and so takes its mutex.
    // The lock ends with the block, before the handler runs.
    std::unique_lock lock(state_->raw_config->mutex);
    config::RawSubscription sub;
    sub.name = "s";
    sub.url = "http://127.0.0.1:9/sub";
    sub.applied_rules = {"MATCH,DIRECT", "DOMAIN-SUFFIX,example.com,p1"};
    state_->raw_config->raw.subscriptions = std::vector<config::RawSubscription>{sub};
  }
  ASSERT_EQ(replace(3, "MATCH,p1").status, 204);
  EXPECT_EQ(stored().subscriptions->front().applied_rules, std::vector<std::string>{"DOMAIN-SUFFIX,example.com,p1"});
}

TEST_F(RuleRoutesTest, NoRulesSectionIsOutOfRangeForEveryIndex) {
  // Reloads with a configuration of just a mode line, passed as base64 in the body, so the rules
  // from SetUp disappear together with their key.
  ASSERT_EQ(run(reload_config(*state_, ReloadQuery{},
                              PutConfigsBody{std::nullopt, common::base64_encode("mode: rule\n")}, services_))
                .status,
            204);
  // Makes sure the key is absent and not merely empty, as the absent key is the case under test.
  ASSERT_FALSE(stored().rules);
  EXPECT_EQ(rules_body(), R"({"rules":[]})");
  // Index 0 counts too: a replacement never creates the first rule.
  for (const std::uint64_t index : {0ull, 1ull}) {
    const ApiResponse answer = replace(index, "MATCH,DIRECT");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "index out of range");
  }
}

// Text that is not JSON gives 400, while JSON of the wrong shape gives 422. The index is unsigned,
// so -1 is already refused here and never reaches the range check.
TEST_F(RuleRoutesTest, BodyRejections) {
  struct Row {
    const char* body;
    std::uint16_t status;
    const char* fragment;
  };
  const Row rows[] = {
      {R"({"index":0})", 422, "missing field `rule`"},
      {R"({"index":-1,"rule":"MATCH,DIRECT"})", 422, "index"},
      {R"({"index":0,"rule":"MATCH,DIRECT","rule":"MATCH,p1"})", 422, "duplicate field"},
      {"nope", 400, "Failed to parse the request body as JSON"},
  };
  for (const Row& row : rows) {
    ApiRequest request;
    request.method = "PUT";
    request.headers.push_back({"content-type", "application/json"});
    request.body = row.body;
    const ApiResponse answer = run(put_rules(*state_, request, PathParams{}));
    EXPECT_EQ(answer.status, row.status) << row.body;
    // Compares a fragment, so the wording around it may change without breaking the row.
    EXPECT_NE(answer.body.find(row.fragment), std::string::npos) << answer.body;
  }
}

}  // namespace
}  // namespace vesk::api
