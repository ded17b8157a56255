/*
 * Chooses a member by its last measured delay and remembers the choice by name. fastest() scans
 * the members and may rewrite cached_, while read_only_current() only reads it, so asking for the
 * current member does not shift later dials. Both give way to a usable forced member.
 */
#include "proxy/group/url_test_group.hpp"

#include <algorithm>

namespace vesk::proxy {

using common::OutboundProxyPtr;

namespace {
// A delay of this many milliseconds can never be the best.
constexpr std::uint32_t kNoDelay = 65535;
}  // namespace

OutboundProxyPtr UrlTestGroup::forced_member() const {
  auto forced = forced_.get();
  if (!forced) return nullptr;
  auto m = members_.find(forced->view());
  return m && m->alive_for_url(test_url_) ? m : nullptr;
}

OutboundProxyPtr UrlTestGroup::fastest() const {
  if (auto f = forced_member()) return f;
  const auto cached = cached_.get();
  OutboundProxyPtr first, best, cached_member;
  std::uint32_t best_delay = kNoDelay;
  std::uint32_t cached_delay = 0;
  members_.for_each([&](const OutboundProxyPtr& m) {
    if (!first) first = m;
    // A dead cached member is skipped too and so loses its hold on the choice. first is set before
    // this test, so a list of dead members still yields one.
    if (!m->alive()) return false;
    const std::uint32_t d = m->last_delay();
    if (cached && !cached_member && m->name() == cached->view()) {
      cached_member = m;
      cached_delay = d;
    }
    // 0 means no measurement and must not win as the lowest delay.
    if (d != 0 && d < best_delay) {
      best = m;
      best_delay = d;
    }
    return false;
  });
  // With tolerance 50 and a best delay of 100, a cached member at 150 stays and one at 151 is
  // replaced. An alive cached member with delay 0 stays as well.
  if (best) {
    // Hysteresis: the cached member stays unless the best beats it by more
    // than the tolerance.
    if (cached_member && std::min<std::uint32_t>(tolerance_ + best_delay, kNoDelay) >= cached_delay)
      return cached_member;
    cached_.set(common::ShortText(best->name()));
    return best;
  }
  // No alive member has a usable delay: an alive cached member is kept, otherwise the first in the
  // list is taken, dead or not.
  if (cached_member) return cached_member;
  cached_.set(first ? std::optional(common::ShortText(first->name())) : std::nullopt);
  return first;
}

OutboundProxyPtr UrlTestGroup::read_only_current() const {
  if (auto f = forced_member()) return f;
  if (auto cached = cached_.get())
    if (auto m = members_.find(cached->view())) return m;
  return members_.first();
}

std::optional<std::string> UrlTestGroup::cached_fastest() const {
  auto c = cached_.get();
  if (!c) return std::nullopt;
  return c->str();
}

}  // namespace vesk::proxy
