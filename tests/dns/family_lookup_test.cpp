/*
 * Drives the address lookup of one or both IP families against a real UDP server on loopback and
 * compares the results as text. A table of canned responses, keyed by lowercased name and record
 * type, tells the server what to send, when to stay silent and when to hold a reply back. The
 * fixture runs each lookup to its end on its io_context, and show() turns the outcome into a short
 * string for the case tables. Two further tests call the error merging and the response parsing
 * directly, without a server.
 */
#include "dns/family_lookup.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "support/async_test.hpp"
#include "udp_responder.hpp"

namespace vesk::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::UdpResponder;
using std::chrono::milliseconds;

const common::IpAddr kFamilyLookupLoopback = common::IpAddr::v4(0x7f000001);

// Dereferences the parse result unchecked, so it takes valid names only. The malformed
// "a..vesk.test" goes to the lookup as plain text instead.
Name name(const char* text) { return *Name::parse(text); }

Record cname(const char* owner, const char* target, std::uint32_t ttl, RecordClass cls = RecordClass::IN) {
  // CNAME data is the target name in wire form. The parsed name is kept in a local so that it
  // outlives the two iterators taken from it.
  const Name t = name(target);
  return {name(owner), RecordType::CNAME, cls, ttl, Bytes(t.wire().begin(), t.wire().end())};
}

Record addr(const char* owner, const char* ip, std::uint32_t ttl) {
  return address_record(name(owner), ttl, *common::parse_ip_addr(ip));
}

// Takes the record by value, so the caller's copy keeps its class.
Record in_class(Record r, RecordClass cls) {
  r.rclass = cls;
  return r;
}

// soa: an SOA record of the zone with the given TTL and MINIMUM.
Record soa(std::uint32_t ttl, std::uint32_t minimum) {
  Bytes data;
  for (const char* n : {"ns.vesk.test", "admin.vesk.test"}) {
    const Name wire = name(n);
    data.insert(data.end(), wire.wire().begin(), wire.wire().end());
  }
  // SOA data ends in five 32-bit numbers, high byte first, with MINIMUM last. A minimum of 60
  // becomes 00 00 00 3c. The order matters because the lookup reads the negative TTL from that
  // last field.
  for (std::uint32_t v : {1u, 7200u, 900u, 1209600u, minimum})
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(v >> shift));
  return {name("vesk.test"), RecordType::SOA, RecordClass::IN, ttl, std::move(data)};
}

// What the responder does with one question.
struct Served {
  // Answer sends the records at once, and Truncate sends an empty reply with the TC bit. Silent
  // sends nothing, so the client runs into its time-out. HoldUntilAaaa keeps the reply back until
  // the AAAA question for the same name comes in.
  enum class Way { Answer, Truncate, Silent, HoldUntilAaaa };
  Rcode rcode = Rcode::NoError;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  Way way = Way::Answer;
};

using ZoneKey = std::pair<std::string, RecordType>;

