// FakeIpStore: the name <-> address table of a fake-IP pool and, for a
// persistent store, the pool's allocation cursor. Two implementations: the
// bounded in-memory store (fake_ip_memory_store.hpp) and the snapshot store
// that mirrors the table to a JSON file (fake_ip_snapshot_store.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_addr.hpp"

namespace vesk::dns {

// FakeIpCursor: the address the pool handed out last and whether it has
// wrapped round the range since the last reset.
struct FakeIpCursor {
  common::IpAddr addr;
  bool wrapped = false;

  friend bool operator==(const FakeIpCursor&, const FakeIpCursor&) = default;
};

// FakeIpStore is shared by the pool and whoever holds the pool; every
// operation is safe on its own from any thread. Hosts are used exactly as
// passed (the pool lower-cases them). The pool calls the store with its own
// mutex held, so a store never calls back into a pool.
class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;

  // get_by_host: the address mapped to `host`.
  virtual std::optional<common::IpAddr> get_by_host(std::string_view host) = 0;
  // get_by_ip: a copy of the host mapped to `addr`.
  virtual std::optional<std::string> get_by_ip(const common::IpAddr& addr) = 0;
  // put records host -> addr and addr -> host, replacing either side. The
  // reverse entry of a replaced value is not cleaned up: the pool releases
  // an address (del_by_ip) before it reuses it.
  virtual void put(std::string_view host, const common::IpAddr& addr) = 0;
  // del_by_ip forgets `addr` and, when its host still maps to this very
  // address, the host.
  virtual void del_by_ip(const common::IpAddr& addr) = 0;
  // exists: whether `addr` is mapped.
  virtual bool exists(const common::IpAddr& addr) = 0;
  // flush forgets every mapping (and, in a persistent store, the cursor).
  virtual void flush() = 0;
  // save_cursor / load_cursor: the pool's cursor; a non-persistent store
  // keeps nothing and loads none.
  virtual void save_cursor(const common::IpAddr& addr, bool wrapped) = 0;
  virtual std::optional<FakeIpCursor> load_cursor() = 0;
  // remove_outside forgets every mapping whose address is not in
  // [first, last) of first's family, and returns how many addresses went.
  // The pool calls it once when it is built, so that entries restored for
  // an earlier range never answer for addresses it cannot hand out.
  virtual std::size_t remove_outside(const common::IpAddr& first, const common::IpAddr& last) = 0;
  virtual bool is_persistent() const = 0;
  // snapshot_path: the file a persistent store writes; none in memory.
  virtual std::optional<std::filesystem::path> snapshot_path() const = 0;
};

using FakeIpStorePtr = std::shared_ptr<FakeIpStore>;

// in_fake_range: `addr` is of first's family and first <= addr < last.
inline bool in_fake_range(const common::IpAddr& addr, const common::IpAddr& first,
                          const common::IpAddr& last) noexcept {
  // IpAddr orders by family, then by bytes in network order: numeric order
  // within one family.
  return addr.family() == first.family() && first <= addr && addr < last;
}

}  // namespace vesk::dns
