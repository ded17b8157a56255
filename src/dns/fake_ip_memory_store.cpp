/*
 * Keeps the host-to-address and address-to-host maps in step under one mutex. Lookups refresh both
 * directions, while insertion trims each map to the limit and removes the evicted entry's partner
 * if it still points back.
 */
#include "dns/fake_ip_memory_store.hpp"

#include <vector>

namespace vesk::dns {

using common::IpAddr;

std::optional<IpAddr> MemoryFakeIpStore::get_by_host(std::string_view host) {
  std::lock_guard lock(mutex_);
  const IpAddr* addr = by_host_.get(host);
  if (!addr) return std::nullopt;
  // Called for its side effect alone: it marks the reverse entry as recently used.
  by_ip_.get(*addr);
  return *addr;
}

std::optional<std::string> MemoryFakeIpStore::get_by_ip(const IpAddr& addr) {
  std::lock_guard lock(mutex_);
  const std::string* host = by_ip_.get(addr);
  if (!host) return std::nullopt;
  // Copied under the lock, because the pointer refers to storage inside the map.
  std::string copy = *host;
  by_host_.get(copy);
  return copy;
}

void MemoryFakeIpStore::put(std::string_view host, const IpAddr& addr) {
  std::lock_guard lock(mutex_);
  by_host_.put(std::string(host), addr);
  by_ip_.put(addr, std::string(host));
  // by_ip first: it is the side the tunnel reads back, and evicting there
  // also takes out the matching forward entry.
  if (by_ip_.size() > limit_) {
    if (auto old = by_ip_.pop_lru()) {
      // The partner may have moved on: after put("a", 1) and put("a", 2), evicting 1 must leave
      // "a" mapped to 2. peek keeps the usage order unchanged.
      if (const IpAddr* a = by_host_.peek(old->second); a && *a == old->first)
        by_host_.remove(old->second);
    }
  }
  if (by_host_.size() > limit_) {
    if (auto old = by_host_.pop_lru()) {
      if (const std::string* h = by_ip_.peek(old->second); h && *h == old->first)
        by_ip_.remove(old->second);
    }
  }
}

void MemoryFakeIpStore::del_by_ip(const IpAddr& addr) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> host = by_ip_.remove(addr);
  if (!host) return;
  if (const IpAddr* a = by_host_.peek(*host); a && *a == addr) by_host_.remove(*host);
}

bool MemoryFakeIpStore::exists(const IpAddr& addr) {
  std::lock_guard lock(mutex_);
  return by_ip_.contains(addr);
}

void MemoryFakeIpStore::flush() {
  std::lock_guard lock(mutex_);
  by_host_.clear();
  by_ip_.clear();
}

std::size_t MemoryFakeIpStore::remove_outside(const IpAddr& first, const IpAddr& last) {
  std::lock_guard lock(mutex_);
  // Entries are collected first and removed afterwards, so neither map changes while it is being
  // walked.
  std::vector<IpAddr> gone;
  by_ip_.for_each_entry([&](const IpAddr& a, const std::string&) {
    if (!in_fake_range(a, first, last)) gone.push_back(a);
  });
  std::vector<std::string> hosts;
  by_host_.for_each_entry([&](const std::string& h, const IpAddr& a) {
    if (!in_fake_range(a, first, last)) hosts.push_back(h);
  });
  for (const IpAddr& a : gone) by_ip_.remove(a);
  for (const std::string& h : hosts) by_host_.remove(h);
  // Counts dropped addresses; forward entries removed alongside are not added.
  return gone.size();
}

FakeIpStorePtr new_memory_store() { return std::make_shared<MemoryFakeIpStore>(); }

}  // namespace vesk::dns
