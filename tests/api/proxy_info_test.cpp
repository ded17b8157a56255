/*
 * Turns hand-filled outbounds into the JSON that describes proxies and groups and compares it with
 * the expected text. A test sets the public fields of a fake outbound first and then has its info
 * built and written, because the values are read at that moment. Most comparisons are on the exact
 * text, since key order and left-out keys are part of the result. The remaining tests cover the
 * debug event, the time format of delay samples, the response for a whole registry and the
 * handling of bytes that are not UTF-8.
 */
#include "api/proxy_info.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/json_text.hpp"
#include "common/outbound/plain_proxy.hpp"
#include "support/log_capture.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using common::AdapterType;

// FakeOutbound: every read is a field the test sets; a group view only with
// `members` set.
class FakeOutbound final : public common::OutboundProxy, public common::GroupView, public common::SelectableGroup {
 public:
  FakeOutbound(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return type_; }
  std::string addr() const override { return {}; }
  bool support_udp(const common::DialContext&) const override { return udp; }
  asio::awaitable<std::expected<common::BoxedTunnelStream, common::ProxyError>> dial_tcp(
      const common::Metadata&, common::DialContext&) override {
    // Fails at once and without any I/O, so code that dialled by mistake would get an error and
    // not reach the network.
    co_return std::unexpected(common::ProxyError::proxy("fake"));
  }
  asio::awaitable<std::expected<common::ProxyPacketConnPtr, common::ProxyError>> dial_udp(
      const common::Metadata&, common::DialContext&) override {
    co_return std::unexpected(common::ProxyError::proxy("fake"));
  }
  asio::awaitable<std::expected<common::BoxedStream, common::ProxyError>> connect_over(
      common::BoxedStream s, const common::Metadata&, common::DialContext&) override {
    co_return std::move(s);
  }
  common::OutboundProxyPtr unwrap(const common::Metadata&, bool) override { return nullptr; }
  void reset() override {}
  common::HealthState& health() override { return health_; }

  bool alive() const override { return is_alive; }
  // The URL is ignored here and in the delay lookup below, so a group with its own test URL
  // reports the same state as one without.
  bool alive_for_url(std::string_view) const override { return is_alive; }
  // Only the newest sample counts. With 120 followed by 0 the result is 0, the same as for an
  // outbound that was never probed.
  std::uint16_t last_delay() const override { return history.empty() ? 0 : history.back().delay; }
  std::uint16_t last_delay_for_url(std::string_view) const override { return last_delay(); }
  std::vector<common::delay_sample> delay_history() const override { return history; }
  // What decides is whether the list is set, not whether it has entries: an empty list still makes
  // a group.
  common::GroupView* as_group() override { return member_list ? this : nullptr; }

  // Gives no member objects even for a group, so the names in the JSON have to come from the name
  // list below.
  std::optional<std::vector<common::OutboundProxyPtr>> members() const override { return std::nullopt; }
  std::optional<std::vector<std::string>> member_names() const override { return member_list; }
  std::optional<std::string> now() const override { return current; }
  // The pinned member is reached through this view, so a test that wants one reported must set
  // both the flag and the name.
  common::SelectableGroup* as_selectable() override { return selectable ? this : nullptr; }
  std::optional<std::string> test_url() const override { return url; }
  std::optional<std::string> expected_status() const override { return status; }

  asio::awaitable<std::expected<void, common::ProxyError>> select(std::string) override { co_return std::expected<void, common::ProxyError>{}; }
  // Stores the name without checking it against the member list.
  void set_fixed(std::optional<std::string> name) override { pinned = std::move(name); }
  std::optional<std::string> fixed() const override { return pinned; }
  // The same for every kind of fake, so whether "fixed" appears in the tests does not hinge on it.
  bool is_auto_select() const override { return true; }

  bool udp = false;
  // Alive by default, as an outbound that has never been probed is expected to be reported; a test
  // for a failed one has to clear it.
  bool is_alive = true;
  std::vector<common::delay_sample> history;
  std::optional<std::vector<std::string>> member_list;
  std::optional<std::string> current;
  bool selectable = false;
  std::optional<std::string> pinned;
  std::optional<std::string> url;
  std::optional<std::string> status;

 private:
  std::string name_;
  AdapterType type_;
  common::HealthState health_;
};

// A whole second in UTC, so the expected texts do not depend on the machine's time zone and show a
// fraction only where a test adds one.
const system_clock::time_point kT0 = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

