// Resolver: turns host names into addresses through hosts, the answer cache,
// de-duplicated upstream lookups, nameserver policy, and the main and
// fallback upstream lists guarded by the fallback filter.
//
// Built whole (build_resolver, new_resolver), then shared and read by any
// number of tasks at once; only the cache and the singleflight tables change
// inside it. The fake-IP parts are attached by the configuration stage before
// the resolver is shared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/ip_addr.hpp"
#include "common/outbound/dial_context.hpp"
#include "dns/cache.hpp"
#include "dns/client_error.hpp"
#include "dns/fake_ip_filter.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/fallback_filter.hpp"
#include "dns/host_lookup.hpp"
#include "dns/hosts.hpp"
#include "dns/lookup_answer.hpp"
#include "dns/nameserver_policy.hpp"
#include "dns/singleflight.hpp"

namespace vesk::dns {

// kGraceWindow: how long an upstream list is still waited on after its first
// answer without addresses, for another upstream that has addresses.
inline constexpr std::chrono::milliseconds kGraceWindow{300};
// kFakeIpAnswerTtl: the TTL of answers handed out from the fake-IP pool.
inline constexpr std::chrono::seconds kFakeIpAnswerTtl{1};

// Enhanced-mode values of "dns.enhanced-mode".
inline constexpr std::uint8_t kEnhancedModeNormal = 0;
inline constexpr std::uint8_t kEnhancedModeRedirHost = 1;
inline constexpr std::uint8_t kEnhancedModeFakeIp = 2;

// LookupOutcome: addresses, an empty list when the name has none (an outcome,
// not an error), or the I/O error of the upstreams.
using LookupOutcome = std::expected<std::vector<common::IpAddr>, common::IoError>;

// UpstreamQuery: what one concurrent query of an upstream list gives: the
// best answer, if any, and the error kept by merging every failure.
struct UpstreamQuery {
  std::optional<LookupAnswer> answer;
  std::optional<DnsClientError> error;
};

// ResolverParts: everything a resolver is made of besides its own state.
struct ResolverParts {
  UpstreamList main;
  UpstreamList fallback;  // empty: no fallback upstreams
  std::shared_ptr<const HostsTable> hosts;
  std::shared_ptr<const NameserverPolicy> policy;
  std::shared_ptr<const FallbackFilter> fallback_filter;
  bool use_hosts = false;
  bool ipv6 = false;
  std::uint8_t enhanced_mode = kEnhancedModeNormal;
};

class Resolver final : public HostLookup, public std::enable_shared_from_this<Resolver> {
 public:
  // Always owned by a shared_ptr (make_shared): lookups keep it alive.
  // `cache_clock` is the cache's clock; tests hold one, everything else
  // keeps the monotonic clock.
  explicit Resolver(ResolverParts parts, DnsCache::NowFn cache_clock = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // ---- set-up, before the resolver is shared ----
  void set_fake_ip_filter(std::optional<FakeIpFilter> filter) { fake_ip_filter_ = std::move(filter); }
  void set_fake_ip_pools(FakeIpPoolPtr ipv4, FakeIpPoolPtr ipv6) {
    ipv4_pool_ = std::move(ipv4);
    ipv6_pool_ = std::move(ipv6);
  }
  void set_enhanced_mode(std::uint8_t mode) { parts_.enhanced_mode = mode; }

  // ---- what it holds ----
  const UpstreamList& main_upstreams() const noexcept { return parts_.main; }
  // fallback_upstreams: null when there are none.
  const UpstreamList* fallback_upstreams() const noexcept {
    return parts_.fallback.empty() ? nullptr : &parts_.fallback;
  }
  const HostsTable* hosts() const noexcept { return parts_.hosts.get(); }
  const std::shared_ptr<const HostsTable>& shared_hosts() const noexcept { return parts_.hosts; }
  const NameserverPolicy* nameserver_policy() const noexcept { return parts_.policy.get(); }
  const FallbackFilter* fallback_filter() const noexcept { return parts_.fallback_filter.get(); }
  const FakeIpFilter* fake_ip_filter() const noexcept { return fake_ip_filter_ ? &*fake_ip_filter_ : nullptr; }
  std::chrono::seconds fake_ip_ttl() const noexcept { return kFakeIpAnswerTtl; }
  const FakeIpPoolPtr& ipv4_pool() const noexcept { return ipv4_pool_; }
  const FakeIpPoolPtr& ipv6_pool() const noexcept { return ipv6_pool_; }
  bool use_hosts() const noexcept { return parts_.use_hosts; }
  bool ipv6() const noexcept { return parts_.ipv6; }
  std::uint8_t enhanced_mode() const noexcept { return parts_.enhanced_mode; }
  DnsCache& cache() const noexcept { return *cache_; }
  // singleflight_in_flight: names being looked up upstream right now.
  std::size_t singleflight_in_flight() const;

  // ---- lookups (any task; the resolver stays alive for the call) ----

  // lookup: hosts, then the cache, then one de-duplicated upstream lookup of
  // the families the cache lacks. Addresses pass strip_fake_ips. Whatever the
  // upstreams dial runs with `ctx` (the leader's, when several tasks wait on
  // one lookup). Cancellation throws system_error(operation_aborted).
  boost::asio::awaitable<LookupOutcome> lookup(common::DialContext& ctx, std::string host) override;

  // resolve_first_ip: the first address of lookup; none for no address.
  boost::asio::awaitable<std::expected<std::optional<common::IpAddr>, common::IoError>> resolve_first_ip(
      common::DialContext& ctx, std::string host);

  // pre_resolve_hint: resolve_first_ip with an error logged at debug level
  // and dropped.
  boost::asio::awaitable<std::optional<common::IpAddr>> pre_resolve_hint(common::DialContext& ctx, std::string host);

  // lookup_families: the de-duplicated upstream lookup of exactly `families`
  // (not empty). The leader routes, stores the answer in the cache and
  // decides with finish_lookup; waiters get the same result.
  boost::asio::awaitable<InnerResult> lookup_families(common::DialContext& ctx, std::string name,
                                                      QueryFamilies families);

  // query_fallback: query_upstream over the fallback list; nothing at once
  // without one.
  boost::asio::awaitable<UpstreamQuery> query_fallback(common::DialContext& ctx, std::string name,
                                                       QueryFamilies families);

  // is_fake_ip: `addr` lies in the range of the IPv4 or the IPv6 pool.
  bool is_fake_ip(const common::IpAddr& addr) const noexcept;

  // strip_fake_ips keeps, in order, the addresses that are not fake and, with
  // IPv6 off, not IPv6; none when nothing is kept.
  std::optional<std::vector<common::IpAddr>> strip_fake_ips(std::span<const common::IpAddr> addrs) const;

  // resolve_cached: hosts (when used) and fresh cache entries only; never
  // queries, never waits. None when nothing is known.
  std::optional<std::vector<common::IpAddr>> resolve_cached(std::string_view host) const;

 private:
  boost::asio::awaitable<UpstreamQuery> route(common::DialContext& ctx, const std::string& name,
                                              QueryFamilies families);

  ResolverParts parts_;
  std::optional<FakeIpFilter> fake_ip_filter_;
  FakeIpPoolPtr ipv4_pool_;
  FakeIpPoolPtr ipv6_pool_;
  std::unique_ptr<DnsCache> cache_;
  std::unique_ptr<std::array<SingleflightTable, 3>> singleflight_;
};

using ResolverPtr = std::shared_ptr<Resolver>;

// singleflight_slot: IPv4 -> 0, IPv6 -> 1, both -> 2.
std::size_t singleflight_slot(QueryFamilies families) noexcept;

// query_upstream asks every upstream at once and takes results as they
// complete, TTLs clamped: the first answer with addresses wins and the
// other exchanges are dropped; the first answer without addresses is held
// and opens a kGraceWindow for the rest; a negative answer replaces a held
// one that is not. Failures are logged at debug level ("DNS upstream query
// failed") and merged. An empty list answers nothing at once.
boost::asio::awaitable<UpstreamQuery> query_upstream(UpstreamList upstreams, std::string name,
                                                     QueryFamilies families, bool ipv6, common::DialContext& ctx);

// finish_lookup: an answer with addresses or negative for `families` wins;
// else the error, if any; else the answer (possibly none).
InnerResult finish_lookup(std::optional<LookupAnswer> answer, std::optional<DnsClientError> error,
                          QueryFamilies families);

}  // namespace vesk::dns
