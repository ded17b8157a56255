// Stand-ins for the per-upstream family lookup and the error merge, so the
// resolver runs before the real ones exist.
// TODO(M1-25): replace both by lookup_set and merge_errors, then delete this
// file.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/dial_context.hpp"
#include "dns/client_error.hpp"
#include "dns/lookup_answer.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::dns {

// interim_lookup_set asks `client` for the A and/or AAAA records of `name`
// under the client's time-out (A before AAAA, one after the other).
boost::asio::awaitable<std::expected<LookupAnswer, DnsClientError>> interim_lookup_set(
    UpstreamClientPtr client, std::string name, QueryFamilies families, bool ipv6, common::DialContext& ctx);

// interim_merge_errors keeps the later error unless the earlier is an OS-level
// I/O error and the later is not.
std::optional<DnsClientError> interim_merge_errors(std::optional<DnsClientError> earlier,
                                                   std::optional<DnsClientError> later);

}  // namespace vesk::dns
