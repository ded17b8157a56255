/*
 * Evaluates rules that delegate to a shared rule set or to a block of other rules. A block's needs
 * are gathered at construction, and both of its match methods rely on them.
 */
#include "rules/kinds/set_rules.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace vesk::rules {

bool RuleSetRule::matches(const common::Metadata& m) const noexcept {
  if (!src_ || provider_->behavior() == RuleSetBehavior::Domain) return provider_->matches(m);
  // The method is noexcept, so a bad_alloc that left it would end the program.
  try {
    common::Metadata swapped = m;
    std::swap(swapped.sourceIP, swapped.destinationIP);
    std::swap(swapped.sourcePort, swapped.destinationPort);
    std::swap(swapped.sourceGeoIP, swapped.destinationGeoIP);
    return provider_->matches(swapped);
  } catch (const std::bad_alloc&) {
    return false;  // the copy of the GeoIP lists failed
  }
}

SubRule::SubRule(std::string name, SubRuleBlockPtr block)
    : BasicRule(name, std::make_shared<const std::string>(name)), block_(std::move(block)) {
  // Members that cannot match add no lookups; an empty block leaves never_ true.
  for (const RulePtr& r : *block_) {
    if (r->never_matches()) continue;
    never_ = false;
    resolve_ip_ = resolve_ip_ || r->should_resolve_ip();
    find_process_ = find_process_ || r->should_find_process();
  }
}

bool SubRule::matches(const common::Metadata& m) const noexcept {
  if (ip_missing(m)) return false;
  return std::any_of(block_->begin(), block_->end(),
                     [&](const RulePtr& r) { return r->matches(m); });
}

const SharedTarget* SubRule::match_target(const common::Metadata& m,
                                          IsPassTarget is_pass) const noexcept {
  if (ip_missing(m)) return nullptr;
  for (const RulePtr& r : *block_) {
    // Asking match_target, not matches, lets a nested block choose its own member; its null moves
    // on to the next rule.
    const SharedTarget* t = r->match_target(m, is_pass);
    if (t == nullptr) continue;
    const std::string& name = **t;
    if (name == kPassRuleTarget || is_pass(name)) continue;
    return t;
  }
  return nullptr;
}

}  // namespace vesk::rules
