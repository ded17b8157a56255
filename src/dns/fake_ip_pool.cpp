#include "dns/fake_ip_pool.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/short_text.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using common::IpFamily;
using u128 = unsigned __int128;

constexpr std::string_view kFakeIpPoolLogTarget = "vesk_dns::fakeip";

// Offsets from the network address; + 2 and + 3 are kept back as well.
constexpr u128 kGatewayOffset = 1;
constexpr u128 kFirstOffset = 4;

u128 to_uint(const IpAddr& a) noexcept {
  u128 v = 0;
  for (std::uint8_t b : a.bytes()) v = v << 8 | b;
  return v;
}

u128 family_max(IpFamily f) noexcept {
  return f == IpFamily::V4 ? u128{0xffffffffu} : ~u128{0};
}

IpAddr from_uint(IpFamily f, u128 v) noexcept {
  if (f == IpFamily::V4) return IpAddr::v4(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return IpAddr::v6(b);
}

// Adds within the family's width; nothing on overflow (a prefix too long to
// hold the anchors at the top of the address space).
std::optional<IpAddr> checked_add(const IpAddr& a, u128 n) noexcept {
  const u128 v = to_uint(a);
  if (family_max(a.family()) - v < n) return std::nullopt;
  return from_uint(a.family(), v + n);
}

// Precondition: a is above the family's zero.
IpAddr prev(const IpAddr& a) noexcept { return from_uint(a.family(), to_uint(a) - 1); }
// Precondition: a is below the family's maximum.
IpAddr next(const IpAddr& a) noexcept { return from_uint(a.family(), to_uint(a) + 1); }

}  // namespace

std::string FakeIpPoolError::message() const {
  switch (kind) {
    case FakeIpPoolErrorKind::TooSmall:
      return fmt::format("fakeip prefix '{}' is too small: at least 4 host addresses required", range);
    case FakeIpPoolErrorKind::NoAnchors:
      return fmt::format("fakeip prefix '{}' could not derive anchor addresses", range);
  }
  return {};
}

FakeIpPool::FakeIpPool(common::IpNet range, FakeIpStorePtr store, IpAddr gateway, IpAddr first,
                       IpAddr last)
    : range_(range),
      store_(std::move(store)),
      gateway_(gateway),
      first_(first),
      last_(last),
      cursor_(prev(first)) {}

std::expected<FakeIpPoolPtr, FakeIpPoolError> new_fake_ip_pool(const common::IpNet& range,
                                                               FakeIpStorePtr store) {
  const IpAddr network = range.network();
  const IpAddr last = range.last();
  const std::optional<IpAddr> gateway = checked_add(network, kGatewayOffset);
  const std::optional<IpAddr> first = checked_add(network, kFirstOffset);
  if (!first || !gateway || !(*first < last))
    return std::unexpected(FakeIpPoolError{FakeIpPoolErrorKind::TooSmall, range});
  if (network.family() != range.addr().family())
    return std::unexpected(FakeIpPoolError{FakeIpPoolErrorKind::NoAnchors, range});

  auto pool = std::make_shared<FakeIpPool>(range, std::move(store), *gateway, *first, last);
  FakeIpStore& s = *pool->store_;

  // Entries restored for another range would answer for addresses this pool
  // never hands out; the tunnel could not map them back consistently.
  if (const std::size_t dropped = s.remove_outside(*first, last); dropped != 0)
    VESK_INFO(kFakeIpPoolLogTarget, "fakeip: dropped {} persisted entries outside {}", dropped, range);

  if (const std::optional<FakeIpCursor> saved = s.load_cursor()) {
    // first - 1 is the cursor a flush saves: a fresh start, not an error.
    if (saved->addr == pool->cursor_ || in_fake_range(saved->addr, *first, last)) {
      pool->cursor_ = saved->addr;
      pool->wrapped_ = saved->wrapped;
    } else {
      VESK_WARN(kFakeIpPoolLogTarget, "fakeip: persisted offset {} outside range; resetting", saved->addr);
    }
  }
  return pool;
}

IpAddr FakeIpPool::allocate_fake_ip(std::string_view host) {
  std::string key;
  key.reserve(host.size());
  common::push_ascii_lowercase(key, host);

  std::lock_guard lock(mutex_);
  if (std::optional<IpAddr> have = store_->get_by_host(key)) return *have;

  IpAddr addr = next(cursor_);  // cursor < last, so no overflow
  if (!(addr < last_)) {
    addr = first_;
    wrapped_ = true;
    store_->del_by_ip(addr);
  } else if (wrapped_ || store_->exists(addr)) {
    // After a wrap every address has an owner; before it, only entries
    // restored from a snapshot can.
    store_->del_by_ip(addr);
  }
  store_->put(key, addr);
  cursor_ = addr;
  if (store_->is_persistent()) store_->save_cursor(addr, wrapped_);
  VESK_DEBUG(kFakeIpPoolLogTarget, "fakeip: allocated {} → {}", key, addr);
  return addr;
}

std::optional<std::string> FakeIpPool::fake_ip_host_by_ip(const IpAddr& addr) {
  if (addr == gateway_ || addr == last_) return std::nullopt;
  return store_->get_by_ip(addr);
}

void FakeIpPool::flush_fake_ip_pool() {
  // Outside the pool mutex: an allocation in between only adds a mapping
  // that the reset cursor will hand out again, releasing it first.
  store_->flush();
  std::lock_guard lock(mutex_);
  cursor_ = prev(first_);
  wrapped_ = false;
  if (store_->is_persistent()) store_->save_cursor(cursor_, false);
}

FakeIpCursor FakeIpPool::cursor() const {
  std::lock_guard lock(mutex_);
  return {cursor_, wrapped_};
}

}  // namespace vesk::dns
