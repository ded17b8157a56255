/*
 * Spreads connections over a group's usable members, by turn or by a hash of the destination that
 * tends to keep a site on one member. Both dials count the use, call pick, and go on through the
 * accounted dial functions with the group's window; unwrap returns the pick itself. Provider views
 * can change between two calls on members_, so pick copes with a list that shrinks under it. The
 * health and delay queries do not use pick: they scan the members for an alive one or for the
 * lowest delay.
 */
#include "proxy/group/load_balance_group.hpp"

#include <fmt/format.h>

#include "common/ip_addr.hpp"
#include "common/short_text.hpp"
#include "proxy/group/registrable_domain.hpp"
#include "proxy/group/selector_group.hpp"

namespace vesk::proxy {

namespace asio = boost::asio;
using common::OutboundProxyPtr;
using common::ProxyError;

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t h = kFnvOffset;
  // Bytes must be read as unsigned: a negative char would be sign-extended and flip the upper bits
  // of the hash as well.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Jump consistent hash: growing from n to n+1 buckets moves only about 1/(n+1) of the keys, all to
// the new bucket. Each round remembers the last bucket in b and jumps ahead to j, until j leaves
// the range. Key 0 with 2 buckets becomes 1, j jumps to 2^31 and the result is 0. buckets must be
// positive, since 0 would return -1.
std::int32_t jump_consistent_hash(std::uint64_t key, std::int32_t buckets) noexcept {
  std::int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::int32_t>(b);
}

std::string consistent_hash_key(const common::Metadata& m) {
  if (!m.host.empty()) {
    if (common::parse_ip_addr(m.host.view())) return m.host.str();
    std::string lower;
    common::push_ascii_lowercase(lower, m.host.view());
    // A fully qualified name keys like its relative form.
    if (lower.ends_with('.')) lower.pop_back();
    if (lower.find(':') == std::string::npos) {
      if (auto reg = registrable_domain(lower)) {
        lower.erase(0, lower.size() - reg->size());
        return lower;
      }
    }
  }
  if (m.destinationIP) return m.destinationIP->to_string();
  return {};
}

LoadBalanceGroup::LoadBalanceGroup(LoadBalanceOptions options)
    : GroupBase(std::move(options.name)),
      members_(std::move(options.members)),
      test_url_(std::move(options.test_url)),
      expected_status_(std::move(options.expected_status)),
      strategy_(options.strategy) {}

bool LoadBalanceGroup::usable(const common::OutboundProxy& m, bool udp, const common::DialContext& ctx) const {
  // ctx matters only for UDP, so a TCP pick can leave it out.
  return m.alive_for_url(test_url_) && (!udp || m.support_udp(ctx));
}

OutboundProxyPtr LoadBalanceGroup::pick(const common::Metadata& metadata, bool udp, bool advance,
                                        const common::DialContext& ctx) const {
  if (strategy_ == LoadBalanceStrategy::RoundRobin) {
    // Two walks instead of a copy of the usable list: count, then take the
    // n-th. A view that shrank in between leaves the count short of a
    // member; the first usable one stands in then.
    std::size_t usable_count = 0;
    OutboundProxyPtr first_usable;
    members_.for_each([&](const OutboundProxyPtr& m) {
      if (usable(*m, udp, ctx)) {
        if (!first_usable) first_usable = m;
        ++usable_count;
      }
      return false;
    });
    if (usable_count == 0) return nullptr;
    // Without advance the counter is only read, so looking at the pick does not use up a turn.
    const std::uint64_t pos = advance ? counter_.fetch_add(1, std::memory_order_relaxed)
                                      : counter_.load(std::memory_order_relaxed);
    // With 3 usable members and the counter at 7, target is 1: the second walk passes the first
    // usable member, lowering target to 0, and takes the next one.
    std::size_t target = pos % usable_count;
    if (target == 0) return first_usable;
    OutboundProxyPtr out;
    members_.for_each([&](const OutboundProxyPtr& m) {
      if (!usable(*m, udp, ctx)) return false;
      if (target-- != 0) return false;
      out = m;
      return true;
    });
    return out ? out : first_usable;
  }

  // Counts dead members too, so that a member going down does not renumber the buckets: only the
  // keys that landed on it move elsewhere.
  const std::size_t total = members_.count();
  if (total == 0) return nullptr;
  std::uint64_t hash = fnv1a_64(consistent_hash_key(metadata));
  const auto buckets = static_cast<std::int32_t>(std::min<std::size_t>(total, INT32_MAX));
  for (int i = 0; i < kMaxRehash; ++i) {
    auto m = members_.at(static_cast<std::size_t>(jump_consistent_hash(hash, buckets)));
    if (m && usable(*m, udp, ctx)) return m;
    // The same hash would land in the same bucket again, so each retry changes the key. A null
    // from at, when a view has shrunk since the count, is retried in the same way.
    ++hash;
  }
  return members_.find_if([&](const common::OutboundProxy& m) { return usable(m, udp, ctx); });
}

void LoadBalanceGroup::count_use(const common::Metadata& m) noexcept {
  if (!is_probe_metadata(m)) use_count_.fetch_add(1, std::memory_order_relaxed);
}

bool LoadBalanceGroup::support_udp(const common::DialContext& ctx) const {
  return static_cast<bool>(members_.find_if([&](const common::OutboundProxy& m) { return usable(m, true, ctx); }));
}

asio::awaitable<std::expected<common::BoxedTunnelStream, ProxyError>> LoadBalanceGroup::dial_tcp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  count_use(metadata);
  auto m = pick(metadata, /*udp=*/false, /*advance=*/true);
  if (!m) co_return std::unexpected(ProxyError::no_proxy_available());
  co_return co_await accounted_dial_tcp(name_, window_, std::move(m), metadata, ctx);
}

