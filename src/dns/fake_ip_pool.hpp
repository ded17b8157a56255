// FakeIpPool: hands out addresses of the fake-IP range to host names in
// ascending order, recycles the oldest when the range is full, and maps
// addresses back to their names through its store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_addr.hpp"
#include "dns/fake_ip_store.hpp"

namespace vesk::dns {

enum class FakeIpPoolErrorKind : std::uint8_t {
  TooSmall,   // first is not strictly below last
  NoAnchors,  // the network address is not of the range's family (defensive)
};

struct FakeIpPoolError {
  FakeIpPoolErrorKind kind;
  common::IpNet range;

  // message names the range as written ("10.0.0.0/30").
  std::string message() const;
};

// FakeIpPool is shared by the resolver, the DNS server and the control API.
// Anchors: gateway = network + 1 and network + 2, + 3 are never handed out;
// first = network + 4 is; last (the broadcast address) is the exclusive end.
// Address arithmetic is unsigned in the family's width.
class FakeIpPool {
 public:
  // Use new_fake_ip_pool.
  FakeIpPool(common::IpNet range, FakeIpStorePtr store, common::IpAddr gateway, common::IpAddr first,
             common::IpAddr last);

  const common::IpNet& range() const noexcept { return range_; }
  const common::IpAddr& gateway() const noexcept { return gateway_; }
  const common::IpAddr& first() const noexcept { return first_; }
  const common::IpAddr& last() const noexcept { return last_; }
  const FakeIpStorePtr& store() const noexcept { return store_; }

  // allocate_fake_ip returns the address of `host` (ASCII letters
  // lower-cased): the existing one, or the next of the range, taking it from
  // its previous owner when the range has wrapped. Never fails. The pool
  // mutex is held across the whole allocation, so one host never gets two
  // addresses and two hosts never share one.
  common::IpAddr allocate_fake_ip(std::string_view host);

  // fake_ip_host_by_ip: the host mapped to `addr`; none for the gateway and
  // the broadcast address. Takes no pool lock.
  std::optional<std::string> fake_ip_host_by_ip(const common::IpAddr& addr);

  // flush_fake_ip_pool forgets every mapping and restarts at first.
  void flush_fake_ip_pool();

  // The cursor, for inspection.
  FakeIpCursor cursor() const;

 private:
  friend std::expected<std::shared_ptr<FakeIpPool>, FakeIpPoolError> new_fake_ip_pool(
      const common::IpNet& range, FakeIpStorePtr store);

  const common::IpNet range_;
  const FakeIpStorePtr store_;
  const common::IpAddr gateway_;
  const common::IpAddr first_;
  const common::IpAddr last_;

  mutable std::mutex mutex_;
  common::IpAddr cursor_;  // the address handed out last; first - 1 at reset
  bool wrapped_ = false;
};

using FakeIpPoolPtr = std::shared_ptr<FakeIpPool>;

// new_fake_ip_pool derives the anchors from `range` as written, drops the
// store's mappings outside [first, last) (left from another range) and
// restores the store's saved cursor when it lies in [first - 1, last) of the
// range's family; otherwise it warns and starts at first. On error the store
// reference is released.
std::expected<FakeIpPoolPtr, FakeIpPoolError> new_fake_ip_pool(const common::IpNet& range,
                                                               FakeIpStorePtr store);

}  // namespace vesk::dns
