/*
 * Checks which DNS queries are answered without asking an upstream, and with what bytes. Each test
 * builds a resolver with a small hosts table, a fake address pool, a filter that exempts some
 * names and a clock under its control. Raw query packets go into answer_locally(), which drops
 * them, replies or declares them not local, and expected replies are built from the same packet
 * with the reply builders. The last test calls the per-family functions below that layer directly.
 */
#include "dns/local_answer.hpp"

#include <gtest/gtest.h>

#include "dns/hosts.hpp"
#include "dns/dns_query_bytes.hpp"
#include "support/log_capture.hpp"

namespace vesk::dns {
namespace {

using dnsq::Bytes;
using dnsq::ip;
using dnsq::query;
using dnsq::QueryFields;
using LocalAnswerKind = LocalOutcome::Kind;
using namespace std::chrono_literals;

// Holds a name with IPv6 only, one with both families and an alias to another name. The table is
// sealed after the last insert and then handed out as const.
std::shared_ptr<const HostsTable> hosts_table() {
  auto h = std::make_shared<HostsTable>();
  insert_host_pattern(*h, "v6only.lan", HostsEntry{std::vector<common::IpAddr>{ip("fd00::1")}});
  insert_host_pattern(*h, "both.lan", HostsEntry{std::vector<common::IpAddr>{ip("10.1.1.1"), ip("fd00::2")}});
  insert_host_pattern(*h, "alias.lan", HostsEntry{std::string("elsewhere.example")});
  h->seal();
  return h;
}

// Length of the question section: the name's text plus a leading length byte and the closing zero,
// then two bytes each for type and class. "example.com" gives 11 + 2 + 4 = 17. It holds for names
// without a trailing dot.
std::size_t qlen(const QueryFields& s) { return s.name.size() + 2 + 4; }

// The clock is declared first and so outlives the resolver, which takes its time from it.
struct LocalAnswerFixture {
  dnsq::HeldClock clock;
  std::shared_ptr<Resolver> resolver;
};

LocalAnswerFixture fake_ip_setup(bool ipv6 = true, bool v6_pool = false) {
  LocalAnswerFixture f;
  ResolverParts parts;
  parts.hosts = hosts_table();
  parts.use_hosts = true;
  parts.ipv6 = ipv6;
  f.resolver = dnsq::fake_ip_resolver(std::move(parts), v6_pool, f.clock.fn());
  std::vector<std::string> skip{"+.real.example"};
  // With whitelist off, the listed names are the exempt ones: everything under real.example gets
  // no fake address and must come from the cache or from resolution.
  f.resolver->set_fake_ip_filter(build_fake_ip_filter(skip, /*whitelist=*/false));
  return f;
}

TEST(AnswerLocally, HeaderAndQuestionChecks) {
  auto f = fake_ip_setup();
  const Bytes plain = query({});
  Bytes qr = plain;
  // Sets the QR bit, the top bit of the flags, which marks the packet as a response.
  qr[2] |= 0x80;
  Bytes qd0 = plain;
  // Byte 5 is the low byte of the question count. The question itself stays in the packet, so only
  // the count is wrong.
  qd0[5] = 0;
  Bytes qd2 = plain;
  qd2[5] = 2;
  // The opcode is in bits 11 to 14 of the flags: 0x0900 >> 11 is 1, an inverse query. The
  // remaining 0x0100 is the recursion-desired bit.
  const Bytes iquery = query({.flags = 0x0900});
  const Bytes chaos = query({.qclass = 3});
  // A 12-byte header with one question whose name is the pointer c0 0c. Its offset is 12, where
  // the pointer itself stands, so following it would never end.
  Bytes pointer = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};

