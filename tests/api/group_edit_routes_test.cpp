// The proxy-group routes over the real configuration build: the listing,
// every edit row with its refusals, the rule lines a deletion takes along,
// the selection, and two edits queued one behind the other.
#include "api/group_edit_routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_error.hpp"
#include "common/async/task.hpp"
#include "edit_state_fixture.hpp"
#include "support/log_capture.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;

// Both groups are lazy: their first probe is a period away, so no probe of
// the unreachable members decides "now" while a test runs.
constexpr const char* kGroupEditConfig =
    "proxies:\n"
    "  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n"
    "  - {name: p2, type: http, server: 127.0.0.1, port: 2}\n"
    "proxy-groups:\n"
    "  - {name: g, type: select, proxies: [p1, p2], url: 'http://t.test/', interval: 300, tolerance: 50,"
    " lazy: true}\n"
    "  - {name: lb, type: load-balance, proxies: [p1, p2], url: 'http://t.test/', interval: 600, lazy: true}\n"
    "rules:\n"
    "  - 'DOMAIN,keep.test,DIRECT'\n"
    "  - 'IP-CIDR,10.0.0.0/8,g,no-resolve'\n"
    "  - 'DOMAIN-KEYWORD,video, g'\n"
    "  - 'AND,((NETWORK,udp),(DST-PORT,443)),g'\n"
    "  - 'DOMAIN,gg.test,lb'\n"
    "  - 'MATCH,g'\n";

// Only the method, the content type and the body are set; the group's name travels separately, as
// a path capture.
ApiRequest group_json_request(std::string method, std::string body) {
  ApiRequest request;
  request.method = std::move(method);
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  return request;
}

// The value is the capture as it stands in the URL, so a caller must percent-encode special
// characters itself.
PathParams group_name_param(std::string name) {
  PathParams params;
  params.values.emplace_back("name", std::move(name));
  return params;
}

// Leaves url, interval and tolerance unset, which a change takes as "clear them".
CreateProxyGroupRequest group_request(std::string name, std::string type, std::vector<std::string> proxies) {
  CreateProxyGroupRequest r;
  r.name = std::move(name);
  r.type = std::move(type);
  r.proxies = std::move(proxies);
  return r;
}

// Drives the handlers as coroutines, without a server. create(), change() and remove() pass values
// that are already parsed, while listing() and select() go through the request form and so cover
// decoding and body checks too. After an edit the tests look in two places: stored() for the
// configuration and running_now() for the routing built from it.
class GroupEditRoutesTest : public test_edit::EditStateFixture {
 public:
  void SetUp() override { start(kGroupEditConfig); }

