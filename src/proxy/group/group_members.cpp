/*
 * Answers lookups over a group's members: most build on the header's for_each and find_if, while
 * count and at step through the provider views themselves, locking one at a time.
 */
#include "proxy/group/group_members.hpp"

namespace vesk::proxy {

using common::OutboundProxyPtr;

OutboundProxyPtr MemberSources::first() const {
  return find_if([](const common::OutboundProxy&) { return true; });
}

OutboundProxyPtr MemberSources::find(std::string_view name) const {
  return find_if([name](const common::OutboundProxy& m) { return m.name() == name; });
}

std::size_t MemberSources::count() const {
  std::size_t n = members_.size();
  for (const auto& p : providers_) {
    std::shared_lock lock(p->mutex);
    n += p->proxies.size();
  }
  return n;
}

OutboundProxyPtr MemberSources::at(std::size_t i) const {
  if (i < members_.size()) return members_[i];
  i -= members_.size();
  // From here i is relative to the views. With 2 static members and views of 3 and 4, position 6
  // becomes 4, then 1: the second member of the second view.
  for (const auto& p : providers_) {
    std::shared_lock lock(p->mutex);
    if (i < p->proxies.size()) return p->proxies[i];
    i -= p->proxies.size();
  }
  return nullptr;
}

std::vector<OutboundProxyPtr> MemberSources::all() const {
  std::vector<OutboundProxyPtr> out;
  for_each([&](const OutboundProxyPtr& m) {
    out.push_back(m);
    return false;
  });
  return out;
}

std::vector<std::string> MemberSources::names() const {
  std::vector<std::string> out;
  for_each([&](const OutboundProxyPtr& m) {
    out.emplace_back(m->name());
    return false;
  });
  return out;
}

}  // namespace vesk::proxy
