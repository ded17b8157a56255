/*
 * Turns proxy group definitions into health-check specs in two passes. The first settles which
 * definition of each name counts, the second converts the survivors and drops those without a
 * spec. Filtering earlier would let a replaced definition come back when its successor yields
 * nothing.
 */
#include "config/health_check_specs.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

namespace vesk::config {
namespace {

constexpr std::array<std::string_view, 3> kCheckedGroupTypes = {"fallback", "url-test", "load-balance"};

}  // namespace

std::optional<tunnel::GroupHealthCheckSpec> group_health_check_spec(const RawProxyGroup& group,
                                                                   std::string_view default_url) {
  if (std::find(kCheckedGroupTypes.begin(), kCheckedGroupTypes.end(), group.type) == kCheckedGroupTypes.end())
    return std::nullopt;
  // Absent and zero differ: no interval becomes 300 and gives a spec, an explicit 0 switches the
  // check off.
  const std::uint64_t interval = group.interval.value_or(kDefaultHealthCheckInterval);
  if (interval == 0) return std::nullopt;
  return tunnel::GroupHealthCheckSpec{group.name, group.url.value_or(std::string(default_url)), interval,
                                      group.lazy.value_or(false)};
}

std::vector<tunnel::GroupHealthCheckSpec> group_health_check_specs(const std::vector<RawProxyGroup>& groups,
                                                                   std::string_view default_url) {
  // These pointers, and the name views below, refer into groups, which must stay unchanged while
  // they are in use.
  std::vector<const RawProxyGroup*> latest;
  std::unordered_map<std::string_view, std::size_t> position;
  for (const RawProxyGroup& g : groups) {
    // The offered position is the slot a new name would get. For the names a, b, a the slots are 0
    // and 1, and the third group finds 0 and overwrites it, so the order stays a, b.
    auto [it, fresh] = position.try_emplace(g.name, latest.size());
    if (fresh)
      latest.push_back(&g);
    else
      latest[it->second] = &g;
  }
  std::vector<tunnel::GroupHealthCheckSpec> specs;
  for (const RawProxyGroup* g : latest)
    if (auto spec = group_health_check_spec(*g, default_url)) specs.push_back(std::move(*spec));
  return specs;
}

}  // namespace vesk::config