// The zone of these tests. A truncated answer sends the client to TCP on the
// responder's port, where nothing listens: that query fails with an I/O error.
std::map<ZoneKey, Served> zone() {
  using W = Served::Way;
  std::map<ZoneKey, Served> z;
  // Keys are lowercased here and again in on_query(), so a query for "Chain.Vesk.Test" finds its
  // entry. A second put for the same name and type replaces the first.
  auto put = [&](const char* n, RecordType t, Served s) { z[{name(n).to_lowercase().to_string(), t}] = std::move(s); };
  // A chain over two CNAMEs, one owner in other case, beside an unrelated record.
  put("chain.vesk.test", RecordType::A,
      {Rcode::NoError,
       {cname("chain.vesk.test", "mid.vesk.test", 300), cname("MID.vesk.test", "end.vesk.test", 120),
        addr("end.vesk.test", "10.0.0.1", 200), addr("other.vesk.test", "10.9.9.9", 5)},
       {}});
  // The TTL of the result is the smallest along the path: min(300, 120, 100, 150) = 100 s here.
  // For the A entry above it is min(300, 120, 200) = 120 s, and the 5 s of the unrelated record
  // does not count.
  put("chain.vesk.test", RecordType::AAAA,
      {Rcode::NoError,
       {cname("chain.vesk.test", "mid.vesk.test", 300), cname("mid.vesk.test", "end.vesk.test", 120),
        addr("end.vesk.test", "fd00::1", 100), addr("end.vesk.test", "fd00::2", 150)},
       {}});
  // Two CNAMEs of one owner to the same target: the smaller TTL counts.
  put("dup.vesk.test", RecordType::A,
      {Rcode::NoError,
       {cname("dup.vesk.test", "end.vesk.test", 90), cname("dup.vesk.test", "END.vesk.test", 40),
        addr("end.vesk.test", "10.0.0.1", 200)},
       {}});
  // An owner with CNAMEs to two targets is not followed.
  put("amb.vesk.test", RecordType::A,
      {Rcode::NoError,
       {cname("amb.vesk.test", "x.vesk.test", 10), cname("amb.vesk.test", "y.vesk.test", 10),
        addr("x.vesk.test", "10.0.0.2", 10), addr("amb.vesk.test", "10.0.0.3", 70)},
       {}});
  // The two names point at each other and no address exists, so the lookup has to stop by itself.
  // It then reports no data with min(600, 60) = 60 s from the SOA.
  put("loop.vesk.test", RecordType::A,
      {Rcode::NoError,
       {cname("loop.vesk.test", "loop2.vesk.test", 50), cname("loop2.vesk.test", "loop.vesk.test", 50)},
       {soa(600, 60)}});
  // NODATA: the smallest min(TTL, MINIMUM) over the SOA records.
  put("nodata.vesk.test", RecordType::A,
      {Rcode::NoError, {addr("other.vesk.test", "10.9.9.9", 5)}, {soa(600, 60), soa(30, 100)}});
  // An empty entry is NoError without records. With no SOA to give a lifetime, the expected TTL is
  // 0 s.
  put("nosoa.vesk.test", RecordType::A, {});
  // Records of another class count for nothing.
  put("chaos.vesk.test", RecordType::A,
      {Rcode::NoError,
       {cname("chaos.vesk.test", "end.vesk.test", 5, RecordClass::CH),
        in_class(addr("chaos.vesk.test", "10.0.0.6", 5), RecordClass::CH), addr("end.vesk.test", "10.0.0.1", 5)},
       {}});
  // Both families give min(3600, 900) = 900 s, this time from MINIMUM and not from the record's
  // TTL.
  put("nx.vesk.test", RecordType::A, {Rcode::NXDomain, {}, {soa(3600, 900)}});
  put("nx.vesk.test", RecordType::AAAA, {Rcode::NXDomain, {}, {soa(3600, 900)}});
  put("fail.vesk.test", RecordType::A, {Rcode::ServFail, {}, {}});
  put("fail.vesk.test", RecordType::AAAA, {Rcode::ServFail, {}, {}});
  // The A half succeeds while the AAAA half fails over TCP, which tests that one good family is
  // enough for a result.
  put("half.vesk.test", RecordType::A, {Rcode::NoError, {addr("half.vesk.test", "10.0.0.5", 60)}, {}});
  put("half.vesk.test", RecordType::AAAA, {.answers = {}, .authorities = {}, .way = W::Truncate});
  // The A side says the name does not exist although the AAAA side has an address. NXDOMAIN is
  // expected to win for both families, with min(20, 20) = 20 s.
  put("nxa.vesk.test", RecordType::A, {Rcode::NXDomain, {}, {soa(20, 20)}});
  put("nxa.vesk.test", RecordType::AAAA, {Rcode::NoError, {addr("nxa.vesk.test", "fd00::5", 60)}, {}});
  // The mirror case: A fails and AAAA says NXDOMAIN, so its min(10, 15) = 10 s holds for both
  // families.
  put("nx6.vesk.test", RecordType::A, {.answers = {}, .authorities = {}, .way = W::Truncate});
  put("nx6.vesk.test", RecordType::AAAA, {Rcode::NXDomain, {}, {soa(10, 15)}});
  // One family has no data and the other fails. Since the failed one might have had an address,
  // the lookup must report the error and not "no data".
  put("gone6.vesk.test", RecordType::A, {Rcode::NoError, {}, {soa(30, 30)}});
  put("gone6.vesk.test", RecordType::AAAA, {.answers = {}, .authorities = {}, .way = W::Truncate});
  put("silent.vesk.test", RecordType::A, {.answers = {}, .authorities = {}, .way = W::Silent});
  put("silent.vesk.test", RecordType::AAAA, {.answers = {}, .authorities = {}, .way = W::Silent});
  // Answered only once the AAAA query has arrived: the two run at once.
  put("pair.vesk.test", RecordType::A,
      {Rcode::NoError, {addr("pair.vesk.test", "10.0.0.7", 30)}, {}, W::HoldUntilAaaa});
  put("pair.vesk.test", RecordType::AAAA, {Rcode::NoError, {addr("pair.vesk.test", "fd00::7", 30)}, {}});
  return z;
}

