// The rule edits: the list operations as tables, then the routes over a
// state built like the run loop's (the real configuration build, offline).
#include "api/rule_edit_routes.hpp"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "api/routes.hpp"

#include "api/runtime_edit.hpp"
#include "api/subscription_update.hpp"
#include "config/raw_config_reader.hpp"
#include "edit_state_fixture.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

using RuleLines = config::CompactLines;

// The target index counts in the list after the rule has been taken out: moving 0 to 2 in a,b,c,d
// leaves b,c,d and inserts a at 2, giving b,c,a,d. Both indexes must therefore be below the
// original count; 4 is refused for four rules even though it could be read as "append".
TEST(RuleListOperations, MoveRule) {
  struct Case {
    const char* name;
    RuleLines rules;
    std::uint64_t from, to;
    bool ok;
    RuleLines after;
  };
  const RuleLines abcd{"a", "b", "c", "d"};
  const Case cases[] = {
      {"forward takes out, then inserts", abcd, 0, 2, true, {"b", "c", "a", "d"}},
      {"backward", abcd, 3, 1, true, {"a", "d", "b", "c"}},
      {"to the last position", abcd, 0, 3, true, {"b", "c", "d", "a"}},
      {"same position", abcd, 2, 2, true, abcd},
      {"one rule onto itself", {"a"}, 0, 0, true, {"a"}},
      {"to equal to the count", abcd, 0, 4, false, abcd},
      {"from equal to the count", abcd, 4, 0, false, abcd},
      {"far out", abcd, 0, UINT64_MAX, false, abcd},
      {"empty list", {}, 0, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operation edits its argument in place, so the row's list is copied. Comparing it after a
    // refusal too proves that a failed move leaves the list as it was.
    RuleLines rules = c.rules;
    EXPECT_EQ(move_rule(rules, c.from, c.to), c.ok);
    EXPECT_EQ(rules, c.after);
  }
}

// The index must be below the count, so an empty list refuses even 0, and a refusal must not touch
// the list.
TEST(RuleListOperations, RemoveRule) {
  struct Case {
    const char* name;
    RuleLines rules;
    std::uint64_t index;
    bool ok;
    RuleLines after;
  };
  const Case cases[] = {
      {"first", {"a", "b", "c"}, 0, true, {"b", "c"}},
      {"last", {"a", "b", "c"}, 2, true, {"a", "b"}},
      {"past the end", {"a", "b", "c"}, 3, false, {"a", "b", "c"}},
      {"empty list", {}, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleLines rules = c.rules;
    EXPECT_EQ(remove_rule(rules, c.index), c.ok);
    EXPECT_EQ(rules, c.after);
  }
}

// Has no "rules" key, so that start can choose between an absent section and a given list. The
// proxy p1 is there for rules to name as their target.
constexpr const char* kRuleEditBase =
    "dns: {enable: true, nameserver: [127.0.0.1]}\n"
    "proxies:\n"
    "  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n";
// The four lines differ from one another, so a comparison by text shows exactly which rule moved
// or went away.
const RuleLines kFourRules{"DOMAIN,a.test,DIRECT", "DOMAIN,b.test,p1", "DOMAIN,c.test,REJECT", "MATCH,DIRECT"};

// Calls the edit handlers directly on one state and looks at the outcome from two sides: the
// stored configuration, which keeps the rule text, and the routing in use, of which the number of
// rules is compared. An edit has to change both, a refusal neither.
class RuleEditRoutes : public test::AsyncTest {
 public:
  std::shared_ptr<ApiState> state_ = test_edit::fresh_api_state();

  // start: the running system of `rules` (none: no "rules" key), applied
  // as an edit would.
  void start(std::optional<RuleLines> rules, std::vector<config::RawSubscription> subscriptions = {}) {
    auto raw = config::parse_raw_config(kRuleEditBase);
    ASSERT_TRUE(raw) << raw.error().message;
    // An empty optional means no "rules" key at all, which is stored differently from an empty
    // list; the tables below depend on that difference.
    raw->rules = std::move(rules);
    if (!subscriptions.empty()) raw->subscriptions = std::move(subscriptions);
    ASSERT_TRUE(run(apply_runtime_edit(std::move(*raw), *state_)));
  }

  ApiResponse post(StateHandler handler, std::string body) {
    ApiRequest request;
    request.method = "POST";
    request.body = std::move(body);
    request.headers.push_back({"content-type", "application/json"});
    return run(handler(*state_, request, PathParams{}));
  }
  // Supplies by hand the "index" capture that a router would have bound. It stays text, so a test
  // can also pass something that is not a number.
  ApiResponse del(std::string index) {
    ApiRequest request;
    request.method = "DELETE";
    PathParams params;
    params.values.emplace_back("index", std::move(index));
    return run(delete_rule(*state_, request, params));
  }

  config::RawConfig stored() const { return stored_config_copy(*state_); }
  std::size_t routed_rules() const { return state_->tunnel->current_routing()->rules->size(); }
};

// The expected stored list separates "no key" from "empty": replacing with [] stores an empty
// list, while a refused edit on a configuration without rules must leave the key absent.
TEST_F(RuleEditRoutes, EditsAndRefusals) {
  struct Case {
    const char* name;
    std::optional<RuleLines> before;  // none: no "rules" key
    std::function<ApiResponse(RuleEditRoutes&)> call;
    int status;
    std::string answer;  // checked when not empty
    std::optional<RuleLines> after;  // the stored list afterwards
  };
  // These helpers return a deferred call holding its own copy of the body, since the request may
  // run only after the case's rules have been started.
  const auto reorder = [](std::string body) {
    return [body](RuleEditRoutes& t) { return t.post(reorder_rule, body); };
  };
  const auto replace = [](std::string body) {
    return [body](RuleEditRoutes& t) { return t.post(replace_rules, body); };
  };
  const auto remove = [](std::string index) { return [index](RuleEditRoutes& t) { return t.del(index); }; };
  const std::string out_of_range = R"({"message":"index out of range"})";
  const Case cases[] = {
      {"reorder forward", kFourRules, reorder(R"({"from":0,"to":2})"), 204, "",
       RuleLines{kFourRules[1], kFourRules[2], kFourRules[0], kFourRules[3]}},
      {"reorder onto itself applies the same list", kFourRules, reorder(R"({"from":1,"to":1})"), 204, "", kFourRules},
      {"reorder to the count", kFourRules, reorder(R"({"from":0,"to":4})"), 400, out_of_range, kFourRules},
      {"reorder without rules", std::nullopt, reorder(R"({"from":0,"to":0})"), 400, out_of_range, std::nullopt},
      {"reorder without to", kFourRules, reorder(R"({"from":0})"), 422, "", kFourRules},
      {"delete the first", kFourRules, remove("0"), 204, "", RuleLines(kFourRules.begin() + 1, kFourRules.end())},
      {"delete past the end", kFourRules, remove("4"), 400, out_of_range, kFourRules},
      {"delete without rules", std::nullopt, remove("0"), 400, out_of_range, std::nullopt},
      {"delete at an index that is no number", kFourRules, remove("x"), 400, "", kFourRules},
      {"replace with none", kFourRules, replace(R"({"rules":[]})"), 204, "", RuleLines{}},
      {"replace where there were none", std::nullopt, replace(R"({"rules":["MATCH,p1"]})"), 204, "",
       RuleLines{"MATCH,p1"}},
      {"replace without the key", kFourRules, replace("{}"), 422, "", kFourRules},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applies the case's own rules over whatever the previous case left, so the rows do not depend
    // on their order.
    start(c.before);
    const ApiResponse r = c.call(*this);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(stored().rules, c.after);
    // An absent key and an empty list both mean zero routed rules, hence the fallback to an empty
    // list.
    EXPECT_EQ(routed_rules(), c.after.value_or(RuleLines{}).size());
  }
}

TEST_F(RuleEditRoutes, ARuleTheBuildRefusesChangesNothing) {
  start(kFourRules);
  {
    // Strict: a bad rule fails the rebuild instead of being skipped.
    std::unique_lock lock(state_->raw_config->mutex);
    // Set after start, which would otherwise overwrite it with the base configuration. The
    // enclosing block gives the lock back before the handler is called.
    state_->raw_config->raw.strict = true;
  }
  // Keeps the pointer and not the contents: the comparison below then also fails if an equal
  // routing state was built and put in its place.
  const tunnel::RoutingStatePtr before = state_->tunnel->current_routing();
  const ApiResponse r = post(replace_rules, R"({"rules":["NOT-A-RULE,a.test,DIRECT"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("NOT-A-RULE"), std::string::npos) << r.body;
  EXPECT_EQ(stored().rules, kFourRules);
  EXPECT_EQ(state_->tunnel->current_routing(), before);
  // An edit the build accepts goes through afterwards.
  EXPECT_EQ(post(replace_rules, R"({"rules":["MATCH,p1"]})").status, 204);
}

// A subscription remembers which rule lines came from it. Removing or replacing lines drops those
// no longer in the list from that record, while moving a line leaves the record alone, its order
// included.
TEST_F(RuleEditRoutes, ReplaceAndDeletePruneAppliedRulesReorderDoesNot) {
  config::RawSubscription sub;
  sub.name = "s";
  sub.url = "http://127.0.0.1/s";
  sub.applied_rules = {std::string(kFourRules[0]), std::string(kFourRules[1])};
  start(kFourRules, {sub});
  // Reads the stored configuration anew at each call, so it reflects the edit just made.
  const auto applied = [&] { return stored().subscriptions->at(0).applied_rules; };

  // Moving 0 to 3 gives the order [1],[2],[3],[0] of kFourRules, so the delete at 3 below hits a
  // line that is in the record.
  ASSERT_EQ(post(reorder_rule, R"({"from":0,"to":3})").status, 204);
  EXPECT_EQ(applied(), (RuleLines{kFourRules[0], kFourRules[1]}));
  ASSERT_EQ(del("3").status, 204);  // kFourRules[0], moved last
  EXPECT_EQ(applied(), (RuleLines{kFourRules[1]}));
  // The new list does not contain kFourRules[1], the last line still recorded, so the record
  // becomes empty but the subscription stays.
  ASSERT_EQ(post(replace_rules, R"({"rules":["MATCH,DIRECT"]})").status, 204);
  EXPECT_EQ(applied(), RuleLines{});
}

// Both requests delete index 0. One after the other they remove the first two rules; if both
// worked from the same starting list, one edit would be lost and three rules would remain.
TEST_F(RuleEditRoutes, ConcurrentDeletesRunOneAfterTheOther) {
  start(kFourRules);
  std::vector<ApiResponse> answers;
  // Declared outside the loop together with the parameters, so they still exist when the spawned
  // coroutines run further down.
  std::vector<ApiRequest> requests(2);
  PathParams params;
  params.values.emplace_back("index", "0");
  for (auto& request : requests)
    boost::asio::co_spawn(io_, delete_rule(*state_, request, params),
                          [&](std::exception_ptr e, ApiResponse r) {
                            // Rethrowing here carries a coroutine's exception out of run_one and
                            // into the test instead of losing it.
                            if (e) std::rethrow_exception(e);
                            answers.push_back(std::move(r));
                          });
  // A stopped io_context returns from run_one at once, so it is restarted in case an earlier run
  // left it stopped.
  io_.restart();
  // Runs handlers singly and ends once both answers are in; the bound turns an endless chain of
  // handlers into a failed assertion.
  for (int i = 0; i < 100000 && answers.size() < 2; ++i) io_.run_one();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 204);
  EXPECT_EQ(answers[1].status, 204);
  EXPECT_EQ(stored().rules, (RuleLines{kFourRules[2], kFourRules[3]}));
}

}  // namespace
}  // namespace vesk::api
