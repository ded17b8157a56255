/*
 * Looks up the addresses of a name at one upstream with exchanges that run one after the other
 * under a single time-out. interim_lookup_set checks the families and the name, then bounds run,
 * which calls ask once per family and combines the results. With both families wanted and IPv6 on,
 * an error from one query is held back until the other has ended, since the other may still supply
 * the answer.
 */
#include "dns/interim_lookup.hpp"

#include <algorithm>
#include <limits>

#include "common/async/timeout.hpp"
#include "dns/exchange.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;

using Seconds = std::chrono::seconds;

// MINIMUM is the last field of SOA data, so it is read from the final four bytes, big-endian,
// without parsing the names before it. Bytes 0, 0, 1, 44 make 300; with a record TTL of 60 the
// result is 60. The size check keeps the pointer inside the data.
Seconds negative_ttl(const Message& m) {
  std::optional<std::uint32_t> best;
  for (const Record& r : m.authorities) {
    if (r.rtype != RecordType::SOA || r.rdata.size() < 4) continue;
    const auto* p = r.rdata.data() + r.rdata.size() - 4;
    const std::uint32_t minimum = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    const std::uint32_t ttl = std::min(r.ttl, minimum);
    best = best ? std::min(*best, ttl) : ttl;
  }
  return Seconds(best.value_or(0));
}

FamilyAnswer answer_of(const Message& m, RecordType type) {
  FamilyAnswer a;
  if (m.rcode() == Rcode::NXDomain) {
    a.kind = FamilyAnswer::Kind::NxDomain;
    a.ttl = negative_ttl(m);
    return a;
  }
  if (m.rcode() != Rcode::NoError) return a;  // Failed
  // A neutral start for std::min; it is used as the TTL only if at least one address was taken.
  std::uint32_t ttl = std::numeric_limits<std::uint32_t>::max();
  for (const Record& r : m.answers) {
    // Records are picked by type alone; owner names and the TTLs of CNAME records play no part.
    if (r.rtype != type) continue;
    if (auto ip = record_ip(r)) {
      a.addresses.push_back(*ip);
      ttl = std::min(ttl, r.ttl);
    }
  }
  if (a.addresses.empty()) {
    a.kind = FamilyAnswer::Kind::NoData;
    a.ttl = negative_ttl(m);
  } else {
    a.kind = FamilyAnswer::Kind::Addresses;
    a.ttl = Seconds(ttl);
  }
  return a;
}

// The response code travels beside the answer because kind Failed does not say which code caused
// it, and run needs it for the Rcode error.
asio::awaitable<std::expected<std::pair<FamilyAnswer, Rcode>, DnsClientError>> ask(UpstreamClientPtr client,
                                                                                    Name name, RecordType type,
                                                                                    common::DialContext& ctx) {
  auto op = exchange(std::move(client), Query{std::move(name), type}, ctx);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::pair{answer_of(*r, type), r->rcode()};
}

asio::awaitable<std::expected<LookupAnswer, DnsClientError>> run(UpstreamClientPtr client, Name name,
                                                                  QueryFamilies families, bool ipv6,
                                                                  common::DialContext& ctx) {
  LookupAnswer out;
  if (families == QueryFamilies::ipv4() || families == QueryFamilies::ipv6()) {
    const bool v4 = families == QueryFamilies::ipv4();
    auto op = ask(client, name, v4 ? RecordType::A : RecordType::AAAA, ctx);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->first.kind == FamilyAnswer::Kind::Failed) co_return std::unexpected(DnsClientError::rcode(r->second));
    (v4 ? out.ipv4 : out.ipv6) = std::move(r->first);
    co_return out;
  }
  // Reached for both families. The second query starts only after the first has ended, so both can
  // use ctx without a fork, and a slow A exchange leaves less of the time-out for AAAA.
  auto a_op = ask(client, name, RecordType::A, ctx);
  auto a = co_await std::move(a_op);
  if (!ipv6) {
    // With IPv6 on, an A error is not returned at this point, so AAAA is still asked.
    if (!a) co_return std::unexpected(std::move(a.error()));
    if (a->first.kind == FamilyAnswer::Kind::Failed) co_return std::unexpected(DnsClientError::invalid_response("no response"));
    out.ipv4 = std::move(a->first);
    co_return out;
  }
  auto aaaa_op = ask(client, name, RecordType::AAAA, ctx);
  auto aaaa = co_await std::move(aaaa_op);
  const auto nx = [](const auto& r) { return r && r->first.kind == FamilyAnswer::Kind::NxDomain; };
  // A's NXDOMAIN wins over whatever AAAA said, while AAAA's counts only if the A query failed. If
  // A gave NoData and AAAA gave NXDOMAIN, each family keeps its own answer.
  if (nx(a) || (!a && nx(aaaa))) {
    const FamilyAnswer& n = nx(a) ? a->first : aaaa->first;
    out.ipv4 = n;
    out.ipv6 = n;
    co_return out;
  }
  if (a) out.ipv4 = std::move(a->first);
  if (aaaa) out.ipv6 = std::move(aaaa->first);
  // A response of kind Failed still counts as obtained, so two of them are returned as entries; an
  // error needs a failed exchange. That also guarantees the merge one error to return.
  if (!has_addresses(out) && (!a || !aaaa))
    co_return std::unexpected(*interim_merge_errors(a ? std::nullopt : std::optional(a.error()),
                                                    aaaa ? std::nullopt : std::optional(aaaa.error())));
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<LookupAnswer, DnsClientError>> interim_lookup_set(UpstreamClientPtr client,
                                                                                std::string name,
                                                                                QueryFamilies families, bool ipv6,
                                                                                common::DialContext& ctx) {
  // Accepts 1, 2 and 3 and refuses 0 or 4. It has to precede run, which treats every value other
  // than the two single families as both.
  if (families.bits < 1 || families.bits > 3)
    co_return std::unexpected(DnsClientError::invalid_response("lookup_set requires a single family or BOTH"));
  auto parsed = Name::parse(name);
  if (!parsed) co_return std::unexpected(DnsClientError::invalid_response("invalid query name"));
  // The time-out and the label are read now because client is moved into run below.
  const auto timeout = client->timeout();
  const std::string label = upstream_label(*client);
  auto op = common::with_timeout(timeout, run(std::move(client), std::move(*parsed), families, ipv6, ctx));
  auto r = co_await std::move(op);
  // An empty outer result means the time-out expired; the lookup's own error sits in the inner one
  // and is passed on unchanged.
  if (!r) co_return std::unexpected(DnsClientError::timeout(timeout));
  if (*r) (*r)->text = label;
  co_return std::move(*r);
}

std::optional<DnsClientError> interim_merge_errors(std::optional<DnsClientError> earlier,
                                                   std::optional<DnsClientError> later) {
  if (!later) return earlier;
  const auto os_level = [](const DnsClientError& e) {
    return e.kind() == DnsClientErrorKind::Io &&
           (e.io_error().os_code() || e.io_error().kind() == common::IoErrorKind::OutOfMemory);
  };
  // An earlier error with an OS code outlives a later time-out, but gives way to a later OS-level
  // error.
  if (earlier && os_level(*earlier) && !os_level(*later)) return earlier;
  return later;
}

}  // namespace vesk::dns
