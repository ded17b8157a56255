// GET /dns/query over resolvers whose upstreams are UDP responders on
// 127.0.0.1 (each answering a TXT naming itself), closed ports, hosts
// entries and local-answer upstreams.
#include "api/dns_query_routes.hpp"

#include <memory>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "dns/exchange.hpp"
#include "dns/resolver.hpp"
#include "dns/udp_responder.hpp"
#include "support/async_test.hpp"

namespace vesk::api {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(ParseQueryType, Table) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::uint16_t> type;
  };
  // Names match in any case, and "*" means the same as "ANY". The numeric form "TYPE65" is refused
  // even though 65 is known as "HTTPS", and blanks are not trimmed, so "A " fails.
  const Case cases[] = {
      {"A", 1},          {"aaaa", 28},    {"Https", 65},    {"*", 255},     {"ANY", 255},   {"ANAME", 65305},
      {"AXFR", 252},     {"CAA", 257},    {"nsec3param", 51}, {"TSIG", 250}, {"NULL", 10},  {"OPENPGPKEY", 61},
      {"TYPE65", std::nullopt}, {"SPF", std::nullopt}, {"", std::nullopt}, {"A ", std::nullopt},
      {"**", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_query_type(c.text);
    // An ASSERT, because the comparison below dereferences c.type and must not run when only one
    // side holds a value.
    ASSERT_EQ(got.has_value(), c.type.has_value());
    if (got) {
      EXPECT_EQ(static_cast<std::uint16_t>(*got), *c.type);
    }
  }
}

// The owner has to be a valid DNS name, since the parse result is dereferenced unchecked.
dns::Record dns_query_record(std::string_view owner, dns::RecordType type, std::uint32_t ttl, Bytes rdata) {
  return {*dns::Name::parse(owner), type, dns::RecordClass::IN, ttl, std::move(rdata)};
}

// dns_query_txt_reply: a TXT answer holding `text`, with AD set and, from
// "main", an authority and an additional record.
dns::fake::UdpResponder::Reply dns_query_txt_reply(std::string text) {
  // The text is captured by value: the responder keeps calling this function long after the
  // factory has returned.
  return [text](const dns::Message& q) {
    dns::Message m;
    // Copying the query's header carries over its ID, by which a client matches the reply, and the
    // RD flag. Setting qr then turns the message into a response.
    m.header = q.header;
    m.header.qr = true;
    m.header.ra = true;
    m.header.ad = true;
    m.questions = q.questions;
    // TXT data is a length byte followed by the characters, so "main" becomes 4, 'm', 'a', 'i',
    // 'n'. One such string holds at most 255 bytes.
    Bytes rdata{static_cast<std::uint8_t>(text.size())};
    rdata.insert(rdata.end(), text.begin(), text.end());
    m.answers.push_back({q.questions[0].name, dns::RecordType::TXT, dns::RecordClass::IN, 300, rdata});
    if (text == "main") {
      const dns::Name ns = *dns::Name::parse("ns.example");
      // The data of an NS record is itself a name in wire form, so the bytes of ns are copied as
      // they are.
      m.authorities.push_back(
          dns_query_record("example", dns::RecordType::NS, 100, Bytes(ns.wire().begin(), ns.wire().end())));
      m.additionals.push_back(dns_query_record("ns.example", dns::RecordType::A, 100, {192, 0, 2, 1}));
    }
    return std::vector<Bytes>{*dns::encode_message(m)};
  };
}

class DnsQueryRoutes : public test::AsyncTest {
 protected:
  ApiState state_{common::log::make_log_broadcast()};
  dns::fake::UdpResponder policy_{io_, dns_query_txt_reply("policy")};
  dns::fake::UdpResponder main_{io_, dns_query_txt_reply("main")};
  dns::fake::UdpResponder fallback_{io_, dns_query_txt_reply("fallback")};
  std::uint16_t down_ = 0;

  void SetUp() override {
    // Binding to port 0 lets the system choose a free port. Once the socket is closed nothing
    // listens there, which makes down_ an upstream that does not answer.
    boost::asio::ip::udp::socket closed(io_, {boost::asio::ip::address_v4::loopback(), 0});
    down_ = closed.local_endpoint().port();
    closed.close();
    state_.tunnel = tunnel::Tunnel::create();
    enable_dns(true);
    // The slot starts without a resolver; install stores one before a test sends its queries.
    state_.resolver = std::make_shared<dns::DnsResolverSlot>(nullptr);
  }

  // No value builds a configuration without a dns section, which differs from a section whose
  // enable is false. Each call replaces the whole stored configuration.
  void enable_dns(std::optional<bool> enable) {
    config::RawConfig raw;
    if (enable) {
      raw.dns.emplace();
      raw.dns->enable = *enable;
    }
    state_.raw_config = std::make_shared<config::EditableRawConfig>(std::move(raw));
  }