// The reply starts from the query's header, so the ID matches and the client accepts it. A
// truncated reply carries the question but no records. The encoded result is dereferenced
// unchecked, so the table must hold only records that can be encoded.
Bytes respond(const Message& q, const Served& s, bool truncated) {
  Message m;
  m.header = q.header;
  m.header.qr = true;
  m.header.ra = true;
  m.header.tc = truncated;
  m.questions = q.questions;
  m.set_rcode(s.rcode);
  if (!truncated) {
    m.answers = s.answers;
    m.authorities = s.authorities;
  }
  return *encode_message(m);
}

// Serves zone(); an unknown question is answered REFUSED.
class ZoneResponder {
 public:
  // The handler captures this, so the object must stay at its address for as long as the server
  // may call it.
  explicit ZoneResponder(boost::asio::io_context& io)
      : zone_(zone()), server_(io, UdpResponder::Handler([this](const Message& q, const UdpResponder::Endpoint& from) {
          return on_query(q, from);
        })) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  // Returns the datagrams to send for one question, each with its own destination. An empty list
  // means that the client hears nothing for now.
  std::vector<UdpResponder::Outgoing> on_query(const Message& q, const UdpResponder::Endpoint& from) {
    using W = Served::Way;
    // at() throws on a query without a question instead of reading past the end.
    const Question& question = q.questions.at(0);
    const ZoneKey key{question.name.to_lowercase().to_string(), question.qtype};
    const auto it = zone_.find(key);
    if (it == zone_.end()) return {{respond(q, {Rcode::Refused, {}, {}}, false), from}};
    const Served& s = it->second;
    std::vector<UdpResponder::Outgoing> out;
    switch (s.way) {
      case W::Silent:
        return {};
      case W::Truncate:
        return {{respond(q, s, true), from}};
      case W::HoldUntilAaaa:
        // The sender is stored with the reply, because the A and AAAA queries may come from
        // different ports. The key is the name alone, so that the AAAA question can find it.
        held_[key.first] = {respond(q, s, false), from};
        return {};
      case W::Answer:
        if (question.qtype == RecordType::AAAA) {
          // The held A reply goes out ahead of the AAAA one. A client that waited for the A answer
          // before asking for AAAA would time out instead.
          if (auto h = held_.find(key.first); h != held_.end()) out.push_back(std::move(h->second));
        }
        out.push_back({respond(q, s, false), from});
        return out;
    }
    return out;
  }

  std::map<ZoneKey, Served> zone_;
  std::map<std::string, UdpResponder::Outgoing> held_;
  // Declared last, so the tables its handler uses are built before the server and destroyed after
  // it.
  UdpResponder server_;
};

// An absent family prints "-" and a failed one "Failed", so the tables can tell "not asked or
// dropped" from "asked and failed". TTLs are cut down to whole seconds.
std::string show(const std::optional<FamilyAnswer>& a) {
  if (!a) return "-";
  switch (a->kind) {
    case FamilyAnswer::Kind::Addresses: {
      std::vector<std::string> ips;
      for (const auto& ip : a->addresses) ips.push_back(ip.to_string());
      return fmt::format("Addresses({};{}s)", fmt::join(ips, ","),
                         std::chrono::duration_cast<std::chrono::seconds>(a->ttl).count());
    }
    case FamilyAnswer::Kind::NoData:
      return fmt::format("NoData({}s)", std::chrono::duration_cast<std::chrono::seconds>(a->ttl).count());
    case FamilyAnswer::Kind::NxDomain:
      return fmt::format("NxDomain({}s)", std::chrono::duration_cast<std::chrono::seconds>(a->ttl).count());
    case FamilyAnswer::Kind::Failed:
      return "Failed";
  }
  return "?";
}

std::string show(const LookupResult& r) {
  if (!r) return "error " + r.error().display();
  return fmt::format("v4={} v6={}", show(r->ipv4), show(r->ipv6));
}

// The server member is declared before the label because the label's initializer reads its port.
class FamilyLookup : public vesk::test::AsyncTest {
 protected:
  ZoneResponder server{io_};
  std::string label = fmt::format("127.0.0.1:{}", server.port());

  UpstreamClientPtr client(milliseconds timeout = kUpstreamTimeout) {
    return std::make_shared<UpstreamClient>(UdpUpstream{{kFamilyLookupLoopback, server.port()}}, timeout);
  }
  LookupResult lookup(const UpstreamClientPtr& c, const char* host, QueryFamilies f, bool ipv6) {
    // The context is a local that the lookup may refer to while it runs. That is sound because
    // run() returns only when the lookup has ended.
    common::DialContext ctx;
    return run(lookup_set(c, host, f, ipv6, ctx));
  }
};

