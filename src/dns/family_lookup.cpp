/*
 * Turns the A and AAAA exchanges with one upstream into a LookupAnswer. lookup_set runs either a
 * single exchange or query_families under the client's time-out, and each response passes through
 * answer_from_response, which sorts it by response code and has collect_addresses follow the
 * CNAMEs. A failed exchange travels as an error, while a bad response code travels as a
 * FamilyAnswer of kind Failed until a caller decides what it means. The dial context is held by
 * reference throughout, so it must outlive the awaitable.
 */
#include "dns/family_lookup.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/race.hpp"
#include "common/async/timeout.hpp"
#include "common/bytes/byte_reader.hpp"
#include "dns/exchange.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Kind = FamilyAnswer::Kind;
using FamilyResult = std::expected<FamilyAnswer, DnsClientError>;
using std::chrono::seconds;

std::unexpected<DnsClientError> family_lookup_invalid(const char* text) {
  return std::unexpected(DnsClientError::invalid_response(text));
}

// Whatever is not exactly ipv6() becomes A, so a both() value has to be split into single families
// before it gets here.
RecordType record_type_of(QueryFamilies family) {
  return family == QueryFamilies::ipv6() ? RecordType::AAAA : RecordType::A;
}

// soa_minimum: the MINIMUM field of an SOA record's data (RFC 1035 3.3.13),
// whose names the codec stored uncompressed.
std::optional<std::uint32_t> soa_minimum(const Record& r) {
  common::ByteReader rd(std::span<const std::uint8_t>(r.rdata));
  // Each name is a run of length-prefixed labels closed by a zero byte: the bytes 1, 'a', 0 are
  // read as length 1, skip 1, length 0, done. A compression pointer would be taken for a label
  // length.
  for (int name = 0; name < 2; ++name) {
    for (;;) {
      std::uint8_t len = 0;
      if (!rd.read_u8(len)) return std::nullopt;
      if (len == 0) break;
      if (!rd.skip(len)) return std::nullopt;
    }
  }
  std::uint32_t minimum = 0;
  // The 16 bytes are the serial, refresh, retry and expire fields, four bytes each, that precede
  // MINIMUM.
  if (!rd.skip(16) || !rd.read_u32(minimum)) return std::nullopt;
  return minimum;
}

seconds negative_ttl(const Message& m) {
  // Stays empty until a readable SOA is found, so that a genuine TTL of 0 is not mistaken for
  // having none yet.
  std::optional<std::uint32_t> ttl;
  for (const Record& r : m.authorities) {
    if (r.rtype != RecordType::SOA) continue;
    const auto minimum = soa_minimum(r);
    if (!minimum) continue;
    // A record TTL of 3600 with a MINIMUM of 300 gives 300; a second SOA yielding 60 then lowers
    // the result to 60.
    const std::uint32_t t = std::min(r.ttl, *minimum);
    ttl = ttl ? std::min(*ttl, t) : t;
  }
  return seconds(ttl.value_or(0));
}

// What the answer section says of one CNAME owner: ttl is the smallest among records that agree on
// the target, and ambiguous, once set by a differing target, is not cleared.
struct CnameEntry {
  Name target;
  std::uint32_t ttl = 0;
  bool ambiguous = false;
};

FamilyAnswer collect_addresses(const Message& m, QueryFamilies family) {
  FamilyAnswer out;
  // Provisional: answer_from_response replaces an empty result with NoData, which also covers the
  // early returns below.
  out.kind = Kind::Addresses;
  if (m.questions.empty()) return out;
  const Question& q = m.questions.front();
  if (q.qtype != RecordType::A && q.qtype != RecordType::AAAA) return out;

  // The CNAMEs are indexed before the walk so that the chain can be followed whatever order the
  // records arrive in.
  std::unordered_map<Name, CnameEntry> cnames;
  for (const Record& r : m.answers) {
    if (r.rtype != RecordType::CNAME || r.rclass != q.qclass) continue;
    auto target = record_target(r);
    if (!target) continue;
    auto [it, added] = cnames.try_emplace(r.name, CnameEntry{*target, r.ttl});
    if (added) continue;
    if (it->second.target == *target)
      it->second.ttl = std::min(it->second.ttl, r.ttl);
    else
      it->second.ambiguous = true;
  }

  // Walk the chain; a target already on it is not followed, so a loop ends.
  std::optional<std::uint32_t> ttl;
  auto count_ttl = [&](std::uint32_t t) { ttl = ttl ? std::min(*ttl, t) : t; };
  // Serves twice: as the loop guard during the walk, and afterwards as the set of names whose
  // address records are accepted.
  std::unordered_set<Name> owners{q.name};
  const Name* at = &q.name;
  for (;;) {
    const auto it = cnames.find(*at);
    if (it == cnames.end() || it->second.ambiguous) break;
    // With a -> b and b -> a, the first step adds b and the second is refused, leaving {a, b} and
    // only the first CNAME's TTL counted.
    if (!owners.insert(it->second.target).second) break;
    count_ttl(it->second.ttl);
    // Points into a map value, so cnames must not change during the walk.
    at = &it->second.target;
  }

  const RecordType wanted = record_type_of(family);
  for (const Record& r : m.answers) {
    if (r.rtype != wanted || r.rclass != q.qclass || !owners.contains(r.name)) continue;
    auto ip = record_ip(r);
    if (!ip) continue;
    out.addresses.push_back(*ip);
    count_ttl(r.ttl);
  }
  // A CNAME with TTL 300 leading to an address with TTL 60 gives 60, since the whole answer is
  // only as fresh as its shortest-lived link.
  out.ttl = seconds(ttl.value_or(0));
  return out;
}