  dns::UpstreamClientPtr udp(std::uint16_t port) {
    return std::make_shared<dns::UpstreamClient>(dns::UdpUpstream{{common::IpAddr::v4({127, 0, 0, 1}), port}}, 2s);
  }
  // An upstream that answers with a fixed response code by itself, with no responder behind it.
  static dns::UpstreamClientPtr local(dns::Rcode rcode) {
    return std::make_shared<dns::UpstreamClient>(dns::RcodeUpstream{rcode}, 2s);
  }

  // install: a resolver of these lists; the policy serves "+.policy.test",
  // the fallback filter lists "+.fb.test"; hosts know h.test (both
  // families) and six.test (IPv6 only).
  void install(dns::UpstreamList policy, dns::UpstreamList main, dns::UpstreamList fallback) {
    dns::ResolverParts parts;
    parts.main = std::move(main);
    parts.fallback = std::move(fallback);
    auto nameservers = std::make_shared<dns::NameserverPolicy>();
    dns::nameserver_policy_insert_pattern(*nameservers, "+.policy.test", std::move(policy));
    parts.policy = std::move(nameservers);
    auto filter = std::make_shared<dns::FallbackFilter>();
    // The filter only needs to know whether a name matches, so the trie holds an empty value for
    // the pattern.
    trie::domain_trie_insert_pattern(filter->domain, "+.fb.test", std::monostate{});
    parts.fallback_filter = std::move(filter);
    auto hosts = std::make_shared<dns::HostsTable>();
    dns::insert_host_pattern(*hosts, "h.test", {std::vector{common::IpAddr::v4({1, 2, 3, 4}), *common::parse_ip_addr("::1")}});
    dns::insert_host_pattern(*hosts, "six.test", {std::vector{*common::parse_ip_addr("::2")}});
    parts.hosts = std::move(hosts);
    parts.use_hosts = true;
    parts.ipv6 = true;
    // The slot stays in place and only its resolver is exchanged, so a table test can call install
    // for each row and start from a fresh resolver.
    state_.resolver->store(std::make_shared<dns::Resolver>(std::move(parts)));
  }
  void install_all_up() { install({udp(policy_.port())}, {udp(main_.port())}, {udp(fallback_.port())}); }

  // Calls the handler directly, without a router, so the method and path play no part here.
  ApiResponse query(std::string query_string) {
    ApiRequest request;
    request.query = std::move(query_string);
    return run(dns_query(state_, request, PathParams{}));
  }
  // The TXT text of the first answer record, "" when there is none.
  static std::string first_data(const ApiResponse& r) {
    const auto at = r.body.find("\"data\":\"\\\"");
    if (at == std::string::npos) return "";
    // Skips the 10 characters of the search text: "data" with its quotes (6), the colon, the
    // opening quote, and the backslash and quote that begin TXT text inside JSON. The address in
    // "Additional" comes earlier in the document but has no such inner quote, so it is passed
    // over.
    const auto start = at + 10;
    return r.body.substr(start, r.body.find("\\\"", start) - start);
  }
};

TEST_F(DnsQueryRoutes, WholeDocumentOfAnUpstreamResponse) {
  install_all_up();
  const ApiResponse r = query("name=q.test&type=txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // The keys are in byte order, which puts "AD" before "Additional". "Question" repeats the name
  // as asked, without a final dot, while the records' names end in one. AD and RA come from the
  // responder's header.
  EXPECT_EQ(r.body,
            R"({"AD":true,"Additional":[{"TTL":100,"data":"192.0.2.1","name":"ns.example.","type":1}],)"
            R"("Answer":[{"TTL":300,"data":"\"main\"","name":"q.test.","type":16}],)"
            R"("Authority":[{"TTL":100,"data":"ns.example.","name":"example.","type":2}],"CD":false,)"
            R"("Question":[{"Name":"q.test","Qclass":1,"Qtype":16}],"RA":true,"RD":true,"Status":0,"TC":false})");
}

TEST_F(DnsQueryRoutes, GroupsInTheResolversOrder) {
  struct Case {
    const char* name;
    dns::UpstreamList policy, main, fallback;
    std::string query;
    int status;
    std::string from;  // the answering responder, or the error body
  };
  // Builds a group with one responder in it. The lists are made before the loop and only copied
  // into each resolver.
  const auto up = [&](dns::fake::UdpResponder& r) { return dns::UpstreamList{udp(r.port())}; };
  const dns::UpstreamList down{udp(down_)};
  const std::string failed = R"({"message":"DNS query failed"})";
  // A failing group hands over to the next: policy, main, fallback. A fallback-filter name goes to
  // the fallback alone, so with an empty fallback list it fails although main is up. Policy
  // patterns match in any case and with a final dot. The MX row still finds a text, because the
  // responders send a TXT whatever the type asked.
  const Case cases[] = {
      {"policy first", up(policy_), up(main_), up(fallback_), "name=TXT.Policy.Test.&type=TXT", 200, "policy"},
      {"policy down: main", down, up(main_), up(fallback_), "name=a.policy.test&type=TXT", 200, "main"},
      {"both down: fallback", down, down, up(fallback_), "name=a.policy.test&type=TXT", 200, "fallback"},
      {"every group down", down, down, down, "name=a.policy.test&type=TXT", 500, failed},
      {"no policy entry: main", up(policy_), up(main_), up(fallback_), "name=other.test&type=MX", 200, "main"},
      {"fallback-filter name: fallback alone", up(policy_), up(main_), up(fallback_), "name=x.fb.test&type=TXT", 200,
       "fallback"},
      {"fallback-filter name without a fallback list", up(policy_), up(main_), {}, "name=x.fb.test&type=TXT", 500,
       failed},
      {"a group of two races: the answering one wins", up(policy_), {udp(down_), udp(main_.port())}, {},
       "name=other.test&type=TXT", 200, "main"},
      {"a name that is no DNS name", up(policy_), up(main_), up(fallback_), "name=a..b&type=TXT", 500, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.policy, c.main, c.fallback);
    const ApiResponse r = query(c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // The text names the responder that answered, so this checks which group was used and not
      // merely that an answer came.
      EXPECT_EQ(first_data(r), c.from) << r.body;
    } else {
      EXPECT_EQ(r.body, c.from);
    }
  }
}

