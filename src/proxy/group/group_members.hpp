// Where a group's members come from: the static members of its entry, then
// the member view of each proxy provider it uses. Walks visit the static
// members in order, then each view in order. A view is read-locked only to
// copy one handle out of it (never two views at once, never across a call
// into a member), so a view replaced during a walk may be seen half old,
// half new; walks allocate nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/outbound/outbound.hpp"

namespace vesk::proxy {

// ProviderMembers: a provider's shared node list (or a filtered view of it),
// replaced in place by the provider under the write lock.
struct ProviderMembers {
  mutable std::shared_mutex mutex;
  std::vector<common::OutboundProxyPtr> proxies;
};
using ProviderMembersPtr = std::shared_ptr<ProviderMembers>;

class MemberSources {
 public:
  MemberSources() = default;
  MemberSources(std::vector<common::OutboundProxyPtr> members, std::vector<ProviderMembersPtr> providers)
      : members_(std::move(members)), providers_(std::move(providers)) {}

  // for_each calls f(const OutboundProxyPtr&) in walk order until f returns
  // true; returns whether one did. No lock is held while f runs.
  template <class F>
  bool for_each(F&& f) const {
    for (const auto& m : members_)
      if (f(m)) return true;
    for (const auto& p : providers_) {
      for (std::size_t i = 0;; ++i) {
        common::OutboundProxyPtr m;
        {
          std::shared_lock lock(p->mutex);
          if (i >= p->proxies.size()) break;
          m = p->proxies[i];
        }
        if (f(m)) return true;
      }
    }
    return false;
  }

  // find_if: the first member for which pred holds, or null.
  template <class Pred>
  common::OutboundProxyPtr find_if(Pred&& pred) const {
    common::OutboundProxyPtr out;
    for_each([&](const common::OutboundProxyPtr& m) {
      if (!pred(*m)) return false;
      out = m;
      return true;
    });
    return out;
  }

  common::OutboundProxyPtr first() const;
  // find: the first member named `name` (byte for byte), or null.
  common::OutboundProxyPtr find(std::string_view name) const;
  // count: all members now.
  std::size_t count() const;
  // at: the member at walk position `i`, or null past the end.
  common::OutboundProxyPtr at(std::size_t i) const;

  std::vector<common::OutboundProxyPtr> all() const;
  std::vector<std::string> names() const;

 private:
  std::vector<common::OutboundProxyPtr> members_;
  std::vector<ProviderMembersPtr> providers_;
};

}  // namespace vesk::proxy