bool is_io_level(const std::optional<DnsClientError>& e) {
  if (!e || e->kind() != DnsClientErrorKind::Io) return false;
  const common::IoError& io = e->io_error();
  return io.os_code().has_value() || io.kind() == common::IoErrorKind::OutOfMemory;
}

bool family_lookup_has_addresses(const std::optional<FamilyAnswer>& a) { return a && a->kind == Kind::Addresses; }

DnsClientError timed_out(const UpstreamClient& client) { return DnsClientError::timeout(client.timeout()); }

// family_query: one query of `family`'s type, class IN, read through
// answer_from_response.
awaitable<FamilyResult> family_query(UpstreamClientPtr client, Name name, QueryFamilies family,
                                     common::DialContext& ctx) {
  Query query{std::move(name), record_type_of(family)};
  auto asked = exchange(std::move(client), std::move(query), ctx);
  auto response = co_await std::move(asked);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A bad response code comes back as a Failed value, not as an error, so query_families can tell
  // it from a failed exchange.
  co_return answer_from_response(*response, family);
}

void set_entry(LookupAnswer& answer, QueryFamilies family, FamilyAnswer a) {
  (family == QueryFamilies::ipv6() ? answer.ipv6 : answer.ipv4) = std::move(a);
}

}  // namespace

FamilyAnswer answer_from_response(const Message& response, QueryFamilies family) {
  switch (response.rcode()) {
    case Rcode::NXDomain:
      return {Kind::NxDomain, {}, negative_ttl(response)};
    case Rcode::NoError: {
      FamilyAnswer a = collect_addresses(response, family);
      // A chain that ends without an address lands here, and the TTLs of its CNAMEs give way to
      // the negative TTL.
      if (a.addresses.empty()) return {Kind::NoData, {}, negative_ttl(response)};
      return a;
    }
    default:
      return {Kind::Failed, {}, {}};
  }
}

std::optional<DnsClientError> merge_errors(std::optional<DnsClientError> earlier,
                                           std::optional<DnsClientError> later) {
  if (!later) return earlier;
  // An earlier refused connection with an OS code survives a later time-out; if both are
  // I/O-level, the later one wins.
  if (is_io_level(earlier) && !is_io_level(later)) return earlier;
  return later;
}

