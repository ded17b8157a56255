// The connections snapshot: the metadata object beside the tree of
// metadata_to_json, the record and document layout, bytes that are not
// UTF-8, and the "interval" rules of GET /connections.
#include "api/connections.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.hpp"
#include "common/log/broadcast.hpp"
#include "common/metadata_json.hpp"
#include "support/api_requests.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

using common::InboundType;
using common::Metadata;

// Sets the optional fields that a default record leaves out (dscp, inboundUser) or null (uid and
// the addresses), and puts a quote, a backslash and a newline into process and processPath, so
// that the string escapes are compared as well.
Metadata full_metadata() {
  Metadata m;
  m.network = common::Network::Udp;
  m.type = InboundType::Socks5;
  m.sourceIP = *common::parse_ip_addr("192.0.2.7");
  m.destinationIP = *common::parse_ip_addr("2001:db8::1");
  m.sourcePort = 50123;
  m.destinationPort = 443;
  m.host = "example.test";
  m.dnsMode = common::DnsMode::FakeIp;
  m.process = "cur\"l";
  m.processPath = "C:\\bin\\curl.exe\n";
  m.uid = 1000;
  m.dscp = 46;
  m.sourceGeoIP = {common::ShortText("LAN")};
  // The second entry is one valid three-byte UTF-8 sequence, which must come out as nlohmann's
  // dump writes it and not be taken for broken input.
  m.destinationGeoIP = {common::ShortText("CN"), common::ShortText("\xE6\x97\xA5")};
  m.sniffHost = "sni.test";
  m.inboundName = "mixed-in";
  m.inboundPort = 7890;
  m.inboundUser = common::ShortText("alice");
  m.specialProxy = "relay";
  return m;
}

std::string metadata_text(const Metadata& m) {
  std::string out;
  append_metadata_json(out, m);
  return out;
}

TEST(ConnectionsJson, MetadataMatchesTheTreeForEveryInboundKindAndBothShapes) {
  std::vector<Metadata> cases;
  // The cast from int relies on the enumerators running from 0 without gaps and on Inner being the
  // last. A kind added after Inner is not covered until this bound moves.
  for (int t = 0; t <= static_cast<int>(InboundType::Inner); ++t) {
    Metadata bare;
    bare.type = static_cast<InboundType>(t);
    cases.push_back(bare);
    Metadata full = full_metadata();
    full.type = static_cast<InboundType>(t);
    cases.push_back(full);
  }
  // Covers optionals that are present but hold a zero or empty value: a writer that tested the
  // value and not its presence would drop these keys and differ from the tree.
  Metadata mapping = full_metadata();
  mapping.dnsMode = common::DnsMode::Mapping;
  mapping.dscp = 0;  // present though zero
  mapping.inboundUser = common::ShortText("");
  cases.push_back(mapping);
  // The comparison is on text, not on parsed values, so the order of the keys, the spacing and the
  // escapes have to agree with the tree too.
  for (const Metadata& m : cases)
    EXPECT_EQ(metadata_text(m), common::metadata_to_json(m).dump()) << static_cast<int>(m.type);
}

// Absent values take two forms: uid and the two addresses are written as null, while dscp and
// inboundUser have no key at all.
TEST(ConnectionsJson, AbsentOptionalsAndMixedCaseKinds) {
  Metadata m;
  m.type = InboundType::HTTPS;
  EXPECT_EQ(metadata_text(m),
            R"({"network":"tcp","type":"Https","sourceIP":null,"destinationIP":null,"sourcePort":0,)"
            R"("destinationPort":0,"host":"","dnsMode":"normal","process":"","processPath":"","uid":null,)"
            R"("sourceGeoIP":[],"destinationGeoIP":[],"sniffHost":"","inboundName":"","inboundPort":0,)"
            R"("specialProxy":""})");
  // The written name can differ in case from the enumerator, as with HTTP, written "Http", so it
  // can't be taken from the enumerator's spelling.
  const std::vector<std::pair<InboundType, std::string>> kinds{
      {InboundType::HTTP, "Http"}, {InboundType::Tun, "Tun"}, {InboundType::TProxy, "TProxy"},
      {InboundType::Hysteria2, "Hysteria2"}, {InboundType::Inner, "Inner"}};
  for (const auto& [kind, name] : kinds) {
    m.type = kind;
    // The closing quote and the comma are part of the search, so that "Http" is not found inside
    // "Https".
    EXPECT_NE(metadata_text(m).find("\"type\":\"" + name + "\","), std::string::npos) << name;
  }
}

