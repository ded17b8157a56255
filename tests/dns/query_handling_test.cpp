/*
 * Sends raw query packets through handle_query and checks the bytes or the error that come back.
 * The resolvers are built per test, with upstreams that are responders on loopback, so a test can
 * see what was forwarded and decide the reply. Further down, the edits made to a relayed response
 * and the final encoding step are called directly on messages built in code. The last test runs
 * random queries through both the local fast path and the full handling, and requires identical
 * bytes.
 */
#include "dns/query_handling.hpp"

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "dns/hosts.hpp"
#include "dns/local_answer.hpp"
#include "dns/dns_query_bytes.hpp"
#include "dns/fake_dns_upstream.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "dns/udp_responder.hpp"

namespace vesk::dns {
namespace {

using dnsq::Bytes;
using dnsq::ip;
using dnsq::query;
using dnsq::QueryFields;
using namespace std::chrono_literals;
using Handled = std::expected<Bytes, QueryError>;

UpstreamClientPtr query_handling_udp_client(std::uint16_t port, std::chrono::milliseconds timeout = 2s) {
  return std::make_shared<UpstreamClient>(UdpUpstream{{ip("127.0.0.1"), port}}, timeout);
}

// closed_port: a loopback UDP port nothing listens on (connected sends get
// ECONNREFUSED back at once).
std::uint16_t closed_port(boost::asio::io_context& io) {
  // Port 0 lets the system pick an unused port. The socket closes when the function returns, which
  // is what leaves the port without a listener.
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

Record mx_record(const Name& owner, std::uint16_t pref, std::string_view exchange) {
  Record r{owner, RecordType::MX, RecordClass::IN, 300, {}};
  // The preference goes high byte first, as on the wire: 10 becomes 00 0a. The exchange name
  // follows in uncompressed wire form.
  r.rdata = {static_cast<std::uint8_t>(pref >> 8), static_cast<std::uint8_t>(pref)};
  const Name n = *Name::parse(exchange);
  r.rdata.insert(r.rdata.end(), n.wire().begin(), n.wire().end());
  return r;
}

Record txt_record(const Name& owner, std::size_t strings) {
  Record r{owner, RecordType::TXT, RecordClass::IN, 300, {}};
  for (std::size_t i = 0; i < strings; ++i) {
    // Each string is one length byte and 200 characters, 201 bytes in all. The count of strings
    // therefore sets the record size: 4 strings give 804 bytes of data.
    r.rdata.push_back(200);
    r.rdata.insert(r.rdata.end(), 200, static_cast<std::uint8_t>('a' + i % 26));
  }
  return r;
}

// reply_from: a response to `q` carrying `records` as answers.
Bytes reply_from(const Message& q, std::vector<Record> records, bool ad = false) {
  Message m;
  // Starting from the query's header carries over the ID and flags such as RD and CD, and the edns
  // copy below gives the reply an OPT exactly when the query had one.
  m.header = q.header;
  m.header.qr = true;
  m.header.ra = true;
  m.header.ad = ad;
  m.questions = q.questions;
  m.answers = std::move(records);
  m.edns = q.edns;
  return *encode_message(m);
}

Message decoded(const Bytes& b) {
  auto m = decode_message(b);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
  // failure the caller gets an empty Message instead of dereferencing an error.
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? std::move(*m) : Message{};
}

// Fixture for tests that need the event loop. handle waits for the asynchronous result and returns
// it as a plain value, so the test bodies read in sequence.
class HandleQuery : public test::AsyncTest {
 protected:
  Handled handle(Bytes packet, ResolverPtr r) { return run(handle_query(std::move(packet), std::move(r))); }

  std::shared_ptr<Resolver> resolver_with(UpstreamList main, UpstreamList fallback = {},
                                          std::shared_ptr<const NameserverPolicy> policy = nullptr) {
    // An empty main list is allowed and is used where the reply must come about without any
    // upstream. IPv6 is switched on here so that it does not influence these tests.
    ResolverParts parts;
    parts.main = std::move(main);
    parts.fallback = std::move(fallback);
    parts.policy = std::move(policy);
    parts.ipv6 = true;
    return std::make_shared<Resolver>(std::move(parts));
  }
};

TEST_F(HandleQuery, RejectsWhatCannotBeAnswered) {
  auto r = resolver_with({});
  Bytes qr = query({});
  // Byte 2 is the high byte of the flags, and its top bit is QR; byte 5, changed below, is the low
  // byte of the question count.
  qr[2] |= 0x80;
  Bytes qd0 = query({});
  qd0[5] = 0;
  const Bytes bare = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The label announces 3 bytes and the packet ends after 2. In the debug line the dump starts
  // after the 12-byte header, hence "03 61 62", and it is empty for the bare header.
  const Bytes cut = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'};

  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
    // Null means that no log line is checked for this case.
    const char* debug;
  };
  const Case cases[] = {
      {"short", Bytes(5, 0), "DNS packet too short", nullptr},
      {"response", qr, "response packet received on the query socket", nullptr},
      {"no question", qd0, "No questions in DNS query", nullptr},
      {"header only", bare, "DNS question truncated", "DNS query parse_question failed: DNS question truncated | bytes: \n"},
      {"cut label", cut, "DNS label truncated", "DNS query parse_question failed: DNS label truncated | bytes: 03 61 62\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a line logged by an earlier one from satisfying the
    // search. It must exist before handle is called.
    test::LogCapture logs("debug");
    Handled got = handle(c.packet, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    if (c.debug) {
      bool found = false;
      // Matching the end of the line leaves room for whatever prefix the logger writes.
      for (const auto& line : logs.lines()) found |= line.ends_with(c.debug);
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(HandleQuery, HeaderErrorsAreAnswered) {
  auto r = resolver_with({});
  Bytes qd2 = query({});
  qd2[5] = 2;
  // 0x0900 is opcode 1 (0x0800) plus RD (0x0100). The next query is ordinary except for class 3.
  // Both are answered with NOTIMP and never reach an upstream, as the resolver has none.
  const Bytes iquery = query({.flags = 0x0900});
  const Bytes chaos = query({.qtype = 16, .qclass = 3});
  // ARCOUNT 3 but nothing after the question.
  Bytes ar3 = query({.qtype = 15});
  ar3[11] = 3;
  // Two questions, or additional records that are counted but absent, give a FORMERR reply to the
  // client, unlike the packets of the previous test, which end in an error and no reply.
  for (const Bytes& q : {qd2, ar3}) EXPECT_EQ(handle(q, r), build_formerr(q));
  EXPECT_EQ(handle(iquery, r), build_notimp(iquery));
  EXPECT_EQ(handle(chaos, r), build_notimp(chaos));
  // The size leaves no room for the question: the reply is a header and an OPT, although this
  // query holds no OPT and merely has a non-zero ARCOUNT.
  EXPECT_EQ(build_formerr(ar3).size(), kDnsHeaderLen + kOptEchoLen);
}

TEST_F(HandleQuery, ForwardsOtherTypesAndRelaysTheEditedResponse) {
  // This counter and the message after it are written by the responder's callback through
  // references, so they are declared before the responder and outlive it.
  std::atomic<int> seen{0};
  Message forwarded;
  fake::UdpResponder upstream(io_, fake::UdpResponder::Reply([&](const Message& q) {
    ++seen;
    forwarded = q;
    return std::vector<Bytes>{reply_from(q, {mx_record(q.questions[0].name, 10, "mx.example.com")})};
  }));
  auto r = resolver_with({query_handling_udp_client(upstream.port())});
  // Flags 0x0110 are RD (0x0100) and CD (0x0010). The mixed-case name and the payload size of 4096
  // are there to show what is kept and what is replaced on the way.
  const Bytes q = query({.id = 0x4242, .flags = 0x0110, .name = "ExAmple.COM", .qtype = 15, .with_opt = true,
                         .opt_payload = 4096, .opt_do = true});
  test::LogCapture logs("debug");
  Handled got = handle(q, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(logs.contains("DNS forward (generic): ExAmple.COM type=MX"));
  EXPECT_TRUE(logs.contains("DNS query: id=0x4242 flags=0x0110 arcount=1 domain=ExAmple.COM qtype=15"));

  // What went upstream: the client's ID, RD and CD; OPT 1232 with DO only.
  ASSERT_EQ(seen.load(), 1);
  EXPECT_EQ(forwarded.header.id, 0x4242);
  EXPECT_TRUE(forwarded.header.rd);
  EXPECT_TRUE(forwarded.header.cd);
  ASSERT_TRUE(forwarded.edns);
  EXPECT_EQ(forwarded.edns->udp_payload_size, 1232);
  EXPECT_TRUE(forwarded.edns->dnssec_ok);
  EXPECT_TRUE(forwarded.edns->options.empty());

  Message m = decoded(*got);
  EXPECT_EQ(m.header.id, 0x4242);
  EXPECT_TRUE(m.header.qr && m.header.ra && m.header.rd && m.header.cd);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].rtype, RecordType::MX);
  ASSERT_EQ(m.questions.size(), 1u);
  // Byte comparison, since equality of names ignores case and would not notice a changed spelling.
  EXPECT_TRUE(m.questions[0].name.same_bytes(*Name::parse("ExAmple.COM")));
  ASSERT_TRUE(m.edns);
  // The responder copies the OPT it received, so it answers with 1232; the 4096 the client
  // announced is not what comes back.
  EXPECT_EQ(m.edns->udp_payload_size, 1232);
}

TEST_F(HandleQuery, EveryUpstreamFailingIsServfailWithTheQuestion) {
  // Two dead upstreams make sure that the failure of the first alone does not decide the result.
  // Refused sends fail at once, so the test does not wait for the timeouts.
  auto r = resolver_with({query_handling_udp_client(closed_port(io_)), query_handling_udp_client(closed_port(io_))});
  const Bytes q = query({.flags = 0x0100, .name = "txt.example", .qtype = 16});
  Handled got = handle(q, r);
  // Upstream failure still produces a packet for the client; the error side of Handled is for
  // queries that get no reply.
  ASSERT_TRUE(got);
  Message m = decoded(*got);
  EXPECT_EQ(m.rcode(), Rcode::ServFail);
  EXPECT_TRUE(m.answers.empty());
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].qtype, RecordType::TXT);
  EXPECT_TRUE(m.header.ra && m.header.rd && !m.header.ad);
  EXPECT_FALSE(m.edns);
}

TEST_F(HandleQuery, EdnsVersionOneIsBadversWithoutAnyUpstream) {
  std::atomic<int> seen{0};
  fake::UdpResponder upstream(io_, fake::UdpResponder::Reply([&](const Message&) {
    ++seen;
    // An empty list sends nothing back. The responder is here to count, and the count must stay 0.
    return std::vector<Bytes>{};
  }));
  auto r = resolver_with({query_handling_udp_client(upstream.port())});
  Handled got = handle(query({.qtype = 16, .with_opt = true, .opt_version = 1}), r);
  ASSERT_TRUE(got);
  Message m = decoded(*got);
  EXPECT_EQ(m.rcode(), Rcode::BADVERS);
  ASSERT_TRUE(m.edns);
  // The reply states version 0, not the version 1 that was asked for.
  EXPECT_EQ(m.edns->version, 0);
  EXPECT_EQ(seen.load(), 0);
}

TEST_F(HandleQuery, PolicyServesEveryQueryTypeOfItsNames) {
  auto answer_with = [](std::string_view exchange) {
    // exchange is a string_view captured by value, so its characters must outlive the responder;
    // the callers pass literals.
    return fake::UdpResponder::Reply([exchange](const Message& q) {
      return std::vector<Bytes>{reply_from(q, {mx_record(q.questions[0].name, 1, exchange)})};
    });
  };
  // Each upstream names itself in the MX it returns, so the exchange in the reply shows which one
  // was asked.
  fake::UdpResponder main(io_, answer_with("main.mx"));
  fake::UdpResponder inside(io_, answer_with("inside.mx"));
  fake::UdpResponder plain(io_, answer_with("plain.mx"));
  auto policy = std::make_shared<NameserverPolicy>();
  nameserver_policy_insert_pattern(*policy, "*.corp.example", {query_handling_udp_client(inside.port())});
  nameserver_policy_insert_name(*policy, "exact.example", {query_handling_udp_client(plain.port())});
  // Sealing comes after the last insert and before the resolver receives the policy.
  policy->patterns.seal();
  auto r = resolver_with({query_handling_udp_client(main.port())}, {}, policy);

  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {Case{"mail.corp.example", "inside.mx"}, Case{"exact.example", "plain.mx"},
                        Case{"other.example", "main.mx"}}) {
    SCOPED_TRACE(c.name);
    Handled got = handle(query({.name = c.name, .qtype = 15}), r);
    ASSERT_TRUE(got);
    Message m = decoded(*got);
    ASSERT_EQ(m.answers.size(), 1u);
    // The first two bytes of MX data are the preference; the name starts after them.
    EXPECT_EQ(*Name::from_wire(std::span(m.answers[0].rdata).subspan(2)), *Name::parse(c.want));
  }
}

TEST_F(HandleQuery, OversizedResponsesAreCutToTheClientsLimit) {
  fake::UdpResponder upstream(io_, fake::UdpResponder::Reply([](const Message& q) {
    // The two records hold 4 * 201 = 804 and 3 * 201 = 603 bytes of data. Together that is 1407,
    // above 1232 and well below 4096, so the limit the client states decides the outcome.
    return std::vector<Bytes>{reply_from(q, {txt_record(q.questions[0].name, 4), txt_record(q.questions[0].name, 3)})};
  }));
  // The upstream's reply exceeds 1232 and sets no TC itself over loopback
  // UDP; the client sees it cut unless it allows that much.
  auto r = resolver_with({query_handling_udp_client(upstream.port())});
  struct Case {
    const char* name;
    QueryFields fields;
    bool cut;
  };
  const Case cases[] = {
      {"no OPT: 512", {.name = "big.example", .qtype = 16}, true},
      {"OPT 1232", {.name = "big.example", .qtype = 16, .with_opt = true, .opt_payload = 1232}, true},
      {"OPT below 512 counts as 512", {.name = "big.example", .qtype = 16, .with_opt = true, .opt_payload = 100}, true},
      {"OPT 4096", {.name = "big.example", .qtype = 16, .with_opt = true, .opt_payload = 4096}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handled got = handle(query(c.fields), r);
    ASSERT_TRUE(got);
    Message m = decoded(*got);
    EXPECT_EQ(m.header.tc, c.cut);
    // Cutting removes the whole answer section, not just what fails to fit: with a limit of 1232
    // the first record would have had room, yet none is left.
    EXPECT_EQ(m.answers.size(), c.cut ? 0u : 2u);
    EXPECT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.edns.has_value(), c.fields.with_opt);
    if (c.cut) {
      // With the answers gone there remain the header, the question and perhaps an OPT, which fits
      // in 512 even for the client that allowed 1232.
      EXPECT_LE(got->size(), 512u);
    }
  }
}

TEST_F(HandleQuery, AliasTargetIsResolvedButTheAnswerNamesTheQuestion) {
  test::FakeDnsUpstream upstream(io_);
  // The target has just an IPv6 address, and the client asks for type 28 (AAAA), so no A lookup
  // should be needed.
  upstream.set("target.example", {.addresses = {ip("2001:db8::7")}, .ttl = 120});
  ResolverParts parts;
  parts.main = {query_handling_udp_client(upstream.port())};
  parts.ipv6 = true;
  parts.use_hosts = true;
  auto hosts = std::make_shared<HostsTable>();
  insert_host_pattern(*hosts, "alias.lan", HostsEntry{std::string("target.example")});
  hosts->seal();
  parts.hosts = hosts;
  auto r = std::make_shared<Resolver>(std::move(parts));

  const QueryFields s{.name = "alias.lan", .qtype = 28};
  const Bytes q = query(s);
  Handled got = handle(q, r);
  ASSERT_TRUE(got);
  // The question takes name length + 6 bytes: for "alias.lan" 9 characters become 11 on the wire
  // (a leading length byte and the root), plus 4 for type and class, 15 in total. The answer is
  // built on the client's query, so its owner is the alias and not the target.
  EXPECT_EQ(*got, build_answer(q, s.name.size() + 6, ip("2001:db8::7"), 120));
  EXPECT_EQ(upstream.queries("target.example", RecordType::AAAA), 1);
  EXPECT_EQ(upstream.queries("target.example", RecordType::A), 0);
}

// ---- the edits of a relayed response, on codec-built messages ----

Record https_record(std::string_view owner) {
  SvcbData d;
  d.priority = 1;
  // Key 1 is alpn, key 4 ipv4hint with one address and key 6 ipv6hint with one 16-byte address.
  // The edits under test remove keys 4 and 6 as the case demands.
  d.params = {{1, {2, 'h', '2'}}, {4, {192, 0, 2, 1}}, {6, Bytes(16, 0x20)}};
  return {*Name::parse(owner), RecordType::HTTPS, RecordClass::IN, 60, *encode_svcb(d)};
}

std::vector<std::uint16_t> keys_of(const Record& r) {
  std::vector<std::uint16_t> out;
  // The parsed value is kept in a local so that the list stays alive for the whole loop. The
  // record must hold valid SVCB data, as the result is not checked.
  const auto data = parse_svcb(r.rdata);
  for (const auto& p : data->params) out.push_back(p.key);
  return out;
}

TEST(EditResponse, HttpsHintsFollowFakeIpAndTheIpv6Switch) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool ipv6;
    const char* owner;
    std::vector<std::uint16_t> keys;
  };
  // A name that gets a fake IP loses both hints, since they would hand the client real addresses
  // beside the fake one. Names exempted by the filter or found in hosts keep them. With IPv6 off,
  // key 6 goes in either mode while key 4 stays.
  const Case cases[] = {
      {"fake-IP name", kEnhancedModeFakeIp, true, "svc.example", {1}},
      {"exempt name", kEnhancedModeFakeIp, true, "www.real.example", {1, 4, 6}},
      {"exempt name, IPv6 off", kEnhancedModeFakeIp, false, "www.real.example", {1, 4}},
      {"hosts name", kEnhancedModeFakeIp, true, "both.lan", {1, 4, 6}},
      {"normal mode", kEnhancedModeNormal, true, "svc.example", {1, 4, 6}},
      {"normal mode, IPv6 off", kEnhancedModeNormal, false, "svc.example", {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverParts parts;
    parts.ipv6 = c.ipv6;
    parts.use_hosts = true;
    auto hosts = std::make_shared<HostsTable>();
    insert_host_pattern(*hosts, "both.lan", HostsEntry{std::vector{ip("10.0.0.1")}});
    parts.hosts = hosts;
    auto r = dnsq::fake_ip_resolver(std::move(parts));
    r->set_enhanced_mode(c.mode);
    std::vector<std::string> skip{"+.real.example"};
    r->set_fake_ip_filter(build_fake_ip_filter(skip, false));

    Message q = decoded(query({.name = c.owner, .qtype = 65}));
    Message resp;
    resp.header.qr = true;
    resp.questions = q.questions;
    // The same record is put in the three sections, because the hints have to be stripped wherever
    // an HTTPS record turns up.
    resp.answers = {https_record(c.owner)};
    resp.authorities = {https_record(c.owner)};
    resp.additionals = {https_record(c.owner)};
    edit_response(resp, q, *r);
    for (const auto* section : {&resp.answers, &resp.authorities, &resp.additionals})
      EXPECT_EQ(keys_of(section->front()), c.keys);
  }
}

TEST(EditResponse, HeaderQuestionsAndSignatures) {
  auto r = std::make_shared<Resolver>(ResolverParts{});
  struct Case {
    const char* name;
    QueryFields client;
    bool upstream_ad;
    bool want_ad;
  };
  // AD reaches the client when the upstream set it and the client showed interest through AD
  // (0x0020 in 0x0120) or DO. An OPT without DO is not enough.
  const Case cases[] = {
      {"client AD", {.flags = 0x0120}, true, true},
      {"client DO", {.flags = 0x0100, .with_opt = true, .opt_do = true}, true, true},
      {"neither", {.flags = 0x0100, .with_opt = true}, true, false},
      {"upstream without AD", {.flags = 0x0120}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFields fields = c.client;
    fields.id = 0x7777;
    fields.name = "Case.Example";
    fields.qtype = 16;
    Message q = decoded(query(fields));
    Message resp;
    // The starting values are mostly the opposite of what must come out: a foreign ID, RD and RA
    // off, Z and CD on. AA, TC and the rcode are expected to pass through unchanged.
    resp.header = {.id = 1, .qr = true, .opcode = Opcode::Query, .aa = true, .tc = true, .rd = false, .ra = false,
                   .z = true, .ad = c.upstream_ad, .cd = true, .rcode = 3};
    resp.questions = {{*Name::parse("case.example"), RecordType::TXT, RecordClass::IN}};
    // Types 24 (SIG) and 250 (TSIG) sign the upstream's own message, which the edits alter, so
    // they are dropped; the plain A record must survive.
    resp.additionals = {{Name(), static_cast<RecordType>(24), RecordClass::ANY, 0, {1}},
                        {Name(), static_cast<RecordType>(250), RecordClass::ANY, 0, {2}},
                        {Name(), RecordType::A, RecordClass::IN, 5, {1, 2, 3, 4}}};
    edit_response(resp, q, *r);
    const Header& h = resp.header;
    EXPECT_EQ(h.id, 0x7777);
    EXPECT_TRUE(h.qr && h.ra && h.rd && h.aa && h.tc);
    EXPECT_FALSE(h.cd || h.z);
    EXPECT_EQ(h.ad, c.want_ad);
    EXPECT_EQ(h.rcode, 3);
    // The upstream's question is in lower case; the client must see its own spelling.
    EXPECT_TRUE(resp.questions[0].name.same_bytes(*Name::parse("Case.Example")));
    ASSERT_EQ(resp.additionals.size(), 1u);
    EXPECT_EQ(resp.additionals[0].rtype, RecordType::A);
  }
}

TEST(ResponseTail, ExtendedCodesOptAndEncodeFailure) {
  const Bytes plain_q = query({.qtype = 16});
  const Bytes opt_q = query({.qtype = 16, .with_opt = true});
  // The length of the question: 13 bytes for example.com on the wire and 4 for type and class.
  const std::size_t qlen = 17;
  auto respond = [](Rcode rcode, std::optional<Edns> edns) {
    Message m;
    m.header.qr = true;
    m.questions = {{*Name::parse("example.com"), RecordType::TXT, RecordClass::IN}};
    // Set before set_rcode, which needs the Edns for the upper bits of an extended code.
    m.edns = std::move(edns);
    m.set_rcode(rcode);
    return m;
  };
  // BADCOOKIE (23) survives only where the client can read it.
  const auto badcookie = static_cast<Rcode>(23);
  Message with_opt = decoded(response_tail(respond(badcookie, Edns{}), decoded(opt_q), opt_q, qlen));
  EXPECT_EQ(with_opt.rcode(), badcookie);
  Message without = decoded(response_tail(respond(badcookie, Edns{}), decoded(plain_q), plain_q, qlen));
  // 23 is 1 << 4 | 7. Without an OPT just the 7 could be sent, which is a different error code, so
  // ServFail takes its place.
  EXPECT_EQ(without.rcode(), Rcode::ServFail);
  EXPECT_FALSE(without.edns);

  Message bad = respond(Rcode::NoError, std::nullopt);
  // One byte cannot hold an MX preference and a name, so encoding fails and the reply falls back
  // to a SERVFAIL built from the query's own bytes.
  bad.answers = {{*Name::parse("example.com"), RecordType::MX, RecordClass::IN, 1, {0}}};
  EXPECT_EQ(response_tail(bad, decoded(opt_q), opt_q, qlen), build_servfail(opt_q, qlen));
}

// Whenever the fast path answers an A or AAAA query, the full handling gives
// the same bytes (same resolver, held clock).
TEST_F(HandleQuery, FastPathAgreesWithTheFullHandling) {
  // With time held still, both paths compute the remaining TTL of a cached entry at the same
  // instant; a second passing between the two calls would make the bytes differ.
  dnsq::HeldClock clock;
  ResolverParts parts;
  parts.ipv6 = true;
  parts.use_hosts = true;
  auto hosts = std::make_shared<HostsTable>();
  insert_host_pattern(*hosts, "h4.lan", HostsEntry{std::vector{ip("10.0.0.1")}});
  insert_host_pattern(*hosts, "h6.lan", HostsEntry{std::vector{ip("fd00::1")}});
  insert_host_pattern(*hosts, "alias.lan", HostsEntry{std::string("c.real.example")});
  hosts->seal();
  parts.hosts = hosts;
  auto r = dnsq::fake_ip_resolver(std::move(parts), /*v6_pool=*/true, clock.fn());
  std::vector<std::string> skip{"+.real.example"};
  r->set_fake_ip_filter(build_fake_ip_filter(skip, false));
  // The lifetime is not a whole number of seconds, so both paths must also turn 1500 ms into the
  // same TTL. alias.lan leads to this entry through hosts.
  r->cache().merge_family("c.real.example", QueryFamilies::ipv4(), std::vector{ip("192.0.2.1")}, 1500ms,
                          kCacheKindAddresses, nullptr);
  // An empty address list with a kind stores a negative result: no data here, and a name that does
  // not exist in the next call.
  r->cache().merge_family("c.real.example", QueryFamilies::ipv6(), {}, 20s, kCacheKindNoData, nullptr);
  r->cache().merge_family("nx.real.example", QueryFamilies::ipv4(), {}, 20s, kCacheKindNxDomain, nullptr);

  const char* names[] = {"h4.lan",         "H6.LAN",          "alias.lan",      "c.real.example",
                         "nx.real.example", "fake.example",   "Fake.Example",   "other.test",
                         "x.y.z",          "uncached.real.example"};
  // The fixed seed repeats the same 400 queries on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261216);
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    QueryFields s;
    s.id = static_cast<std::uint16_t>(rng());
    s.flags = static_cast<std::uint16_t>(rng() & 0x0131);  // RD, AD, CD bits only
    s.name = names[rng() % std::size(names)];
    s.qtype = rng() % 2 ? 1 : 28;
    s.with_opt = rng() % 2;
    s.opt_do = rng() % 2;
    const Bytes q = query(s);
    LocalOutcome fast = answer_locally(q, *r);
    // The fast path may decline, for example for a name that is neither cached nor faked. There is
    // then nothing to compare, and the full handling is not run.
    if (fast.kind != LocalOutcome::Kind::Reply) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(handle(q, r), fast.reply);
    ++compared;
  }
  // Guards against an empty success: if the fast path declined most queries, the loop would pass
  // having compared almost nothing.
  EXPECT_GT(compared, 200);
}

}  // namespace
}  // namespace vesk::dns