TEST_F(DnsQueryRoutes, QuestionEchoesTheNameAndTheType) {
  install_all_up();
  const ApiResponse any = query("name=Q.Test.&type=*");
  // The name is echoed exactly as sent, with its capitals and final dot, while the type is given
  // as a number: "*" becomes 255.
  EXPECT_NE(any.body.find(R"("Question":[{"Name":"Q.Test.","Qclass":1,"Qtype":255}])"), std::string::npos) << any.body;
}

TEST_F(DnsQueryRoutes, AddressLookups) {
  struct Case {
    const char* name;
    dns::UpstreamList main;
    std::string query;
    std::string body;
  };
  // Builds the expected document for an address lookup. The answer argument is either empty or a
  // whole "Answer" member with its trailing comma, so the key disappears when there are no
  // addresses.
  const auto doc = [](std::string answer, int status, std::string name, int type) {
    return R"({"AD":false,)" + answer + R"("CD":false,"Question":[{"Name":")" + name +
           R"(","Qclass":1,"Qtype":)" + std::to_string(type) + R"(}],"RA":true,"RD":true,"Status":)" +
           std::to_string(status) + R"(,"TC":false})";
  };
  // The upstream refuses in the rows for h.test and six.test, so those results can only come from
  // the hosts table. A known name without the asked family gives status 0 and no "Answer"; a
  // missing name gives 3, and a failing or unreachable upstream gives 2. Unlike the failures of
  // other types, these all stay HTTP 200.
  const Case cases[] = {
      {"no type is A", {local(dns::Rcode::Refused)}, "name=h.test",
       doc(R"("Answer":[{"TTL":60,"data":"1.2.3.4","name":"h.test","type":1}],)", 0, "h.test", 1)},
      {"AAAA in lower case", {local(dns::Rcode::Refused)}, "name=h.test&type=aaaa",
       doc(R"("Answer":[{"TTL":60,"data":"::1","name":"h.test","type":28}],)", 0, "h.test", 28)},
      {"A of a name with IPv6 only", {local(dns::Rcode::Refused)}, "name=six.test&type=A", doc("", 0, "six.test", 1)},
      {"a name that does not exist", {local(dns::Rcode::NXDomain)}, "name=gone.test&type=A",
       doc("", 3, "gone.test", 1)},
      {"the upstream fails", {local(dns::Rcode::ServFail)}, "name=x.test&type=AAAA", doc("", 2, "x.test", 28)},
      {"the upstream is down", {udp(down_)}, "name=x.test&type=A", doc("", 2, "x.test", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The policy and fallback lists are empty, and none of the names falls under "+.policy.test"
    // or "+.fb.test", so main is the one group that can be asked.
    install({}, c.main, {});
    const ApiResponse r = query(c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DnsQueryRoutes, RefusalsAndTheirOrder) {
  install_all_up();
  struct Case {
    const char* name;
    std::optional<std::optional<bool>> dns;  // none: leave enabled
    std::string query;
    int status;
    std::string prefix;
  };
  // The second row of a disabled section also has a bad type, and gets the 500: the section is
  // checked before the type is parsed. The last row holds an outer value with nothing inside,
  // which removes the section.
  const Case cases[] = {
      {"unknown type", std::nullopt, "name=a.test&type=TYPE65", 400, R"({"message":"invalid query type"})"},
      {"no name", std::nullopt, "type=A", 400, "Failed to deserialize query string: "},
      {"dns disabled comes before the type", std::optional<bool>(false), "name=a.test&type=bogus", 500,
       R"({"message":"DNS section is disabled"})"},
      {"no dns section", std::optional<bool>(), "name=a.test", 500, R"({"message":"DNS section is disabled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty outer optional becomes true. Otherwise the inner one is passed on as it is: false
    // disables the section, and an empty one leaves it out.
    enable_dns(c.dns.value_or(true));
    const ApiResponse r = query(c.query);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because the message for a missing name goes on with the details
    // of the error.
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
  }
}

}  // namespace
}  // namespace vesk::api
