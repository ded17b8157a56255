/*
 * Combines member rules and works out at construction what the composite needs. Members that can
 * never match add no address or process lookup. Matching then asks the members in order and stops
 * once the result is settled.
 */
#include "rules/kinds/logic_rules.hpp"

#include <algorithm>

namespace vesk::rules {

LogicRule::LogicRule(bool is_and, std::vector<RulePtr> members, std::string payload,
                     SharedTarget target)
    : BasicRule(std::move(payload), std::move(target)), is_and_(is_and), members_(std::move(members)) {
  bool all_never = true;
  for (const RulePtr& r : members_) {
    if (r->never_matches()) {
      // One impossible member makes an AND impossible, but the loop goes on, so later members
      // still add their needs.
      if (is_and_) never_ = true;
      continue;
    }
    all_never = false;
    resolve_ip_ = resolve_ip_ || r->should_resolve_ip();
    find_process_ = find_process_ || r->should_find_process();
  }
  // An OR is impossible only if all its members are.
  if (!is_and_) never_ = all_never;
}

bool LogicRule::matches(const common::Metadata& m) const noexcept {
  if (is_and_)
    return std::all_of(members_.begin(), members_.end(), [&](const RulePtr& r) { return r->matches(m); });
  return std::any_of(members_.begin(), members_.end(), [&](const RulePtr& r) { return r->matches(m); });
}

NotRule::NotRule(std::string payload, SharedTarget target, RulePtr member)
    : BasicRule(std::move(payload), std::move(target)), member_(std::move(member)) {
  // The negation of a member that never matches is always true, so no lookup could change it.
  if (!member_->never_matches()) {
    resolve_ip_ = member_->should_resolve_ip();
    find_process_ = member_->should_find_process();
  }
}

}  // namespace vesk::rules
