/*
 * Checks how a question turns into an answer or a failure, either through a resolver and its cache
 * or straight through a list of upstreams. Loopback UDP servers on the fixture's io_ stand in for
 * real ones; they count queries or send back a fixed TXT string that tells which server replied. A
 * server must be built before its client, because the client needs its port. The fixture's helpers
 * hand each operation to run() and return the finished result. The last two tests start no server:
 * they look at reverse lookups and at the fake-address filter.
 */
#include "dns/resolver_answers.hpp"

#include <gtest/gtest.h>

#include "dns/dns_query_bytes.hpp"
#include "dns/exchange.hpp"
#include "dns/fake_dns_upstream.hpp"
#include "dns/udp_responder.hpp"
#include "support/async_test.hpp"

namespace vesk::dns {
namespace {

using dnsq::ip;
using namespace std::chrono_literals;
using ResolverAnswersKind = ServerAnswer::Kind;
using Bytes = std::vector<std::uint8_t>;

// Each call makes a separate client, so the same port listed twice counts as two upstreams. Tests
// with a silent server pass their own time-out, as that is what ends the wait.
UpstreamClientPtr resolver_answers_udp_client(std::uint16_t port, std::chrono::milliseconds timeout = 2s) {
  return std::make_shared<UpstreamClient>(UdpUpstream{{ip("127.0.0.1"), port}}, timeout);
}

// The parse result is dereferenced unchecked, so the name must be valid.
Message txt_query(std::string_view name) { return query_message({*Name::parse(name), RecordType::TXT}); }

// Each call gets a fresh DialContext, so state passes from one call to the next only through the
// resolver or clients handed in. The context stays on the helper's frame until run() has returned,
// so the operation may refer to it throughout.
class ResolverAnswers : public test::AsyncTest {
 protected:
  ServerAnswer resolve(ResolverPtr r, std::string host, RecordType kind) {
    common::DialContext ctx;
    return run(resolve_for_server(std::move(r), ctx, std::move(host), kind));
  }
  // The result has two layers: an empty outer one means there was no upstream to ask, while a
  // filled one holds either the response or the error.
  ForwardResult forward(UpstreamList list, Message q) {
    common::DialContext ctx;
    return run(forward_message(std::move(list), std::move(q), ctx));
  }
  std::shared_ptr<Resolver> resolver(UpstreamList main) {
    ResolverParts parts;
    parts.main = std::move(main);
    // Several tests ask for AAAA, so IPv6 is switched on to keep that setting from deciding the
    // outcome.
    parts.ipv6 = true;
    return std::make_shared<Resolver>(std::move(parts));
  }
};

TEST_F(ResolverAnswers, ResolveForServerAsksOnlyForTheMissingFamily) {
  test::FakeDnsUpstream up(io_);
  up.set("dual.example", {.addresses = {ip("192.0.2.1"), ip("2001:db8::1")}, .ttl = 300});
  auto r = resolver({resolver_answers_udp_client(up.port())});
  r->cache().merge_family("dual.example", QueryFamilies::ipv4(), std::vector{ip("192.0.2.99")}, 60s,
                          kCacheKindAddresses, nullptr);

  ServerAnswer a = resolve(r, "dual.example", RecordType::AAAA);
  ASSERT_EQ(a.kind, ResolverAnswersKind::Address);
  EXPECT_EQ(a.address, ip("2001:db8::1"));
  // This is the server's TTL; 60s would be that of the seeded IPv4 half.
  EXPECT_EQ(a.ttl, 300s);
  EXPECT_EQ(up.queries("dual.example", RecordType::AAAA), 1);
  EXPECT_EQ(up.queries("dual.example", RecordType::A), 0);
  // The IPv4 part stays as it was, and answers without a query.
  ServerAnswer v4 = resolve(r, "dual.example", RecordType::A);
  EXPECT_EQ(v4.address, ip("192.0.2.99"));
  // The total is still the one AAAA query, so the A lookup sent nothing.
  EXPECT_EQ(up.queries(), 1);
}

// Tells three outcomes apart: NoData for a name that exists without the wanted family, NxDomain
// for a name that does not exist, and Unavailable when there is no usable answer. The MX row is
// Unavailable although the server knows the name.
TEST_F(ResolverAnswers, ResolveForServerNegativeAndFailedAnswers) {
  test::FakeDnsUpstream up(io_);
  up.set("v4only.example", {.addresses = {ip("192.0.2.5")}});
  up.set("gone.example", {.addresses = {}, .rcode = Rcode::NXDomain});
  auto r = resolver({resolver_answers_udp_client(up.port())});
  // A negative entry: no addresses, and the kind records why.
  r->cache().merge_family("cached-nx.example", QueryFamilies::ipv4(), {}, 60s, kCacheKindNxDomain, nullptr);

  struct Case {
    const char* name;
    RecordType type;
    ResolverAnswersKind want;
  };
  const Case cases[] = {
      {"cached-nx.example", RecordType::A, ResolverAnswersKind::NxDomain},
      {"v4only.example", RecordType::AAAA, ResolverAnswersKind::NoData},
      {"gone.example", RecordType::AAAA, ResolverAnswersKind::NxDomain},
      {"unscripted.example", RecordType::A, ResolverAnswersKind::Unavailable},  // refused: no answer, nothing cached
      {"v4only.example", RecordType::MX, ResolverAnswersKind::Unavailable},
  };
  // The rows share one resolver, so what an earlier row caches is still there for the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(r, c.name, c.type).kind, c.want);
  }
  // The server has no script for this name, so the NxDomain above had to come from the cache.
  EXPECT_EQ(up.queries("cached-nx.example", RecordType::A), 0);
}

TEST_F(ResolverAnswers, ResolveForServerWithEveryUpstreamDownIsUnavailable) {
  // Port 0 lets the system pick a free port. Once the socket is closed nothing listens there,
  // which gives an upstream that is down.
  boost::asio::ip::udp::socket closed(io_, {boost::asio::ip::address_v4::loopback(), 0});
  // Read before close(), since a closed socket has no endpoint to report.
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto r = resolver({resolver_answers_udp_client(port)});
  EXPECT_EQ(resolve(r, "down.example", RecordType::A).kind, ResolverAnswersKind::Unavailable);
}

// Upstream behaviours: a TXT answer at once, or never a reply.
fake::UdpResponder::Reply answer_txt(std::string text) {
  // The text is captured by value because the responder calls this after answer_txt has returned.
  return [text](const Message& q) {
    Message m;
    // Copying the header keeps the query's id, by which a client matches a reply to its question;
    // qr then marks the message as a response.
    m.header = q.header;
    m.header.qr = true;
    m.questions = q.questions;
    // TXT data is a length byte followed by the characters, so "quick" becomes 05 and five
    // letters. The length must fit one byte, which limits text to 255. The query must hold at
    // least one question.
    Record r{q.questions[0].name, RecordType::TXT, RecordClass::IN, 60, {static_cast<std::uint8_t>(text.size())}};
    r.rdata.insert(r.rdata.end(), text.begin(), text.end());
    m.answers.push_back(std::move(r));
    return std::vector<Bytes>{*encode_message(m)};
  };
}
// An empty list of datagrams sends nothing back, so the client waits until its own time-out.
fake::UdpResponder::Reply silent() {
  return [](const Message&) { return std::vector<Bytes>{}; };
}

std::string txt_of(const ForwardResult& r) {
  // The order matters: each test makes the next dereference valid. Both kinds of failure and an
  // empty answer section come out as "".
  if (!r || !*r || (*r)->answers.empty()) return "";
  const auto& d = (*r)->answers[0].rdata;
  // Skips the length byte, so the data must hold at least that byte.
  return std::string(d.begin() + 1, d.end());
}

// Covers no upstream, one, and three or more; two follow a rule of their own, tested next.
TEST_F(ResolverAnswers, ForwardMessageByUpstreamCount) {
  fake::UdpResponder a(io_, answer_txt("a"));
  fake::UdpResponder b(io_, answer_txt("b"));
  fake::UdpResponder c(io_, answer_txt("c"));
  fake::UdpResponder mute(io_, silent());
  boost::asio::ip::udp::socket closed(io_, {boost::asio::ip::address_v4::loopback(), 0});
  const auto down = closed.local_endpoint().port();
  closed.close();

  // With nobody to ask the outer layer is empty, which differs from a failed query.
  EXPECT_FALSE(forward({}, txt_query("x.example")));
  EXPECT_EQ(txt_of(forward({resolver_answers_udp_client(a.port())}, txt_query("x.example"))), "a");

  // One upstream silent: its own time-out, reported as such.
  ForwardResult timed_out = forward({resolver_answers_udp_client(mute.port(), 50ms)}, txt_query("x.example"));
  // Filled outside, error inside. It is an ASSERT because the next line reads the error.
  ASSERT_TRUE(timed_out && !*timed_out);
  EXPECT_EQ((*timed_out).error().display(), "query timed out after 50ms");

  // Three or more: the first two fail, the third answers.
  EXPECT_EQ(txt_of(forward({resolver_answers_udp_client(down), resolver_answers_udp_client(down), resolver_answers_udp_client(c.port())}, txt_query("x.example"))), "c");
  // Every one fails: an error.
  ForwardResult all_down = forward({resolver_answers_udp_client(down), resolver_answers_udp_client(down), resolver_answers_udp_client(down)}, txt_query("x.example"));
  ASSERT_TRUE(all_down && !*all_down);
  // A closed port fails with a socket error, so the kind is Io and not a time-out.
  EXPECT_EQ((*all_down).error().kind(), DnsClientErrorKind::Io);
}

// The same pair of a quick and a silent server is given to query_upstream_group in the next test,
// which does not wait for the silent one.
TEST_F(ResolverAnswers, ForwardMessageOverTwoWaitsForBoth) {
  fake::UdpResponder quick(io_, answer_txt("quick"));
  fake::UdpResponder mute(io_, silent());
  boost::asio::ip::udp::socket closed(io_, {boost::asio::ip::address_v4::loopback(), 0});
  const auto down = closed.local_endpoint().port();
  closed.close();

  // The first to complete answered: its response, but only once the other
  // has timed out.
  const auto start = std::chrono::steady_clock::now();
  ForwardResult r = forward({resolver_answers_udp_client(quick.port()), resolver_answers_udp_client(mute.port(), 200ms)}, txt_query("x.example"));
  // The quick reply alone would take far less, so reaching 200ms shows that the silent client's
  // time-out was waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(txt_of(r), "quick");
  // The first to complete failed: the other's outcome.
  EXPECT_EQ(txt_of(forward({resolver_answers_udp_client(down), resolver_answers_udp_client(quick.port())}, txt_query("x.example"))), "quick");
}

TEST_F(ResolverAnswers, UpstreamGroupTakesTheFirstSuccessWhateverItsSize) {
  fake::UdpResponder quick(io_, answer_txt("quick"));
  fake::UdpResponder mute(io_, silent());
  boost::asio::ip::udp::socket closed(io_, {boost::asio::ip::address_v4::loopback(), 0});
  const auto down = closed.local_endpoint().port();
  closed.close();
  const auto group = [&](UpstreamList list) {
    common::DialContext ctx;
    return run(query_upstream_group(std::move(list), txt_query("x.example"), ctx));
  };

  // As with forward_message, an empty list leaves the outer layer empty.
  EXPECT_FALSE(group({}));
  // Of two, the quick one answers without waiting for the silent one's
  // time-out, far longer than this test.
  const auto start = std::chrono::steady_clock::now();
  // The silent server is listed first, so a group that took its members in turn would be stuck on
  // it.
  EXPECT_EQ(txt_of(group({resolver_answers_udp_client(mute.port(), 60s), resolver_answers_udp_client(quick.port())})),
            "quick");
  // The limit lies well between an immediate reply and the 60s time-out, which leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(txt_of(group({resolver_answers_udp_client(down), resolver_answers_udp_client(quick.port())})), "quick");
  // Every one fails: the error of the last to fail.
  ForwardResult failed = group({resolver_answers_udp_client(down), resolver_answers_udp_client(mute.port(), 50ms)});
  ASSERT_TRUE(failed && !*failed);
  // The closed port fails at once and the silent one after 50ms, so the time-out is the later
  // error and replaces the Io one.
  EXPECT_EQ((*failed).error().display(), "query timed out after 50ms");
}

// The fake address is known to both sources under different names, so the name returned shows
// which was consulted first.
TEST_F(ResolverAnswers, ReverseLookupAsksThePoolsBeforeTheCache) {
  ResolverParts parts;
  auto r = dnsq::fake_ip_resolver(std::move(parts));
  const common::IpAddr fake = r->ipv4_pool()->allocate_fake_ip("pooled.example");
  // The reverse cache learns an address from a stored answer.
  LookupAnswer ans;
  ans.ipv4 = FamilyAnswer{FamilyAnswer::Kind::Addresses, {fake, ip("192.0.2.8")}, 60s};
  r->cache().store_answer("cached.example", ans);

  EXPECT_EQ(reverse_lookup(*r, fake), "pooled.example");
  EXPECT_EQ(reverse_lookup(*r, ip("192.0.2.8")), "cached.example");
  // Known to neither source, so there is no name.
  EXPECT_EQ(reverse_lookup(*r, ip("192.0.2.9")), std::nullopt);
}

TEST(SkipsFakeIp, FilterModes) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool whitelist;
    bool filter;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"no filter", {}, false, false, "a.example", false},
      {"blacklist match", {"+.lan"}, false, true, "nas.lan", true},
      {"blacklist miss", {"+.lan"}, false, true, "a.example", false},
      {"whitelist match", {"+.lan"}, true, true, "nas.lan", false},
      {"whitelist miss", {"+.lan"}, true, true, "a.example", true},
      {"whitelist with every pattern rejected", {"+."}, true, true, "a.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each row, so no filter carries over from the row before.
    Resolver r{ResolverParts{}};
    if (c.filter) r.set_fake_ip_filter(build_fake_ip_filter(c.patterns, c.whitelist));
    EXPECT_EQ(skips_fake_ip(r, c.host), c.want);
  }
}

}  // namespace
}  // namespace vesk::dns
