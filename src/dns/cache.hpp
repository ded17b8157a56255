// DnsCache: the resolver's answer cache. Per name it keeps the last answer of
// each address family with its own expiry; per address, the name that last
// resolved to it. Both sides are 16 shards of least-recently-used maps, each
// behind its own mutex that is held for one map operation only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/ip_addr.hpp"
#include "dns/lookup_answer.hpp"
#include "dns/lru_map.hpp"
#include "dns/upstream_client.hpp"

namespace vesk::dns {

inline constexpr std::size_t kCacheShards = 16;
inline constexpr std::size_t kForwardShardLimit = 256;
inline constexpr std::size_t kReverseShardLimit = 1024;
// A reverse entry outlives no answer, and no answer maps an address to a
// name for longer than this.
inline constexpr std::chrono::seconds kReverseTtlCap{600};

// Kinds of one family's part of an entry.
inline constexpr std::uint8_t kCacheKindAddresses = 0;
inline constexpr std::uint8_t kCacheKindNoData = 1;
inline constexpr std::uint8_t kCacheKindNxDomain = 2;

// CacheEntry: a forward entry. `families` bit 1 = IPv4 part present, bit 2 =
// IPv6 part present; `kinds` two bits per family (0-1 IPv4, 2-3 IPv6).
struct CacheEntry {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint ipv4_expiry{};
  TimePoint ipv6_expiry{};
  std::vector<common::IpAddr> addresses;  // both families, no duplicates
  SharedText label;
  std::uint8_t families = 0;
  std::uint8_t kinds = 0;
};

// Up to two addresses per family live inline.
using CachedAddrs = boost::container::small_vector<common::IpAddr, 2>;
using CachedAddrsBoth = boost::container::small_vector<common::IpAddr, 4>;

struct CachedFamily {
  enum class Kind : std::uint8_t { Addresses, NoData, NxDomain };
  Kind kind = Kind::NoData;
  CachedAddrs addresses;                   // Addresses only
  std::chrono::nanoseconds remaining{0};   // Addresses only
};

// CacheRead: the fresh parts of one entry.
struct CacheRead {
  std::optional<CachedFamily> ipv4;
  std::optional<CachedFamily> ipv6;
  CachedAddrsBoth addresses;               // IPv4 part first
  std::chrono::nanoseconds min_remaining{0};  // over the Addresses parts; 0 when none
};

// LiveCacheEntry: a copy of one entry with a fresh family, for listings.
struct LiveCacheEntry {
  SharedText name;
  CacheEntry entry;
};

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // The limits are per shard; tests shrink them, everything else keeps the
  // defaults. `now` is the monotonic clock unless a test injects its own.
  explicit DnsCache(NowFn now = {}, std::size_t forward_limit = kForwardShardLimit,
                    std::size_t reverse_limit = kReverseShardLimit);
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // get_fresh: the fresh parts of `name` (any case); absent when the name
  // has none, and an entry with no fresh part is removed. Allocates nothing
  // for names up to 255 bytes with at most two addresses per family.
  std::optional<CacheRead> get_fresh(std::string_view name);

  // store_answer writes the answer's IPv4 part, then its IPv6 part; Failed
  // and absent parts are skipped.
  void store_answer(std::string_view name, const LookupAnswer& answer);

  // merge_family: the single write. `family` must be exactly IPv4 or IPv6
  // (anything else is refused with a warning); `kind` is one of the
  // kCacheKind values.
  void merge_family(std::string_view name, QueryFamilies family, std::span<const common::IpAddr> addresses,
                    std::chrono::nanoseconds ttl, std::uint8_t kind, SharedText label);

  // reverse_get: the lower-cased name that last resolved to `address`, while
  // fresh; an expired entry is removed.
  SharedText reverse_get(const common::IpAddr& address);

  // live_entries: every entry with a fresh family, shard by shard, each
  // shard most recently used first. Recency is left untouched.
  std::vector<LiveCacheEntry> live_entries() const;

  // purge_and_list: shard by shard, holding only that shard's lock, removes
  // every entry with no family fresh at `now` and copies the others (each
  // shard most recently used first). Recency is left untouched.
  std::vector<LiveCacheEntry> purge_and_list(Clock::time_point now);

  // clear empties every forward shard, then every reverse shard, holding
  // one shard's lock at a time: lookups on other shards go on meanwhile,
  // and an answer stored into an already emptied shard stays.
  void clear();

  // fresh_addresses: the entry's addresses restricted to its families that
  // are fresh at `now`.
  static std::vector<common::IpAddr> fresh_addresses(const CacheEntry& entry, Clock::time_point now);

  Clock::time_point now() const { return now_(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const SharedText& s) const noexcept { return (*this)(std::string_view(*s)); }
  };
  struct TextEq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) noexcept { return s; }
    static std::string_view view(const SharedText& s) noexcept { return *s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a) == view(b);
    }
  };
  struct ReverseEntry {
    SharedText name;
    Clock::time_point expiry;
  };
  struct ForwardShard {
    mutable std::mutex mu;
    LruMap<SharedText, CacheEntry, TextHash, TextEq> map;
  };
  struct ReverseShard {
    std::mutex mu;
    LruMap<common::IpAddr, ReverseEntry> map;
  };

  NowFn now_;
  std::size_t forward_limit_;
  std::size_t reverse_limit_;
  std::array<ForwardShard, kCacheShards> forward_;
  std::array<ReverseShard, kCacheShards> reverse_;
};

// The operations under the system's names.
inline std::optional<CacheRead> dns_cache_get_fresh(DnsCache& cache, std::string_view name) {
  return cache.get_fresh(name);
}
inline void cache_store_answer(DnsCache& cache, std::string_view name, const LookupAnswer& answer) {
  cache.store_answer(name, answer);
}
inline void merge_family(DnsCache& cache, std::string_view name, QueryFamilies family,
                         std::span<const common::IpAddr> addresses, std::chrono::nanoseconds ttl,
                         std::uint8_t kind, SharedText label) {
  cache.merge_family(name, family, addresses, ttl, kind, std::move(label));
}
inline SharedText reverse_get(DnsCache& cache, const common::IpAddr& address) {
  return cache.reverse_get(address);
}

// cache_shard_index: FNV-1a 32-bit of the bytes, low 4 bits.
std::size_t cache_shard_index(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vesk::dns