asio::awaitable<std::expected<common::ProxyPacketConnPtr, ProxyError>> LoadBalanceGroup::dial_udp(
    const common::Metadata& metadata, common::DialContext& ctx) {
  count_use(metadata);
  auto m = pick(metadata, /*udp=*/true, /*advance=*/true, ctx);
  if (!m) {
    // Members that are alive but cannot carry UDP say more than "none".
    if (members_.find_if([&](const common::OutboundProxy& p) { return p.alive_for_url(test_url_); }))
      co_return std::unexpected(
          ProxyError::not_supported(fmt::format("load-balance {}: no alive member can carry UDP", name_)));
    co_return std::unexpected(ProxyError::no_proxy_available());
  }
  co_return co_await accounted_dial_udp(name_, window_, std::move(m), metadata, ctx);
}

asio::awaitable<std::expected<common::BoxedStream, ProxyError>> LoadBalanceGroup::connect_over(
    common::BoxedStream stream, const common::Metadata&, common::DialContext&) {
  // Lets go of the stream before the error is returned, as the group cannot run a connection over
  // it.
  stream.reset();
  co_return std::unexpected(connect_over_unsupported(name_));
}

// With touch false this is a pure look: neither the use count nor the round-robin counter moves.
// Null means that no member is usable.
OutboundProxyPtr LoadBalanceGroup::unwrap(const common::Metadata& metadata, bool touch) {
  if (touch) count_use(metadata);
  return pick(metadata, metadata.network == common::Network::Udp, /*advance=*/touch);
}

OutboundProxyPtr LoadBalanceGroup::first_alive() const {
  return members_.find_if([](const common::OutboundProxy& m) { return m.alive(); });
}

bool LoadBalanceGroup::alive() const {
  // The group needs both its own health record and at least one alive member.
  return health_.alive() && first_alive() != nullptr;
}

bool LoadBalanceGroup::alive_for_url(std::string_view url) const {
  return health_.alive() &&
         members_.find_if([&](const common::OutboundProxy& m) { return m.alive_for_url(url); }) != nullptr;
}

std::uint16_t LoadBalanceGroup::last_delay() const {
  // 0 stands for no measured delay and never wins: alive members with 0, 120 and 80 give 80, and
  // the result stays 0 when none has a delay.
  std::uint16_t best = 0;
  members_.for_each([&](const OutboundProxyPtr& m) {
    if (m->alive())
      if (const auto d = m->last_delay(); d != 0 && (best == 0 || d < best)) best = d;
    return false;
  });
  return best;
}

std::uint16_t LoadBalanceGroup::last_delay_for_url(std::string_view url) const {
  std::uint16_t best = 0;
  members_.for_each([&](const OutboundProxyPtr& m) {
    if (m->alive())
      if (const auto d = m->last_delay_for_url(url); d != 0 && (best == 0 || d < best)) best = d;
    return false;
  });
  return best;
}

std::vector<common::delay_sample> LoadBalanceGroup::delay_history() const {
  auto m = first_alive();
  return m ? m->delay_history() : std::vector<common::delay_sample>{};
}

std::optional<std::string> LoadBalanceGroup::now() const {
  // Names the first alive member in walk order, which need not be the one the next connection
  // gets.
  auto m = first_alive();
  if (!m) return std::nullopt;
  return std::string(m->name());
}

}  // namespace vesk::proxy
