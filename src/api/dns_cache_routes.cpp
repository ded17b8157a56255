/*
 * Serves the cache listing, a single-name lookup and the fake-IP reset, each on whichever resolver
 * `state` holds at the time of the call. Without a resolver the routes still succeed, with an
 * empty list, a null answer or a bare 204. The listing works on copies taken out of the cache,
 * then sorts, filters and cuts them, and judges every entry against one clock reading. Listing
 * also changes the cache, because expired entries are purged on the way.
 */
#include "api/dns_cache_routes.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "api/extract.hpp"
#include "api/json_text.hpp"
#include "common/ascii_case.hpp"
#include "common/unicode_text.hpp"
#include "dns/resolver.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::api {
namespace {

namespace asio = boost::asio;
using CacheClock = dns::DnsCache::Clock;

// Works on a copy and changes ASCII letters only, so the bytes of UTF-8 text stay intact and "É"
// does not match "é".
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = common::ascii_lower(c);
  return out;
}

// A family counts only if its bit is set and its deadline is strictly later than `now`; an entry
// due exactly at `now` has expired. `bit` must be one single family, since anything but kIpv4 is
// checked against the IPv6 deadline.
bool family_valid(const dns::CacheEntry& entry, std::uint8_t bit, CacheClock::time_point now) {
  const auto deadline = bit == dns::QueryFamilies::kIpv4 ? entry.ipv4_expiry : entry.ipv6_expiry;
  return (entry.families & bit) != 0 && deadline > now;
}

// The whole seconds from `now` to the later valid deadline; 0 with none.
std::int64_t whole_seconds_left(const dns::CacheEntry& entry, CacheClock::time_point now) {
  std::optional<CacheClock::time_point> latest;
  for (const std::uint8_t bit : {dns::QueryFamilies::kIpv4, dns::QueryFamilies::kIpv6}) {
    if (!family_valid(entry, bit, now)) continue;
    const auto deadline = bit == dns::QueryFamilies::kIpv4 ? entry.ipv4_expiry : entry.ipv6_expiry;
    if (!latest || deadline > *latest) latest = deadline;
  }
  if (!latest) return 0;
  // Truncates: with IPv4 valid for 12.9 s and IPv6 for 59.9 s the result is 59. A row with less
  // than a second left shows 0 although it is still valid.
  return std::chrono::duration_cast<std::chrono::seconds>(*latest - now).count();
}

// `search` must already be lowered by the caller; only the name and the upstream text are lowered
// here, the addresses being compared as printed. Each field is searched separately, so a match
// cannot span two of them.
bool dns_row_matches(std::string_view search, std::string_view name, const std::vector<std::string>& ips,
                     const dns::SharedText& from_server) {
  if (search.empty()) return true;
  if (ascii_lowered(name).find(search) != std::string::npos) return true;
  for (const std::string& ip : ips)
    if (ip.find(search) != std::string::npos) return true;
  return from_server && ascii_lowered(*from_server).find(search) != std::string::npos;
}

void append_dns_row(std::string& out, std::string_view name, const std::vector<std::string>& ips,
                    const dns::SharedText& from_server, std::int64_t ttl) {
  out += "{\"name\":";
  append_json_string(out, name);
  out += ",\"ips\":[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, ips[i]);
  }
  out.push_back(']');
  if (from_server) {
    out += ",\"from_server\":";
    append_json_string(out, *from_server);
  }
  out += ",\"ttl\":";
  // The floor of 0 guards the cast: a ttl of -1 would otherwise print as 18446744073709551615.
  append_json_uint(out, static_cast<std::uint64_t>(std::max<std::int64_t>(ttl, 0)));
  out.push_back('}');
}

struct DnsQueryRequest {
  std::string name;
  std::optional<std::string> type;
};

}  // namespace