TEST(ConnectionsJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  Metadata m;
  // The literal is split because a hex escape takes in every hex digit that follows it, and "b" is
  // one: unsplit, it would read as \xFFb.
  m.host = "a\xFF" "b";
  m.process = "\xC3";  // cut short
  m.processPath = "/x/\xED\xA0\x80";  // a surrogate
  // The parse is a check in itself: nlohmann's parser throws on bytes that are not UTF-8, so an
  // unreplaced byte would fail here.
  const auto parsed = nlohmann::json::parse(metadata_text(m));
  EXPECT_EQ(parsed["host"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(parsed["process"], "\xEF\xBF\xBD");
  // A0 can't follow ED in UTF-8, so each of the surrogate's bytes is replaced on its own and three
  // replacement characters come out. The lone lead byte in process gives one.
  EXPECT_EQ(parsed["processPath"], "/x/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ConnectionsJson, RecordLayout) {
  tunnel::ConnectionRecord record;
  // Each byte has a different value, so a swapped or skipped byte shows in the text. The 16 bytes
  // are written in lower case in groups of 4, 2, 2, 2 and 6.
  record.id = tunnel::ConnectionId{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                    0xDD, 0xEE, 0xFF}};
  record.metadata = std::make_shared<const Metadata>(full_metadata());
  record.counters = std::make_shared<tunnel::ConnectionCounters>();
  record.counters->upload = 12;
  // The largest 64-bit unsigned value: it must be written in full, which a detour through a signed
  // integer or a double would break.
  record.counters->download = 18'446'744'073'709'551'615ull;
  record.start = "2026-12-17T16:00:00Z";
  record.chains = {common::ShortText("node"), common::ShortText("group")};
  record.rule = "DomainSuffix";
  record.rulePayload = "test";
  std::string out;
  append_connection_json(out, record);
  // The nested object is built with metadata_text, so this test pins only the record around it;
  // the metadata itself is compared with the tree in the tests above.
  EXPECT_EQ(out, R"({"id":"00112233-4455-6677-8899-aabbccddeeff","metadata":)" + metadata_text(full_metadata()) +
                     R"(,"upload":12,"download":18446744073709551615,"start":"2026-12-17T16:00:00Z",)"
                     R"("chains":["node","group"],"rule":"DomainSuffix","rulePayload":"test"})");
}

TEST(ConnectionsJson, DocumentOverTheTable) {
  auto statistics = std::make_shared<tunnel::Statistics>();
  std::string empty;
  // The totals and the memory figure are arguments and are written as given: 1, 2 and 3 come out
  // in that order beside an empty array.
  write_connections_response(empty, *statistics, 1, 2, 3);
  EXPECT_EQ(empty, R"({"uploadTotal":1,"downloadTotal":2,"memory":3,"connections":[]})");

  // Holding the guards here keeps them alive until the document is written, and lets the test pick
  // out guards[3] by its id.
  std::vector<tunnel::ConnectionGuard> guards;
  for (int i = 0; i < 40; ++i) {
    Metadata m;
    m.type = InboundType::Tun;
    m.host = "h" + std::to_string(i) + ".test";
    guards.push_back(tunnel::Statistics::insert_connection(statistics, m, "Match", "", "DIRECT"));
  }
  guards[3].add_upload(5);
  std::string out;
  write_connections_response(out, *statistics, 10, 20, 30);
  // ordered_json keeps the keys in document order. Plain json would sort them, with "connections"
  // first, and the check of the order below would say nothing about the text.
  const auto doc = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uploadTotal", "downloadTotal", "memory", "connections"}));
  ASSERT_EQ(doc["connections"].size(), 40u);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The place of a record in the array is not assumed: the one with 5 uploaded bytes is looked up
  // by its id, and the count shows that this id appears exactly once.
  std::size_t found = 0;
  for (const auto& c : doc["connections"]) {
    EXPECT_TRUE(std::regex_match(c["id"].get<std::string>(), uuid)) << c["id"];
    EXPECT_EQ(c["metadata"]["type"], "Tun");
    EXPECT_EQ(c["chains"], nlohmann::ordered_json::array({"DIRECT"}));
    if (c["id"] == tunnel::fmt_connection_id(guards[3].id())) {
      EXPECT_EQ(c["upload"], 5);
      ++found;
    }
  }
  EXPECT_EQ(found, 1u);
}

// Requests pass through the built router, so the tests using get also cover the route's
// registration and not just its handler.
class GetConnections : public test::AsyncTest {
 protected:
  GetConnections() : state_(std::make_shared<ApiState>(common::log::make_log_broadcast())) {
    state_->tunnel = tunnel::Tunnel::create();
    router_ = build_router(state_);
  }

  ApiResponse get(std::string query, bool upgrade = false) {
    ApiRequest request = test::loopback_api_request("GET", "/connections", std::move(query));
    if (upgrade) request = test::as_websocket_upgrade(std::move(request));
    return run(router_->dispatch(std::move(request)));
  }

  std::shared_ptr<ApiState> state_;
  std::shared_ptr<const Router> router_;
};

TEST_F(GetConnections, IntervalIsCheckedFirstAndClamped) {
  struct Case {
    std::string query;
    std::int64_t ms;  // -1: refused with "Body invalid"
  };
  // A missing interval gives 1000. Accepted numbers are clamped: 50 becomes 100, and 315360000001
  // becomes 315360000000. The largest 64-bit value is still a number and is clamped, while one
  // more overflows and is refused. "%2B250" decodes to "+250" and passes, but a bare plus decodes
  // to a space, so "+250" is refused.
  const std::vector<Case> cases{
      {"", 1000},        {"interval=1000", 1000},          {"interval=50", 100},
      {"interval=100", 100}, {"interval=%2B250", 250}, {"interval=+250", -1},      {"interval=315360000001", 315'360'000'000},
      {"interval=18446744073709551615", 315'360'000'000},  {"interval=0", -1},
      {"interval=abc", -1},  {"interval=", -1},            {"interval=-5", -1},
      {"interval=1.5", -1},  {"interval=18446744073709551616", -1}, {"other=1", 1000},
  };
  for (const Case& c : cases) {
    ApiRequest request;
    request.query = c.query;
    const auto got = parse_connections_interval(request);
    if (c.ms < 0) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().status, 400) << c.query;
      EXPECT_EQ(got.error().body, R"({"message":"Body invalid"})") << c.query;
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(got->count(), c.ms) << c.query;
    }
  }
  // Either value alone would be accepted. The repeated key already fails while the query is read,
  // hence the different message.
  const auto twice = get("interval=1&interval=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;

  // A bad interval is refused before the upgrade is considered, so a WebSocket request gets the
  // same plain 400 and no handler for the socket.
  for (bool upgrade : {false, true}) {
    const auto refused = get("interval=0", upgrade);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"message":"Body invalid"})");
    EXPECT_FALSE(refused.websocket);
  }
}

TEST_F(GetConnections, AnswersOneSnapshot) {
  // These bytes go to the tunnel's totals and belong to no connection; the connection inserted
  // next must leave uploadTotal at 7.
  state_->tunnel->statistics()->add_upload(7);
  auto guard = tunnel::Statistics::insert_connection(state_->tunnel->statistics(), Metadata{}, "Final", "", "DIRECT");
  const auto res = get("interval=50");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_FALSE(res.websocket);
  const auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["uploadTotal"], 7);
  EXPECT_EQ(doc["downloadTotal"], 0);
  EXPECT_GT(doc["memory"].get<std::uint64_t>(), 0u);  // this process's resident memory
  ASSERT_EQ(doc["connections"].size(), 1u);
  EXPECT_EQ(doc["connections"][0]["rule"], "Final");
  // A WebSocket request is answered by the push feed instead.
  EXPECT_TRUE(get("interval=50", /*upgrade=*/true).websocket);
}

}  // namespace
}  // namespace vesk::api