std::string info_json(const std::shared_ptr<FakeOutbound>& p) {
  std::string out;
  write_proxy_info(out, build_proxy_info(p));
  return out;
}

TEST(ProxyInfo, PerOutboundKind) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeOutbound> proxy;
    std::string json;
  };
  auto never_probed = std::make_shared<FakeOutbound>("ss1", AdapterType::Shadowsocks);
  never_probed->udp = true;

  auto failed_last = std::make_shared<FakeOutbound>("DIRECT", AdapterType::Direct);
  // The second sample is 1.5 seconds later, which makes its time 07:08:10.5. As the last delay is
  // 0, the top-level "delay" key is left out, while the history still lists both samples.
  failed_last->history = {{kT0, 120}, {kT0 + 1500ms, 0}};
  failed_last->is_alive = false;

  auto probed = std::make_shared<FakeOutbound>("http", AdapterType::Http);
  probed->history = {{kT0, 87}};

  auto select = std::make_shared<FakeOutbound>("sel", AdapterType::Selector);
  select->member_list = std::vector<std::string>{"a", "b"};
  select->current = "b";
  select->selectable = true;  // select groups never report a pinned member

  // Has every optional field set, so its JSON shows where each optional key goes: "all", "now",
  // "fixed", "testUrl", "expectedStatus" and last "delay".
  auto url_test = std::make_shared<FakeOutbound>("auto", AdapterType::URLTest);
  url_test->member_list = std::vector<std::string>{"a", "b"};
  url_test->current = "a";
  url_test->selectable = true;
  url_test->pinned = "a";
  url_test->url = "http://127.0.0.1/generate_204";
  url_test->status = "200/204";
  url_test->history = {{kT0, 33}};

  auto load_balance = std::make_shared<FakeOutbound>("lb", AdapterType::LoadBalance);
  load_balance->member_list = std::vector<std::string>{"a"};
  load_balance->url = "http://t";
  // Set but empty, which is not the same as unset: the key is written with an empty string. The
  // relay below leaves it unset and its JSON has no such key.
  load_balance->status = "";

  auto relay = std::make_shared<FakeOutbound>("chain", AdapterType::Relay);
  relay->member_list = std::vector<std::string>{"a", "b"};

  // The byte FF can never occur in UTF-8 and comes out as the replacement character, bytes EF BF
  // BD. The quote and the line feed are valid and are only escaped.
  auto odd_name = std::make_shared<FakeOutbound>("n\xFF\"\n", AdapterType::Socks5);

  const Case cases[] = {
      {"never probed", never_probed, R"({"name":"ss1","type":"Shadowsocks","alive":true,"history":[],"udp":true})"},
      {"failed probe last", failed_last,
       R"({"name":"DIRECT","type":"Direct","alive":false,"history":[{"time":"2024-05-06T07:08:09Z","delay":120},{"time":"2024-05-06T07:08:10.5Z","delay":0}],"udp":false})"},
      {"probed", probed,
       R"({"name":"http","type":"Http","alive":true,"history":[{"time":"2024-05-06T07:08:09Z","delay":87}],"udp":false,"delay":87})"},
      {"select group", select,
       R"({"name":"sel","type":"Selector","alive":true,"history":[],"udp":false,"all":["a","b"],"now":"b"})"},
      {"pinned url-test group", url_test,
       R"({"name":"auto","type":"URLTest","alive":true,"history":[{"time":"2024-05-06T07:08:09Z","delay":33}],"udp":false,"all":["a","b"],"now":"a","fixed":"a","testUrl":"http://127.0.0.1/generate_204","expectedStatus":"200/204","delay":33})"},
      {"load-balance group", load_balance,
       R"({"name":"lb","type":"LoadBalance","alive":true,"history":[],"udp":false,"all":["a"],"testUrl":"http://t","expectedStatus":""})"},
      {"relay group", relay,
       R"({"name":"chain","type":"Relay","alive":true,"history":[],"udp":false,"all":["a","b"]})"},
      {"name that is not UTF-8", odd_name,
       "{\"name\":\"n\xEF\xBF\xBD\\\"\\n\",\"type\":\"Socks5\",\"alive\":true,\"history\":[],\"udp\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = info_json(c.proxy);
    EXPECT_EQ(got, c.json);
    // A check on the table as much as on the writer: a mistake copied into both texts would pass
    // the comparison but not the parser.
    EXPECT_TRUE(nlohmann::ordered_json::accept(got));
  }
}

TEST(ProxyInfo, DebugEventNamesWhatItHas) {
  auto group = std::make_shared<FakeOutbound>("sel", AdapterType::Selector);
  group->member_list = std::vector<std::string>{"a", "b"};
  group->current = "b";
  auto plain = std::make_shared<FakeOutbound>("ss1", AdapterType::Shadowsocks);
  // Opened after the outbounds are set up and before they are built, so it records one event for
  // each build.
  test::LogCapture logs("vesk_api::routes=debug");
  (void)build_proxy_info(group);
  (void)build_proxy_info(plain);
  // Fields without a value are left out and not printed empty: the plain outbound has neither a
  // member count nor a current member.
  EXPECT_EQ(logs.events(), (std::vector<std::string>{
                               "DEBUG vesk_api::routes: building ProxyInfo name=sel proxy_type=Selector member_count=2 current=b",
                               "DEBUG vesk_api::routes: building ProxyInfo name=ss1 proxy_type=Shadowsocks",
                           }));
}

TEST(ProxyInfo, DelayHistoryTimes) {
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // The fraction loses its trailing zeros and disappears for a whole second: 100 ms gives .1 and
  // 120 ms gives .12, while leading zeros stay, so 1 us gives .000001. The nanosecond case needs a
  // system clock that ticks in nanoseconds, since a coarser one could not hold the value and the
  // table would not compile.
  const Case cases[] = {
      {kT0, "2024-05-06T07:08:09Z"},
      {kT0 + 100ms, "2024-05-06T07:08:09.1Z"},
      {kT0 + 120ms, "2024-05-06T07:08:09.12Z"},
      {kT0 + 1us, "2024-05-06T07:08:09.000001Z"},
      {kT0 + 123456789ns, "2024-05-06T07:08:09.123456789Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 999ms, "2000-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_delay_time(time_point_cast<system_clock::duration>(c.time)), c.text);
  }
}

TEST(ProxiesResponse, GroupsOnlyLeavesPlainOutboundsOut) {
  auto plain = std::make_shared<FakeOutbound>("DIRECT", AdapterType::Direct);
  auto group = std::make_shared<FakeOutbound>("sel", AdapterType::Selector);
  // The plain outbound is a member of the group, so its name still occurs in the groups-only
  // answer, but only inside "all" and not as an entry.
  group->member_list = std::vector<std::string>{"DIRECT"};
  common::OutboundRegistry registry{{"DIRECT", plain}, {"sel", group}};

  std::string all;
  write_proxies_response(all, registry, /*groups_only=*/false);
  const auto every = nlohmann::json::parse(all);
  // One top-level key, "proxies", which holds both entries by name.
  EXPECT_EQ(every.size(), 1u);
  EXPECT_EQ(every["proxies"].size(), 2u);
  EXPECT_EQ(every["proxies"]["DIRECT"]["type"], "Direct");

  std::string groups;
  write_proxies_response(groups, registry, /*groups_only=*/true);
  // Parsed on both sides, so key order does not matter here. The entry has to equal what the group
  // gives on its own.
  EXPECT_EQ(nlohmann::json::parse(groups), nlohmann::json::parse(R"({"proxies":{"sel":)" + info_json(group) + "}}"));

  std::string empty;
  write_proxies_response(empty, common::OutboundRegistry{}, false);
  EXPECT_EQ(empty, R"({"proxies":{}})");
}

// Documents assembled with the JSON library are dumped with the same
// replacement, so a name that is not UTF-8 cannot make the dump throw.
TEST(JsonText, DumpReplacesInvalidUtf8) {
  // C3 opens a two-byte sequence that never gets its second byte, so it is invalid just like FF,
  // and each of them becomes one replacement character. The second value is valid and must come
  // through as raw bytes, not as an escape.
  nlohmann::ordered_json doc{{"name", "a\xFF\xC3"}, {"ok", "\xE6\x97\xA5"}};
  EXPECT_EQ(json_dump_safe(doc), "{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":\"\xE6\x97\xA5\"}");
  std::string out;
  // ED A0 80 would encode U+D800, which UTF-8 forbids, and each of the three bytes is replaced
  // separately. Of the other two only the control byte is escaped; DEL passes unchanged.
  append_json_string(out, std::string("\x01\x7F\xED\xA0\x80", 5));  // a control byte, DEL, a surrogate
  EXPECT_EQ(out, "\"\\u0001\x7F\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vesk::api
