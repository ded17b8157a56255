/*
 * Stores DNS answers by lower-cased name and by address, and serves them until they expire. A
 * stored answer goes through merge_family once per address family; that writes the reverse entries
 * first, then rebuilds the name's forward entry from the new part and whatever is still fresh in
 * the old one. Expiry is checked when an entry is read, listed or merged, against a time taken
 * before the shard is locked. No method holds two shard locks at once, so there is no lock order
 * to keep.
 */
#include "dns/cache.hpp"

#include <algorithm>
#include <utility>

#include "common/crypto/checksum.hpp"
#include "common/log.hpp"
#include "common/short_text.hpp"

namespace vesk::dns {

namespace {

constexpr std::string_view kTarget = "vesk_dns::cache";

using Clock = DnsCache::Clock;

std::uint8_t family_bit(common::IpFamily f) noexcept {
  return f == common::IpFamily::V4 ? QueryFamilies::kIpv4 : QueryFamilies::kIpv6;
}
int kind_shift(std::uint8_t bit) noexcept { return bit == QueryFamilies::kIpv4 ? 0 : 2; }
// Unpacks one family's two bits: kinds 0b1001 gives 1 (no data) for IPv4 and 2 (no such name) for
// IPv6.
std::uint8_t kind_of(const CacheEntry& e, std::uint8_t bit) noexcept {
  return (e.kinds >> kind_shift(bit)) & 3u;
}
Clock::time_point& expiry_of(CacheEntry& e, std::uint8_t bit) noexcept {
  return bit == QueryFamilies::kIpv4 ? e.ipv4_expiry : e.ipv6_expiry;
}
Clock::time_point expiry_of(const CacheEntry& e, std::uint8_t bit) noexcept {
  return bit == QueryFamilies::kIpv4 ? e.ipv4_expiry : e.ipv6_expiry;
}
// The families bit guards against reading the default expiry of an absent part. The comparison is
// strict, so a part stored with a TTL of zero, whose expiry equals the time of storing, is stale
// from the start.
bool is_fresh(const CacheEntry& e, std::uint8_t bit, Clock::time_point now) noexcept {
  return (e.families & bit) != 0 && now < expiry_of(e, bit);
}

// Saturates instead of wrapping for absurd TTLs; a negative TTL is none.
Clock::time_point add_ttl(Clock::time_point now, std::chrono::nanoseconds ttl) noexcept {
  if (ttl <= std::chrono::nanoseconds::zero()) return now;
  // Comparing the TTL with the room left before the clock's maximum avoids doing the addition that
  // would overflow.
  const auto room = Clock::time_point::max() - now;
  if (ttl >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(ttl);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// LowerName: the ASCII-lower-cased name, on the stack for names of DNS size.
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    char* out = buf_;
    if (name.size() > sizeof buf_) {
      heap_.resize(name.size());
      out = heap_.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    view_ = std::string_view(out, name.size());
  }
  // view_ points into this object's own buffer or string, so a member-wise copy would refer to the
  // source's storage.
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  char buf_[256];
  std::string heap_;
  std::string_view view_;
};

template <class Out>
void append_family(Out& out, const std::vector<common::IpAddr>& addrs, std::uint8_t bit) {
  for (const auto& a : addrs)
    if (family_bit(a.family()) == bit) out.push_back(a);
}

}  // namespace

// The mask works as a modulo because kCacheShards is a power of two: a hash ending in 0x2b goes to
// shard 11. With a count such as 12, some shards would stay unused.
std::size_t cache_shard_index(std::span<const std::uint8_t> bytes) noexcept {
  return common::crypto::fnv1a32(bytes) & (kCacheShards - 1);
}

DnsCache::DnsCache(NowFn now, std::size_t forward_limit, std::size_t reverse_limit)
    : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })),
      forward_limit_(forward_limit),
      reverse_limit_(reverse_limit) {}