awaitable<LookupResult> query_families(UpstreamClientPtr client, std::string host, bool ipv6,
                                       common::DialContext& ctx) {
  auto name = Name::parse(host);
  if (!name) co_return family_lookup_invalid("invalid query name");
  LookupAnswer answer;
  if (!ipv6) {
    auto asked = family_query(client, std::move(*name), QueryFamilies::ipv4(), ctx);
    auto a = co_await std::move(asked);
    if (!a) co_return std::unexpected(std::move(a.error()));
    // Only the A-only path turns Failed into an error; with both families asked, a Failed answer
    // is stored as that family's entry.
    if (a->kind == Kind::Failed) co_return family_lookup_invalid("no response");
    answer.ipv4 = std::move(*a);
    co_return answer;
  }

  // Both queries run together and both are awaited, whichever ends first.
  common::DialContext ctx4 = ctx.fork();
  // The queries hold references to both forks, so these live in this coroutine's frame until the
  // await below has finished.
  common::DialContext ctx6 = ctx.fork();
  auto both = common::all(family_query(client, *name, QueryFamilies::ipv4(), ctx4),
                          family_query(client, *name, QueryFamilies::ipv6(), ctx6));
  auto ended = co_await std::move(both);
  // Two layers: the outer result holds an exception if the coroutine threw, the inner one is the
  // FamilyResult.
  auto& [asked4, asked6] = ended.outcomes;
  // Only cancellation ends a query by an exception.
  if (!asked4) std::rethrow_exception(asked4.error());
  if (!asked6) std::rethrow_exception(asked6.error());
  auto& a = *asked4;
  auto& aaaa = *asked6;
  // NXDOMAIN speaks of the name and not of a record type, so it settles both families even if AAAA
  // brought addresses. The copy has to come before the move.
  if (a && a->kind == Kind::NxDomain) {
    answer.ipv4 = *a;
    answer.ipv6 = std::move(*a);
    co_return answer;
  }
  // Requires a failed A query: if A was answered, an NXDOMAIN for AAAA stays in the IPv6 entry
  // alone.
  if (!a && aaaa && aaaa->kind == Kind::NxDomain) {
    answer.ipv4 = *aaaa;
    answer.ipv6 = std::move(*aaaa);
    co_return answer;
  }
  if (a) answer.ipv4 = std::move(*a);
  if (aaaa) answer.ipv6 = std::move(*aaaa);
  // Moving the answers out above does not change whether a and aaaa hold values, so they can still
  // be tested. A NoData with a failed AAAA query returns the error; A addresses with a failed AAAA
  // query return the answer without an IPv6 entry.
  if (!family_lookup_has_addresses(answer.ipv4) && !family_lookup_has_addresses(answer.ipv6) && (!a || !aaaa)) {
    std::optional<DnsClientError> ea = a ? std::nullopt : std::optional(std::move(a.error()));
    std::optional<DnsClientError> e6 = aaaa ? std::nullopt : std::optional(std::move(aaaa.error()));
    // The dereference relies on the condition above: at least one error is set, and merge_errors
    // returns empty only when both are.
    co_return std::unexpected(*merge_errors(std::move(ea), std::move(e6)));
  }
  co_return answer;
}

awaitable<LookupResult> query_with_timeout(UpstreamClientPtr client, std::string host, common::DialContext& ctx) {
  // The reference stays valid across the await because client is copied, not moved, into the call
  // below.
  const UpstreamClient& c = *client;
  auto asked = query_families(client, std::move(host), /*ipv6=*/true, ctx);
  auto bounded = common::with_timeout(c.timeout(), std::move(asked));
  auto r = co_await std::move(bounded);
  // The outer result is empty on expiry; the inner one carries the lookup's own answer or error.
  if (!r) co_return std::unexpected(timed_out(c));
  co_return std::move(*r);
}

awaitable<LookupResult> lookup_set(UpstreamClientPtr client, std::string host, QueryFamilies families, bool ipv6,
                                   common::DialContext& ctx) {
  const UpstreamClient& c = *client;
  std::string label = upstream_label(c);
  if (families == QueryFamilies::ipv4() || families == QueryFamilies::ipv6()) {
    auto name = Name::parse(host);
    if (!name) co_return family_lookup_invalid("invalid query name");
    Query query{std::move(*name), record_type_of(families)};
    // Calls exchange directly, not family_query, because the error for a Failed answer needs the
    // response's code.
    auto asked = exchange(client, std::move(query), ctx);
    auto bounded = common::with_timeout(c.timeout(), std::move(asked));
    auto r = co_await std::move(bounded);
    if (!r) co_return std::unexpected(timed_out(c));
    if (!*r) co_return std::unexpected(std::move(r->error()));
    FamilyAnswer a = answer_from_response(**r, families);
    if (a.kind == Kind::Failed) co_return std::unexpected(DnsClientError::rcode((*r)->rcode()));
    LookupAnswer answer;
    answer.text = std::move(label);
    set_entry(answer, families, std::move(a));
    co_return answer;
  }
  if (families == QueryFamilies::both()) {
    auto asked = query_families(client, std::move(host), ipv6, ctx);
    auto bounded = common::with_timeout(c.timeout(), std::move(asked));
    auto r = co_await std::move(bounded);
    if (!r) co_return std::unexpected(timed_out(c));
    if (*r) (*r)->text = std::move(label);
    co_return std::move(*r);
  }
  co_return family_lookup_invalid("lookup_set requires a single family or BOTH");
}

}  // namespace vesk::dns
