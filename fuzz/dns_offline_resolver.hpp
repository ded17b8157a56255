// The resolver the DNS server fuzz targets run against: fake-IP mode with an
// IPv4 and an IPv6 pool, a filter exempting "+.real", hosts with an address
// and an alias, one cached name, and no upstreams (nothing leaves the
// process).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/fake_ip_filter.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/hosts.hpp"
#include "dns/resolver.hpp"

namespace vesk::fuzz {

inline std::shared_ptr<dns::Resolver> offline_resolver() {
  dns::ResolverParts parts;
  auto hosts = std::make_shared<dns::HostsTable>();
  dns::insert_host_pattern(*hosts, "h.lan", dns::HostsEntry{std::vector{*common::parse_ip_addr("fd00::1")}});
  dns::insert_host_pattern(*hosts, "a.lan", dns::HostsEntry{std::string("c.real")});
  hosts->seal();
  parts.hosts = hosts;
  parts.use_hosts = true;
  parts.ipv6 = true;
  parts.enhanced_mode = dns::kEnhancedModeFakeIp;
  auto r = std::make_shared<dns::Resolver>(std::move(parts));
  r->set_fake_ip_pools(*dns::new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), dns::new_memory_store()),
                       *dns::new_fake_ip_pool(*common::parse_ip_net("fdfe::/64"), dns::new_memory_store()));
  std::vector<std::string> skip{"+.real"};
  r->set_fake_ip_filter(dns::build_fake_ip_filter(skip, false));
  r->cache().merge_family("c.real", dns::QueryFamilies::ipv4(), std::vector{*common::parse_ip_addr("192.0.2.1")},
                          std::chrono::hours(1), dns::kCacheKindAddresses, nullptr);
  return r;
}

}  // namespace vesk::fuzz
