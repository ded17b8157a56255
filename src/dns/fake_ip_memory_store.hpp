// The in-memory fake-IP store: two bounded least-recently-used maps, one per
// direction, forgotten when the process ends.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "dns/fake_ip_store.hpp"
#include "dns/lru_map.hpp"

namespace vesk::dns {

// Entries per direction; put drops the least recently used mapping beyond it.
inline constexpr std::size_t kMemoryStoreLimit = std::size_t{1} << 20;

// MemoryFakeIpStore serialises everything under one mutex. A hit in either
// direction refreshes both sides of the mapping; exists leaves the order
// alone. It keeps no cursor.
class MemoryFakeIpStore final : public FakeIpStore {
 public:
  explicit MemoryFakeIpStore(std::size_t limit = kMemoryStoreLimit) : limit_(limit) {}

  std::optional<common::IpAddr> get_by_host(std::string_view host) override;
  std::optional<std::string> get_by_ip(const common::IpAddr& addr) override;
  void put(std::string_view host, const common::IpAddr& addr) override;
  void del_by_ip(const common::IpAddr& addr) override;
  bool exists(const common::IpAddr& addr) override;
  void flush() override;
  void save_cursor(const common::IpAddr&, bool) override {}
  std::optional<FakeIpCursor> load_cursor() override { return std::nullopt; }
  std::size_t remove_outside(const common::IpAddr& first, const common::IpAddr& last) override;
  bool is_persistent() const override { return false; }
  std::optional<std::filesystem::path> snapshot_path() const override { return std::nullopt; }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  LruMap<std::string, common::IpAddr, StringHash, std::equal_to<>> by_host_;
  LruMap<common::IpAddr, std::string> by_ip_;
};

// new_memory_store: an empty store with the 2^20 limit.
FakeIpStorePtr new_memory_store();

}  // namespace vesk::dns
