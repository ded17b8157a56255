// The DNS routes that look into the current resolver: the cache listing, a
// lookup of one name, and the reset of the fake-IP pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/router.hpp"
#include "dns/cache.hpp"

namespace vesk::api {

inline constexpr std::uint64_t kDnsResultsDefaultLimit = 256;
inline constexpr std::uint64_t kDnsResultsMaxLimit = 1024;

// DnsResultsQuery: the query of GET /dns/results.
struct DnsResultsQuery {
  std::optional<std::string> search;
  std::optional<std::uint64_t> limit;
};

// dns_results_json: the listing of `cache` as a JSON array of
// {"name", "ips", "from_server" (left out when the entry has none), "ttl"}.
// One clock read; entries with no valid family are purged shard by shard
// under that shard's lock, the others copied; then, with no lock held, a
// stable byte sort by name, the search (trimmed, ASCII-lowered; a substring
// of the lowered name, of a listed address or of the lowered upstream name)
// and the limit (256 when absent, at most 1,024, 0 lists nothing).
std::string dns_results_json(dns::DnsCache& cache, const DnsResultsQuery& query);

// GET /dns/results: 200 with dns_results_json of the current resolver's
// cache ([] before DNS exists).
boost::asio::awaitable<ApiResponse> get_dns_results(ApiState& state, ApiRequest& request, const PathParams& params);

// POST /dns/query: {"name", "type"}; 200 with {"answer": the first address
// of a full lookup of "name", null for none or a failed lookup; "name"}.
// "type" is read and ignored.
boost::asio::awaitable<ApiResponse> post_dns_query(ApiState& state, ApiRequest& request, const PathParams& params);

// POST /cache/fakeip/flush: flushes the current resolver's IPv4 and then
// IPv6 fake-IP pool, each when present; 204 either way.
boost::asio::awaitable<ApiResponse> flush_fake_ip(ApiState& state, ApiRequest& request, const PathParams& params);

}  // namespace vesk::api