  std::string listing() {
    ApiRequest request;
    const ApiResponse answer = run(get_proxy_groups(*state_, request, PathParams{}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, kJsonContentType);
    return answer.body;
  }
  ApiResponse create(CreateProxyGroupRequest r) { return run(create_proxy_group(*state_, std::move(r), services_)); }
  ApiResponse change(std::string name, CreateProxyGroupRequest r) {
    return run(change_proxy_group(*state_, std::move(name), std::move(r), services_));
  }
  ApiResponse remove(std::string name) { return run(delete_proxy_group(*state_, std::move(name), services_)); }
  ApiResponse select(std::string group, std::string body) {
    ApiRequest request = group_json_request("PUT", std::move(body));
    return run(select_proxy_group_member(*state_, request, group_name_param(std::move(group))));
  }
  // Reads the routing in use, not the stored entry. The result is nullopt when the name is unknown
  // or belongs to something that is not a group.
  std::optional<std::string> running_now(std::string_view name) {
    const auto proxy = tunnel::registry_find(*state_->tunnel->current_routing(), name);
    if (!proxy || !proxy->as_group()) return std::nullopt;
    return proxy->as_group()->now();
  }
};

void expect_plain(const ApiResponse& answer, std::uint16_t status, std::string_view text) {
  EXPECT_EQ(answer.status, status);
  EXPECT_EQ(answer.content_type, kPlainTextContentType);
  // An empty text means "do not compare the body". It serves the refusals worded by the rebuild,
  // where only the status and the content type are fixed here.
  if (!text.empty()) {
    EXPECT_EQ(answer.body, text);
  }
}

TEST_F(GroupEditRoutesTest, ListingTakesRunningMembersAndFallsBackToTheEntry) {
  // `tolerance` is null for lb because its entry sets none; the key is still written.
  EXPECT_EQ(listing(),
            R"([{"name":"g","type":"select","proxies":["p1","p2"],"now":"p1","url":"http://t.test/",)"
            R"("interval":300,"tolerance":50},)"
            R"({"name":"lb","type":"load-balance","proxies":["p1","p2"],"now":"p1","url":"http://t.test/",)"
            R"("interval":600,"tolerance":null}])");
  // An entry with no running counterpart: its own list, "now" null.
  {
    // Puts the entries straight into the stored configuration without a rebuild, so the running
    // tunnel knows nothing of them. The block ends the lock before listing() reads the same
    // configuration.
    std::unique_lock lock(state_->raw_config->mutex);
    config::RawProxyGroup idle;
    idle.name = "idle";
    idle.type = "fallback";
    state_->raw_config->raw.proxy_groups->push_back(idle);
    // push_back copied the first entry, so the variable can be changed and used again.
    idle.name = "idle2";
    idle.proxies = std::vector<std::string>{"x"};
    state_->raw_config->raw.proxy_groups->push_back(idle);
  }
  const std::string body = listing();
  // An entry without a member list is written as an empty array, not as null.
  EXPECT_NE(body.find(R"({"name":"idle","type":"fallback","proxies":[],"now":null,"url":null,)"
                      R"("interval":null,"tolerance":null})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"({"name":"idle2","type":"fallback","proxies":["x"],"now":null)"), std::string::npos);
}

TEST_F(GroupEditRoutesTest, CreateRows) {
  // A copy taken before the refused edits; comparing it afterwards shows that a refusal leaves
  // nothing behind.
  const config::RawConfig before = stored();
  expect_plain(create(group_request("g", "select", {"p2"})), 409, "group name already exists");
  // The routes check no type of their own: the rebuild refuses it.
  const ApiResponse bogus = create(group_request("n", "bogus", {"p1"}));
  expect_plain(bogus, 400, "");
  EXPECT_FALSE(bogus.body.empty());
  // A member that exists nowhere is also left to the rebuild to refuse.
  expect_plain(create(group_request("n", "select", {"nope"})), 400, "");
  EXPECT_EQ(stored(), before);

  CreateProxyGroupRequest with_url = group_request("n", "select", {"p2", "p1"});
  with_url.url = "http://u.test/";
  with_url.tolerance = 7;
  const ApiResponse created = create(with_url);
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.content_type, kJsonContentType);
  EXPECT_EQ(created.body, R"({"message":"group created","name":"n"})");
  const std::string body = listing();
  // The new group goes to the end of the list. Its members keep the order of the request, so a
  // select group starts on p2, the first one.
  EXPECT_TRUE(body.ends_with(R"({"name":"n","type":"select","proxies":["p2","p1"],"now":"p2","url":"http://u.test/",)"
                             R"("interval":null,"tolerance":7}])"))
      << body;
  const config::RawProxyGroup added = stored().proxy_groups->back();
  // Settings that the request cannot carry must stay unset and not be filled with defaults.
  EXPECT_FALSE(added.lazy || added.strategy || added.use || added.filter || added.include_all);
  // Shows that the edit reached the running routing as well as the stored entry.
  EXPECT_EQ(running_now("n"), "p2");
}

TEST_F(GroupEditRoutesTest, ChangeRows) {
  const config::RawConfig before = stored();
  expect_plain(change("missing", group_request("missing", "select", {"p1"})), 404, "group not found");
  expect_plain(change("g", group_request("g", "select", {"nope"})), 400, "");
  EXPECT_EQ(stored(), before);

  // The path names the group; the body's name is not used; absent optional
  // fields are cleared, fields the body does not carry stay.
  EXPECT_EQ(change("g", group_request("renamed", "select", {"p2"})).status, 204);
  // The group is still the first entry, so a change edits it in place. The request left out url,
  // interval and tolerance, which are now gone, while `lazy` from the configuration is still
  // there.
  const config::RawProxyGroup g = stored().proxy_groups->front();
  EXPECT_EQ(g.name, "g");
  EXPECT_EQ(g.proxies, std::vector<std::string>{"p2"});
  EXPECT_FALSE(g.url || g.interval || g.tolerance);
  EXPECT_EQ(g.lazy, true);
  EXPECT_EQ(running_now("g"), "p2");
}

TEST_F(GroupEditRoutesTest, DeleteTakesTheGroupsRuleLinesAlong) {
  const config::RawConfig before = stored();
  expect_plain(remove("missing"), 404, "group not found");
  EXPECT_EQ(stored(), before);

  // A subscription that brought the group and one of its rules.
  {
    std::unique_lock lock(state_->raw_config->mutex);
    config::RawSubscription sub;
    sub.name = "s";
    sub.url = "http://127.0.0.1:9/sub";
    sub.applied_groups = {"g"};
    // One line points at the group and one does not, so the test can tell a filtered list from an
    // emptied one.
    sub.applied_rules = {"MATCH,g", "DOMAIN,keep.test,DIRECT"};
    state_->raw_config->raw.subscriptions = std::vector<config::RawSubscription>{sub};
  }
  EXPECT_EQ(remove("g").status, 204);
  const config::RawConfig after = stored();
  // The subscription itself stays; only its records of the group and of the group's line are
  // dropped.
  ASSERT_EQ(after.proxy_groups->size(), 1u);
  EXPECT_EQ(after.proxy_groups->front().name, "lb");
  // The line with an option after the group goes too, as does the logic
  // rule whose target is the group.
  EXPECT_EQ(after.rules, (std::vector<std::string>{"DOMAIN,keep.test,DIRECT", "DOMAIN,gg.test,lb"}));
  EXPECT_TRUE(after.subscriptions->front().applied_groups.empty());
  EXPECT_EQ(after.subscriptions->front().applied_rules, std::vector<std::string>{"DOMAIN,keep.test,DIRECT"});
  EXPECT_FALSE(tunnel::registry_find(*state_->tunnel->current_routing(), "g"));

  // A group another group still lists: the rebuild decides, and refuses.
  CreateProxyGroupRequest outer = group_request("outer", "select", {"inner"});
  // `inner` has to come first, because a group naming an unknown member would be refused.
  ASSERT_EQ(create(group_request("inner", "select", {"p1"})).status, 200);
  ASSERT_EQ(create(outer).status, 200);
  const config::RawConfig held = stored();
  expect_plain(remove("inner"), 400, "");
  // The refused deletion must also leave the rules and the other group as they were.
  EXPECT_EQ(stored(), held);
}

TEST(RemoveGroupRules, TargetFieldAndLastField) {
  struct Row {
    const char* line;
    bool removed;
  };
  // Commas inside parentheses do not split a line, so the target of the OR row is the part after
  // the closing brackets. For lines with a trailing option the field before it counts. A field has
  // to equal the name as a whole: G.test and GG do not match, and a G in the middle of a SUB-RULE
  // is not its target.
  const Row rows[] = {
      {"MATCH,G", true},
      {"DOMAIN-KEYWORD,video, G", true},
      {"IP-CIDR,10.0.0.0/8,G,no-resolve", true},
      {"RULE-SET,ads,G,src", true},
      {"OR,((DOMAIN,a.test),(DOMAIN,b.test)),G", true},
      {"DOMAIN,G.test,DIRECT", false},
      {"DOMAIN,x.test,GG", false},
      {"DOMAIN,x.test,DIRECT,G", true},  // the last field, as before
      {"SUB-RULE,(NETWORK,tcp),G", true},  // last field: the block named G
      {"SUB-RULE,G,other", false},
      {"AND,((DOMAIN,x,G", true},  // unsplittable: the last field decides
  };
  config::CompactLines lines;
  for (const Row& row : rows) lines.push_back(row.line);
  // The blanks around the name show that it is trimmed, as the field is in "DOMAIN-KEYWORD,video,
  // G".
  remove_group_rules(lines, " G ");
  // The lines are all different, so looking one up by its text is enough to tell whether that row
  // was kept.
  for (const Row& row : rows)
    EXPECT_EQ(std::find(lines.begin(), lines.end(), row.line) == lines.end(), row.removed) << row.line;
}

class GroupEditEmptyTest : public GroupEditRoutesTest {
 public:
  // Replaces the parent's SetUp, so the large configuration is not loaded; this one has no
  // proxy-groups key at all.
  void SetUp() override { start("rules: ['MATCH,DIRECT']\n"); }
};

TEST_F(GroupEditEmptyTest, NoGroupsAtAll) {
  EXPECT_EQ(listing(), "[]");
  // The two edits word this differently: a deletion reports that there are no groups, a change
  // that the group was not found.
  expect_plain(remove("g"), 404, "no groups");
  expect_plain(change("g", group_request("g", "select", {"DIRECT"})), 404, "group not found");
  EXPECT_EQ(create(group_request("g", "select", {"DIRECT"})).status, 200);
  // The first creation also has to create the list, which was absent until now.
  ASSERT_TRUE(stored().proxy_groups);
  EXPECT_EQ(stored().proxy_groups->size(), 1u);
}

TEST_F(GroupEditRoutesTest, SelectRows) {
  struct Row {
    const char* group;
    const char* body;
    std::uint16_t status;
  };
  // The accepted row comes last. The group starts on p1, so finding it on p2 afterwards proves
  // that this row made the switch.
  const Row rows[] = {
      {"missing", R"({"name":"p1"})", 404},
      {"p1", R"({"name":"p1"})", 400},        // a proxy has no selection
      {"lb", R"({"name":"p1"})", 400},        // load-balance has none either
      {"g", R"({"name":"nope"})", 400},       // not a member
      {"g", R"({"name":"p2"})", 204},
  };
  test::LogCapture logs("info");
  for (const Row& row : rows) {
    const ApiResponse answer = select(row.group, row.body);
    EXPECT_EQ(answer.status, row.status) << row.group << " " << row.body;
    // Holds for the refusals too: these answers carry a status and no text.
    EXPECT_TRUE(answer.body.empty());
  }
  EXPECT_EQ(running_now("g"), "p2");
  EXPECT_TRUE(logs.contains("Proxy group 'g' switched to 'p2'"));
  // A body without `name` is refused while it is being read, before any group is asked.
  EXPECT_EQ(select("g", "{}").status, 422);
}

TEST_F(GroupEditRoutesTest, NamesFromClientsAreEscapedInTheLog) {
  // The name holds an escape byte and a line break, which could move a terminal's cursor or fake a
  // second log line if written as they are.
  ASSERT_EQ(create(group_request("a\x1b[2Jb\nc", "select", {"p1"})).status, 200);
  test::LogCapture logs("info");
  // The same name in its URL form: %1B is the escape byte, %5B the bracket and %0A the line break.
  // The route has to decode it to find the group.
  EXPECT_EQ(select("a%1B%5B2Jb%0Ac", R"({"name":"p1"})").status, 204);
  EXPECT_TRUE(logs.contains("Proxy group 'a\\x1b[2Jb\\nc' switched to 'p1'")) << ::testing::PrintToString(logs.lines());
}

TEST_F(GroupEditRoutesTest, TwoEditsRunInArrivalOrder) {
  // Makes the first edit stop inside its rebuild, so the second one arrives while the first is
  // surely unfinished.
  hold_next_rebuild_ = true;
  auto first = common::spawn(io_.get_executor(), create_proxy_group(*state_, group_request("a", "select", {"p1"}),
                                                                    services_));
  // Waits until the rebuild is really being held; spawning the second edit earlier would leave the
  // order open.
  run_until([&] { return rebuild_held_.load(); });
  // The change names a group only the first edit creates.
  auto second = common::spawn(io_.get_executor(),
                              change_proxy_group(*state_, "a", group_request("a", "select", {"p2", "p1"}), services_));
  // Twenty rounds give the second edit ample chance to run ahead. If it did not wait its turn, it
  // would look for "a" too early and answer 404.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.poll();
  }
  EXPECT_FALSE(second.is_finished());
  // From here on the first edit can finish, and the second then works on the configuration it
  // left.
  release_rebuild();
  auto created = run(first.join());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  auto changed = run(second.join());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 204);
  // The entry made by the first edit now has the members of the second, so neither edit was lost.
  EXPECT_EQ(stored().proxy_groups->back().proxies, (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(running_now("a"), "p2");
}

}  // namespace
}  // namespace vesk::api
