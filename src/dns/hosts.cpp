/*
 * Resolves a name against the static hosts table, looking up each alias in turn until it reaches
 * addresses, a name without an entry or the look-up limit.
 */
#include "dns/hosts.hpp"

#include "common/log.hpp"

namespace vesk::dns {

HostsAnswer resolve_hosts(const HostsTable& hosts, std::string_view host) {
  std::string_view current = host;
  bool followed = false;
  for (int i = 0; i < kMaxHostsLookups; ++i) {
    const HostsEntry* entry = hosts.search(current);
    if (entry == nullptr) {
      if (followed) return std::string(current);
      return std::monostate{};
    }
    if (const auto* addrs = entry->addresses()) return *addrs;
    // The view now points into the table, which must stay unchanged during the walk.
    current = *entry->alias();
    followed = true;
  }
  VESK_LOG_FIELDS(common::log::Level::Error, "vesk_dns::resolver", "hosts alias chain exceeded 64 entries",
                  {"host", std::string(host)});
  return std::monostate{};
}

}  // namespace vesk::dns