  struct Case {
    const char* name;
    Bytes packet;
    LocalAnswerKind kind;
    Bytes reply;
  };
  // Packets that cannot be read as a query are dropped, while readable but unsupported ones get an
  // error reply. The short packet has 11 bytes, one less than a DNS header. MX is a valid query
  // that has no local answer.
  const Case cases[] = {
      {"short", Bytes(11, 0), LocalAnswerKind::Drop, {}},
      {"response", qr, LocalAnswerKind::Drop, {}},
      {"opcode", iquery, LocalAnswerKind::Reply, build_notimp(iquery)},
      {"no question", qd0, LocalAnswerKind::Drop, {}},
      {"two questions", qd2, LocalAnswerKind::Reply, build_formerr(qd2)},
      {"compression pointer", pointer, LocalAnswerKind::Drop, {}},
      {"class CH", chaos, LocalAnswerKind::Reply, build_notimp(chaos)},
      {"MX", query({.qtype = 15}), LocalAnswerKind::NotLocal, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the message checked below must come from this packet.
    test::LogCapture logs("debug");
    LocalOutcome out = answer_locally(c.packet, *f.resolver);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.reply, c.reply);
    if (std::string_view(c.name) == "compression pointer") {
      EXPECT_TRUE(logs.contains("DNS query: malformed question section — dropped"));
    }
  }
}

TEST(AnswerLocally, AddressAnswersFromHostsPoolAndCache) {
  auto f = fake_ip_setup();
  DnsCache& cache = f.resolver->cache();
  // 400 ms is less than one second, and the matching case expects TTL 1, so the remaining time
  // must not be cut down to 0.
  cache.merge_family("cached.real.example", QueryFamilies::ipv4(), std::vector{ip("192.0.2.7")}, 400ms,
                     kCacheKindAddresses, nullptr);
  cache.merge_family("gone.real.example", QueryFamilies::ipv4(), {}, 30s, kCacheKindNxDomain, nullptr);
  cache.merge_family("empty.real.example", QueryFamilies::ipv4(), {}, 30s, kCacheKindNoData, nullptr);

  const QueryFields fake{.name = "example.com"};
  const QueryFields fake_opt{.id = 7, .name = "example.com", .with_opt = true};
  const QueryFields v6only{.name = "v6only.lan"};
  const QueryFields both6{.name = "both.lan", .qtype = 28};
  const QueryFields cached{.name = "cached.real.example"};
  const QueryFields nx{.name = "gone.real.example"};
  const QueryFields nodata{.name = "empty.real.example"};
  const QueryFields aaaa_no_pool{.name = "example.com", .qtype = 28};

  struct Case {
    const char* name;
    QueryFields fields;
    LocalAnswerKind kind;
    // Builds the expected reply from the packet that was sent, since the reply repeats its ID and
    // question. It is null where no reply is expected.
    std::function<Bytes(const Bytes&)> reply;
  };
  const Case cases[] = {
      {"fake IP, TTL 1", fake, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_answer(q, qlen(fake), ip("198.18.0.4"), 1); }},
      {"same name, same address, OPT echoed", fake_opt, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_answer(q, qlen(fake), ip("198.18.0.4"), 1); }},
      {"hosts name without IPv4", v6only, LocalAnswerKind::Reply, [&](const Bytes& q) { return build_nodata(q, qlen(v6only)); }},
      {"hosts AAAA, TTL 60", both6, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_answer(q, qlen(both6), ip("fd00::2"), 60); }},
      {"hosts alias goes to resolution", {.name = "alias.lan"}, LocalAnswerKind::NotLocal, nullptr},
      {"exempt name from the cache, 0.4 s left", cached, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_answer(q, qlen(cached), ip("192.0.2.7"), 1); }},
      {"exempt name, cached NXDOMAIN", nx, LocalAnswerKind::Reply, [&](const Bytes& q) { return build_nxdomain(q, qlen(nx)); }},
      {"exempt name, cached no data", nodata, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_nodata(q, qlen(nodata)); }},
      {"exempt name not cached", {.name = "new.real.example"}, LocalAnswerKind::NotLocal, nullptr},
      {"AAAA without an IPv6 pool", aaaa_no_pool, LocalAnswerKind::Reply,
       [&](const Bytes& q) { return build_nodata(q, qlen(aaaa_no_pool)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes q = query(c.fields);
    LocalOutcome out = answer_locally(q, *f.resolver);
    EXPECT_EQ(out.kind, c.kind);
    if (c.reply) {
      EXPECT_EQ(out.reply, c.reply(q));
    }
  }
}

TEST(AnswerLocally, LogsTheAnsweredQueryWithItsIdAndEscapedName) {
  auto f = fake_ip_setup();
  test::LogCapture logs("debug");
  ASSERT_EQ(answer_locally(query({.id = 0x00ab}), *f.resolver).kind, LocalAnswerKind::Reply);
  EXPECT_TRUE(logs.contains("DNS query: id=0x00ab domain=example.com qtype=1 answered locally"));
  // The ID is logged as four lowercase hex digits, and the newline in the name as backslash and n,
  // so a name cannot break the log line in two.
  ASSERT_EQ(answer_locally(query({.id = 0xBEEF, .name = "a\nb.example"}), *f.resolver).kind, LocalAnswerKind::Reply);
  EXPECT_TRUE(logs.contains("DNS query: id=0xbeef domain=a\\nb.example qtype=1 answered locally"));
}

TEST(AnswerLocally, AaaaWithIpv6OffIsNoDataWithoutLookingFurther) {
  // An IPv6 pool is present on purpose: the NODATA must come from the ipv6 setting and not from a
  // missing pool.
  auto f = fake_ip_setup(/*ipv6=*/false, /*v6_pool=*/true);
  const QueryFields s{.name = "example.com", .qtype = 28};
  const Bytes q = query(s);
  LocalOutcome out = answer_locally(q, *f.resolver);
  EXPECT_EQ(out.kind, LocalAnswerKind::Reply);
  EXPECT_EQ(out.reply, build_nodata(q, qlen(s)));
  // No name is stored at this pool address, so the query was answered without drawing it.
  EXPECT_EQ(f.resolver->ipv6_pool()->fake_ip_host_by_ip(ip("fdfe:dcba:9876::4")), std::nullopt);
}

TEST(LocalAnswer, FakeIpPoolsByFamilyAndFilter) {
  auto f = fake_ip_setup(/*ipv6=*/true, /*v6_pool=*/true);
  const ServerAnswer a = local_answer_a(*f.resolver, "Mixed.Example");
  ASSERT_EQ(a.kind, ServerAnswer::Kind::Address);
  EXPECT_EQ(a.address, ip("198.18.0.4"));
  EXPECT_EQ(a.ttl, f.resolver->fake_ip_ttl());
  const ServerAnswer aaaa = local_answer_aaaa(*f.resolver, "mixed.example");
  ASSERT_EQ(aaaa.kind, ServerAnswer::Kind::Address);
  EXPECT_TRUE(aaaa.address.is_v6());
  const ServerAnswer skipped = local_answer_a(*f.resolver, "www.real.example");
  EXPECT_EQ(skipped.kind, ServerAnswer::Kind::Forward);
  // An exempt name is forwarded under its own name, while the alias below is forwarded under its
  // target.
  EXPECT_EQ(skipped.forward_name, "www.real.example");
  const ServerAnswer alias = local_answer_aaaa(*f.resolver, "alias.lan");
  EXPECT_EQ(alias.kind, ServerAnswer::Kind::Forward);
  EXPECT_EQ(alias.forward_name, "elsewhere.example");
  // Both families come back together, in the order of the table. An alias has no addresses of its
  // own and gives nullopt.
  EXPECT_EQ(hosts_answer(*f.resolver, "both.lan"), (std::vector{ip("10.1.1.1"), ip("fd00::2")}));
  EXPECT_EQ(hosts_answer(*f.resolver, "alias.lan"), std::nullopt);
}

}  // namespace
}  // namespace vesk::dns