TEST_F(FamilyLookup, LookupSetOverTheResponseTable) {
  constexpr auto v4 = QueryFamilies::ipv4();
  constexpr auto v6 = QueryFamilies::ipv6();
  constexpr auto both = QueryFamilies::both();
  // The ipv6 flag cuts the AAAA half from a request for both families only: "fail" with v6 alone
  // and the flag off still reaches the server and gets its ServFail. The error text also depends
  // on the path, since a single family reports the rcode but both with the flag off reports "no
  // response". Family values 0 and 4 are neither a single family nor both, and are refused.
  const struct Case {
    const char* host;
    QueryFamilies families;
    bool ipv6;
    const char* want;
  } cases[] = {
      {"chain.vesk.test", v4, true, "v4=Addresses(10.0.0.1;120s) v6=-"},
      {"chain.vesk.test", v6, true, "v4=- v6=Addresses(fd00::1,fd00::2;100s)"},
      {"Chain.Vesk.Test", both, true, "v4=Addresses(10.0.0.1;120s) v6=Addresses(fd00::1,fd00::2;100s)"},
      {"chain.vesk.test", both, false, "v4=Addresses(10.0.0.1;120s) v6=-"},
      {"dup.vesk.test", v4, true, "v4=Addresses(10.0.0.1;40s) v6=-"},
      {"amb.vesk.test", v4, true, "v4=Addresses(10.0.0.3;70s) v6=-"},
      {"loop.vesk.test", v4, true, "v4=NoData(60s) v6=-"},
      {"nodata.vesk.test", v4, true, "v4=NoData(30s) v6=-"},
      {"nosoa.vesk.test", v4, true, "v4=NoData(0s) v6=-"},
      {"chaos.vesk.test", v4, true, "v4=NoData(0s) v6=-"},
      {"nx.vesk.test", v4, true, "v4=NxDomain(900s) v6=-"},
      {"nx.vesk.test", both, true, "v4=NxDomain(900s) v6=NxDomain(900s)"},
      // SERVFAIL on each path.
      {"fail.vesk.test", v4, true, "error upstream returned rcode ServFail"},
      {"fail.vesk.test", v6, false, "error upstream returned rcode ServFail"},
      {"fail.vesk.test", both, false, "error invalid response: no response"},
      {"fail.vesk.test", both, true, "v4=Failed v6=Failed"},
      // A failed AAAA query beside a good A answer leaves IPv6 absent.
      {"half.vesk.test", both, true, "v4=Addresses(10.0.0.5;60s) v6=-"},
      // NXDOMAIN for A answers both; so does AAAA's when A failed.
      {"nxa.vesk.test", both, true, "v4=NxDomain(20s) v6=NxDomain(20s)"},
      {"nx6.vesk.test", both, true, "v4=NxDomain(10s) v6=NxDomain(10s)"},
      // No address anywhere and a failed query: the failure is the result.
      {"gone6.vesk.test", both, true, "error io: Connection refused (os error 111)"},
      {"pair.vesk.test", both, true, "v4=Addresses(10.0.0.7;30s) v6=Addresses(fd00::7;30s)"},
      {"a..vesk.test", v4, true, "error invalid response: invalid query name"},
      {"a..vesk.test", both, true, "error invalid response: invalid query name"},
      {"chain.vesk.test", QueryFamilies{0}, true, "error invalid response: lookup_set requires a single family or BOTH"},
      {"chain.vesk.test", QueryFamilies{4}, true, "error invalid response: lookup_set requires a single family or BOTH"},
  };
  // One client serves all the cases, so a query that failed or was refused must not spoil the
  // next.
  const auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} {} ipv6={}", k.host, k.families, k.ipv6));
    const LookupResult r = lookup(c, k.host, k.families, k.ipv6);
    EXPECT_EQ(show(r), k.want);
    if (r) {
      // A lookup that succeeds names the upstream it used, as address and port.
      EXPECT_EQ(r->text, label);
    }
  }
}

TEST_F(FamilyLookup, QueryFamiliesKeepsTheLabelEmpty) {
  common::DialContext ctx;
  const LookupResult r = run(query_families(client(), "pair.vesk.test", /*ipv6=*/true, ctx));
  EXPECT_EQ(show(r), "v4=Addresses(10.0.0.7;30s) v6=Addresses(fd00::7;30s)");
  ASSERT_TRUE(r.has_value());
  // The label is put on by lookup_set(). Called directly, query_families() leaves it empty.
  EXPECT_EQ(r->text, "");
}

