/*
 * Derives a group's member names from members(), keeping no list (none) distinct from an empty
 * one.
 */
#include "common/outbound/outbound.hpp"

namespace vesk::common {

std::optional<std::vector<std::string>> GroupView::member_names() const {
  auto all = members();
  if (!all) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(all->size());
  for (const auto& m : *all) names.emplace_back(m->name());
  return names;
}

}  // namespace vesk::common
