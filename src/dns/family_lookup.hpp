// The addresses of one name from one upstream: the A and AAAA queries of a
// lookup, how their answers combine, how a response becomes a FamilyAnswer,
// and which of two upstream errors survives.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/dial_context.hpp"
#include "dns/client_error.hpp"
#include "dns/lookup_answer.hpp"
#include "dns/message.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::dns {

using LookupResult = std::expected<LookupAnswer, DnsClientError>;

// lookup_set asks `client` for the `families` addresses of `host`, bounded
// by the client's time-out (Timeout carrying it on expiry). IPv4 or IPv6
// alone: one query of that type, class IN; a response code other than
// NoError and NXDomain is the Rcode error. Both: query_families with `ipv6`.
// Other values: InvalidResponse "lookup_set requires a single family or
// BOTH". A host that is no DNS name: InvalidResponse "invalid query name".
// Answers carry the client's label. `ctx` goes into every exchange (a
// concurrent query gets a fork). Cancellation throws
// boost::system::system_error (operation_aborted) and drops the exchanges.
boost::asio::awaitable<LookupResult> lookup_set(UpstreamClientPtr client, std::string host, QueryFamilies families,
                                                bool ipv6, common::DialContext& ctx);

// query_families: with `ipv6` off one A query (a code other than NoError and
// NXDomain is InvalidResponse "no response"); with it on the A and AAAA
// queries at once, both awaited: an NXDOMAIN for A (or for AAAA when A
// failed) answers both families; otherwise each family gets its answer (a
// failed query leaves it absent) unless neither has an address and a query
// failed, when the error is merge_errors(A's, AAAA's). The label stays empty;
// no time-out of its own.
boost::asio::awaitable<LookupResult> query_families(UpstreamClientPtr client, std::string host, bool ipv6,
                                                    common::DialContext& ctx);

// query_with_timeout: query_families with IPv6 on, bounded by the client's
// time-out (Timeout carrying it on expiry).
boost::asio::awaitable<LookupResult> query_with_timeout(UpstreamClientPtr client, std::string host,
                                                        common::DialContext& ctx);

// merge_errors keeps `later` unless it is empty, or `earlier` is I/O-level
// (Io with an OS error code or of kind OutOfMemory) and `later` is not.
std::optional<DnsClientError> merge_errors(std::optional<DnsClientError> earlier,
                                           std::optional<DnsClientError> later);

// answer_from_response reads the answer for `family` (IPv4: A records, IPv6:
// AAAA) out of a validated response. NXDomain: NxDomain with the negative
// TTL. NoError: Addresses with the records of the question name and of the
// CNAME chain from it (same class; the chain stops at a name without CNAME,
// at an owner with CNAMEs to different targets and before a name already
// visited), TTL the smallest of the CNAMEs followed and the addresses taken;
// without addresses NoData with the negative TTL. Other codes: Failed. The
// negative TTL is the smallest min(TTL, MINIMUM) of the authority section's
// SOA records, 0 without one.
FamilyAnswer answer_from_response(const Message& response, QueryFamilies family);

}  // namespace vesk::dns