std::string dns_results_json(dns::DnsCache& cache, const DnsResultsQuery& query) {
  const std::uint64_t limit = std::min(query.limit.value_or(kDnsResultsDefaultLimit), kDnsResultsMaxLimit);
  // Returns before the cache is touched, so a limit of 0 purges nothing either.
  if (limit == 0) return "[]";
  const std::string search = ascii_lowered(common::trim_white_space(query.search.value_or("")));
  // Taken from the cache's own clock and used for the purge, the family checks and the ttl alike.
  // A second reading could make a family expire between two steps, leaving a row whose addresses
  // and ttl disagree.
  const CacheClock::time_point now = cache.now();
  std::vector<dns::LiveCacheEntry> entries = cache.purge_and_list(now);
  // Every shard lock is released from here on.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const dns::LiveCacheEntry& a, const dns::LiveCacheEntry& b) { return *a.name < *b.name; });
  std::string out = "[";
  std::uint64_t kept = 0;
  std::vector<std::string> ips;
  for (const dns::LiveCacheEntry& live : entries) {
    const dns::CacheEntry& entry = live.entry;
    ips.clear();
    for (const common::IpAddr& address : entry.addresses) {
      const std::uint8_t bit = address.family() == common::IpFamily::V4 ? dns::QueryFamilies::kIpv4
                                                                        : dns::QueryFamilies::kIpv6;
      // An entry survives the purge with one valid family, so addresses of the expired one are
      // dropped here. If IPv4 has expired and IPv6 has 30 s left, only the IPv6 addresses are
      // listed and searched. A valid family without addresses gives a row with empty "ips".
      if (family_valid(entry, bit, now)) ips.push_back(address.to_string());
    }
    if (!dns_row_matches(search, *live.name, ips, entry.label)) continue;
    if (kept > 0) out.push_back(',');
    append_dns_row(out, *live.name, ips, entry.label, whole_seconds_left(entry, now));
    // `kept` counts written rows, not visited entries: with a limit of 2 and matches at positions
    // 1, 4 and 7, the loop stops after the 4th. It also places the commas, as skipped entries must
    // leave none.
    if (++kept == limit) break;
  }
  out.push_back(']');
  return out;
}

asio::awaitable<ApiResponse> get_dns_results(ApiState& state, ApiRequest& request, const PathParams&) {
  auto q = query<DnsResultsQuery>(request, field("search", &DnsResultsQuery::search),
                                  field("limit", &DnsResultsQuery::limit));
  if (!q) co_return rejection_response(q.error());
  // Fetched once and kept in a local, so the null test and the cache access concern the same
  // resolver even if the current one is replaced meanwhile.
  const dns::ResolverPtr resolver = state.current_resolver();
  if (!resolver) co_return json_response("[]");
  co_return json_response(dns_results_json(resolver->cache(), *q));
}

asio::awaitable<ApiResponse> post_dns_query(ApiState& state, ApiRequest& request, const PathParams&) {
  auto body = json_body<DnsQueryRequest>(request, field("name", &DnsQueryRequest::name),
                                         field("type", &DnsQueryRequest::type));
  if (!body) co_return rejection_response(body.error());
  // Stays empty without a resolver, on a failed lookup and when no address was found. The client
  // gets 200 with null in all three cases and cannot tell them apart.
  std::optional<common::IpAddr> answer;
  if (const dns::ResolverPtr resolver = state.current_resolver()) {
    // The context, the resolver pointer and the body are locals of this coroutine, so they stay
    // alive while the lookup is suspended.
    common::DialContext ctx;
    auto lookup_op = resolver->resolve_first_ip(ctx, body->name);
    auto found = co_await std::move(lookup_op);
    if (found) answer = *found;
  }
  std::string out = "{\"answer\":";
  if (answer)
    append_json_string(out, answer->to_string());
  else
    out += "null";
  out += ",\"name\":";
  append_json_string(out, body->name);
  out.push_back('}');
  co_return json_response(std::move(out));
}

asio::awaitable<ApiResponse> flush_fake_ip(ApiState& state, ApiRequest&, const PathParams&) {
  // Both pools are taken from one resolver pointer, so a replacement between the two flushes
  // cannot split them across resolvers.
  if (const dns::ResolverPtr resolver = state.current_resolver()) {
    if (const dns::FakeIpPoolPtr& pool = resolver->ipv4_pool()) pool->flush_fake_ip_pool();
    if (const dns::FakeIpPoolPtr& pool = resolver->ipv6_pool()) pool->flush_fake_ip_pool();
  }
  co_return status_response(204);
}

}  // namespace vesk::api