TEST_F(FamilyLookup, TimeOutCoversTheWholeLookup) {
  // 30 ms keeps the silent cases short, yet must still be long enough for the "pair" lookup over
  // loopback further down.
  const auto c = client(milliseconds(30));
  common::DialContext ctx;
  EXPECT_EQ(show(lookup(c, "silent.vesk.test", QueryFamilies::ipv4(), true)), "error query timed out after 30ms");
  // Two silent queries still end in one time-out error that names the single 30 ms limit.
  EXPECT_EQ(show(lookup(c, "silent.vesk.test", QueryFamilies::both(), true)), "error query timed out after 30ms");
  EXPECT_EQ(show(run(query_with_timeout(c, "silent.vesk.test", ctx))), "error query timed out after 30ms");
  EXPECT_EQ(show(run(query_with_timeout(c, "pair.vesk.test", ctx))),
            "v4=Addresses(10.0.0.7;30s) v6=Addresses(fd00::7;30s)");
  // Bootstrap clients have 3 s.
  const auto boot = bootstrap_clients(std::vector<common::SocketAddr>{{kFamilyLookupLoopback, server.port()}});
  // Only the configured limit is read and formatted, so the test does not wait for 3 s.
  EXPECT_EQ(DnsClientError::timeout(boot.at(0)->timeout()).display(), "query timed out after 3s");
}

TEST(MergeErrors, KeepsTheRightOne) {
  using E = std::optional<DnsClientError>;
  const E refused = DnsClientError::io(common::IoError::from_errno(ECONNREFUSED));
  const E unreachable = DnsClientError::io(common::IoError::from_errno(ENETUNREACH));
  const E oom = DnsClientError::io(common::IoError(common::IoErrorKind::OutOfMemory));
  // An I/O error by type, but without an OS code. The table uses it to show that the type alone
  // does not give an error precedence.
  const E eof = DnsClientError::io(common::IoError(common::IoErrorKind::UnexpectedEof, "early eof"));
  const E timeout = DnsClientError::timeout(std::chrono::seconds(5));
  const E invalid = DnsClientError::invalid_response("response ID mismatch");
  const E decode = DnsClientError::decode("message truncated at offset 12");
  // The later error wins unless only the earlier one is I/O-level, meaning that it has an OS code
  // or is out of memory. So refused stays over a later time-out, but gives way to a later
  // unreachable. An empty side yields to the other.
  const struct Case {
    const char* name;
    E earlier;
    E later;
    E want;
  } cases[] = {
      {"both empty", std::nullopt, std::nullopt, std::nullopt},
      {"later empty", invalid, std::nullopt, invalid},
      {"earlier empty", std::nullopt, timeout, timeout},
      {"os error over a time-out", refused, timeout, refused},
      {"a time-out over an invalid response", invalid, timeout, timeout},
      {"out of memory over a decode error", oom, decode, oom},
      {"an I/O error without OS code is not I/O-level", eof, decode, decode},
      {"two I/O-level errors: the later", refused, unreachable, unreachable},
      {"an I/O-level later error wins", timeout, refused, refused},
  };
  // Errors are compared by their display text, with "none" standing for no error.
  auto text = [](const E& e) { return e ? e->display() : std::string("none"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(merge_errors(c.earlier, c.later)), text(c.want));
  }
}

TEST(AnswerFromResponse, SoaWithBadDataAndOtherCodes) {
  Message m;
  m.header.qr = true;
  m.questions.push_back({name("x.vesk.test"), RecordType::A, RecordClass::IN});
  // Dropping the last byte leaves MINIMUM with three of its four bytes. If this record counted,
  // the result would be min(10, 5) = 5 s and not 70 s.
  Record cut = soa(10, 5);
  cut.rdata.resize(cut.rdata.size() - 1);
  m.authorities = {cut, soa(100, 70)};
  // A cut SOA counts for nothing; the whole one gives min(100, 70).
  EXPECT_EQ(show(answer_from_response(m, QueryFamilies::ipv4())), "NoData(70s)");
  m.set_rcode(Rcode::Refused);
  // The SOA records are still in the message, but an rcode other than NoError and NXDOMAIN makes
  // the answer a failure before they matter.
  EXPECT_EQ(show(answer_from_response(m, QueryFamilies::ipv4())), "Failed");
  // A question of another type collects nothing.
  m.set_rcode(Rcode::NoError);
  // The A record has the right owner and the caller asks for IPv4, yet the question's type decides
  // what is collected. The SOA from above still gives the 70 s.
  m.questions[0].qtype = RecordType::TXT;
  m.answers = {addr("x.vesk.test", "10.0.0.1", 5)};
  EXPECT_EQ(show(answer_from_response(m, QueryFamilies::ipv4())), "NoData(70s)");
}

}  // namespace
}  // namespace vesk::dns