std::optional<CacheRead> DnsCache::get_fresh(std::string_view name) {
  const LowerName key(name);
  ForwardShard& shard = forward_[cache_shard_index(as_bytes(key.view()))];
  const auto now = now_();
  std::lock_guard lock(shard.mu);
  CacheEntry* e = shard.map.get(key.view());
  if (e == nullptr) return std::nullopt;
  const bool v4 = is_fresh(*e, QueryFamilies::kIpv4, now);
  const bool v6 = is_fresh(*e, QueryFamilies::kIpv6, now);
  // An entry is dropped when both families are stale; with one still fresh it stays, and the loop
  // below skips the other. The pointer e is not used after the removal.
  if (!v4 && !v6) {
    shard.map.remove(key.view());
    return std::nullopt;
  }
  CacheRead r;
  bool any_addresses = false;
  for (std::uint8_t bit : {QueryFamilies::kIpv4, QueryFamilies::kIpv6}) {
    if (!is_fresh(*e, bit, now)) continue;
    CachedFamily part;
    append_family(part.addresses, e->addresses, bit);
    // The result's kind follows from the addresses found, not from the stored kind alone: a part
    // stored as addresses but with an empty list is reported as NoData.
    if (!part.addresses.empty()) {
      part.kind = CachedFamily::Kind::Addresses;
      part.remaining = expiry_of(*e, bit) - now;
      r.addresses.insert(r.addresses.end(), part.addresses.begin(), part.addresses.end());
      // The first address part sets the minimum outright, since min_remaining starts at 0 and
      // std::min would keep it there. With 30 s left for IPv4 and 12 s for IPv6 the result is 12
      // s.
      r.min_remaining = any_addresses ? std::min(r.min_remaining, part.remaining) : part.remaining;
      any_addresses = true;
    } else {
      part.kind = kind_of(*e, bit) == kCacheKindNxDomain ? CachedFamily::Kind::NxDomain : CachedFamily::Kind::NoData;
    }
    (bit == QueryFamilies::kIpv4 ? r.ipv4 : r.ipv6) = std::move(part);
  }
  return r;
}

void DnsCache::store_answer(std::string_view name, const LookupAnswer& answer) {
  auto store = [&](const std::optional<FamilyAnswer>& part, QueryFamilies family) {
    if (!part) return;
    switch (part->kind) {
      case FamilyAnswer::Kind::Addresses:
        merge_family(name, family, part->addresses, part->ttl, kCacheKindAddresses,
                     std::make_shared<const std::string>(answer.text));
        break;
      case FamilyAnswer::Kind::NoData:
        merge_family(name, family, {}, part->ttl, kCacheKindNoData, std::make_shared<const std::string>(answer.text));
        break;
      case FamilyAnswer::Kind::NxDomain:
        merge_family(name, family, {}, part->ttl, kCacheKindNxDomain,
                     std::make_shared<const std::string>(answer.text));
        break;
      // A failed lookup writes nothing, so an earlier answer for that family goes on being served
      // until its own expiry.
      case FamilyAnswer::Kind::Failed:
        break;
    }
  };
  store(answer.ipv4, QueryFamilies::ipv4());
  store(answer.ipv6, QueryFamilies::ipv6());
}

void DnsCache::merge_family(std::string_view name, QueryFamilies family, std::span<const common::IpAddr> addresses,
                            std::chrono::nanoseconds ttl, std::uint8_t kind, SharedText label) {
  if (family != QueryFamilies::ipv4() && family != QueryFamilies::ipv6()) {
    VESK_WARN(kTarget, "merge_family requires a single family (IPV4/IPV6), got {}; refusing to merge", family);
    return;
  }
  const std::uint8_t bit = family.bits;
  const std::uint8_t other = bit ^ (QueryFamilies::kIpv4 | QueryFamilies::kIpv6);
  const auto now = now_();
  const auto family_expiry = add_ttl(now, ttl);
  // The cap applies to the reverse side alone: a TTL of 3600 s gives 600 s here, while the forward
  // part keeps the full 3600 s.
  const auto reverse_expiry = add_ttl(now, std::min<std::chrono::nanoseconds>(ttl, kReverseTtlCap));

  std::string lowered;
  common::push_ascii_lowercase(lowered, name);
  // One shared string serves as the forward key and as the name in the reverse entries.
  const auto key = std::make_shared<const std::string>(std::move(lowered));

  for (const auto& a : addresses) {
    ReverseShard& shard = reverse_[cache_shard_index(a.bytes())];
    std::lock_guard lock(shard.mu);
    shard.map.put(a, ReverseEntry{key, reverse_expiry});
    // One eviction is enough, as a put adds at most one entry. The forward map below relies on the
    // same.
    if (shard.map.size() > reverse_limit_) shard.map.pop_lru();
  }

  ForwardShard& shard = forward_[cache_shard_index(as_bytes(*key))];
  std::lock_guard lock(shard.mu);
  CacheEntry next;
  next.label = std::move(label);
  std::vector<common::IpAddr> merged;
  // This points into the map, so everything wanted from the old entry has to be copied into next
  // and merged before the put below replaces it.
  const CacheEntry* old = shard.map.get(std::string_view(*key));
  bool keep = false;
  if (old != nullptr) {
    // Carries the other family over with its own expiry. If it is stale, it is left out and its
    // addresses vanish with the old entry.
    if (is_fresh(*old, other, now)) {
      append_family(merged, old->addresses, other);
      expiry_of(next, other) = expiry_of(*old, other);
      next.families |= other;
      next.kinds |= static_cast<std::uint8_t>(kind_of(*old, other) << kind_shift(other));
    }
    // A fresh no-such-name or address part outranks a later no-data answer.
    if (is_fresh(*old, bit, now) && addresses.empty() && kind == kCacheKindNoData) {
      const auto before = merged.size();
      append_family(merged, old->addresses, bit);
      const bool has_addresses = merged.size() != before;
      if (has_addresses || kind_of(*old, bit) == kCacheKindNxDomain) {
        // The old expiry is kept, not extended: addresses with 40 s left that meet a no-data
        // answer with a TTL of 300 s still expire in 40 s. The label is the new answer's even so.
        keep = true;
        expiry_of(next, bit) = expiry_of(*old, bit);
        next.kinds |= static_cast<std::uint8_t>((has_addresses ? kCacheKindAddresses : kCacheKindNxDomain)
                                                << kind_shift(bit));
      }
    }
  }
  // Reached for address and no-such-name answers, which replace even a fresh part, and for no-data
  // answers when nothing fresh outranks them.
  if (!keep) {
    expiry_of(next, bit) = family_expiry;
    next.kinds |= static_cast<std::uint8_t>((kind & 3u) << kind_shift(bit));
    merged.insert(merged.end(), addresses.begin(), addresses.end());
  }
  next.families |= bit;
  // Later duplicates go; the first occurrence keeps its place.
  next.addresses.reserve(merged.size());
  for (const auto& a : merged)
    if (std::find(next.addresses.begin(), next.addresses.end(), a) == next.addresses.end())
      next.addresses.push_back(a);

  shard.map.put(key, std::move(next));
  if (shard.map.size() > forward_limit_) shard.map.pop_lru();
}

SharedText DnsCache::reverse_get(const common::IpAddr& address) {
  ReverseShard& shard = reverse_[cache_shard_index(address.bytes())];
  const auto now = now_();
  std::lock_guard lock(shard.mu);
  ReverseEntry* e = shard.map.get(address);
  if (e == nullptr) return nullptr;
  // The returned pointer shares ownership of the name, so the text stays valid after the entry is
  // evicted or overwritten.
  if (now < e->expiry) return e->name;
  shard.map.remove(address);
  return nullptr;
}

// One time is used for all shards, but they are locked in turn, so the list is not a snapshot of a
// single moment. Stale entries are skipped, not removed.
std::vector<LiveCacheEntry> DnsCache::live_entries() const {
  const auto now = now_();
  std::vector<LiveCacheEntry> out;
  for (const ForwardShard& shard : forward_) {
    std::lock_guard lock(shard.mu);
    shard.map.for_each_entry([&](const SharedText& name, const CacheEntry& e) {
      if (is_fresh(e, QueryFamilies::kIpv4, now) || is_fresh(e, QueryFamilies::kIpv6, now))
        out.push_back(LiveCacheEntry{name, e});
    });
  }
  return out;
}

std::vector<LiveCacheEntry> DnsCache::purge_and_list(Clock::time_point now) {
  std::vector<LiveCacheEntry> out;
  const auto expired = [now](const SharedText&, const CacheEntry& e) {
    return !is_fresh(e, QueryFamilies::kIpv4, now) && !is_fresh(e, QueryFamilies::kIpv6, now);
  };
  for (ForwardShard& shard : forward_) {
    std::lock_guard lock(shard.mu);
    // Erasing first means that the map's size counts survivors alone, which makes the reservation
    // below exact.
    shard.map.erase_if(expired);
    out.reserve(out.size() + shard.map.size());
    shard.map.for_each_entry([&](const SharedText& name, const CacheEntry& e) { out.push_back(LiveCacheEntry{name, e}); });
  }
  return out;
}

void DnsCache::clear() {
  for (ForwardShard& shard : forward_) {
    std::lock_guard lock(shard.mu);
    shard.map.clear();
  }
  for (ReverseShard& shard : reverse_) {
    std::lock_guard lock(shard.mu);
    shard.map.clear();
  }
}

// Works on the entry passed in and takes no lock, so it suits the copies handed out by the
// listings. The addresses keep their stored order.
std::vector<common::IpAddr> DnsCache::fresh_addresses(const CacheEntry& entry, Clock::time_point now) {
  std::vector<common::IpAddr> out;
  for (const auto& a : entry.addresses)
    if (is_fresh(entry, family_bit(a.family()), now)) out.push_back(a);
  return out;
}

}  // namespace vesk::dns
