// AND, OR and NOT over member rules. What a composite needs (address
// resolution, process lookup) and whether it can match at all are fixed
// when it is built, from the members that can match.
#pragma once

#include <vector>

#include "rules/kinds/basic_rule.hpp"

namespace vesk::rules {

// AND and OR: members in order, evaluation stops at the first that decides.
class LogicRule final : public BasicRule {
 public:
  // `is_and`: AND, else OR. `members` must not be empty.
  LogicRule(bool is_and, std::vector<RulePtr> members, std::string payload, SharedTarget target);
  RuleType rule_type() const noexcept override { return is_and_ ? RuleType::And : RuleType::Or; }
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return resolve_ip_; }
  bool should_find_process() const noexcept override { return find_process_; }
  bool never_matches() const noexcept override { return never_; }
  const Rule* as_any() const noexcept override { return this; }
  const std::vector<RulePtr>& members() const noexcept { return members_; }

 private:
  bool is_and_;
  std::vector<RulePtr> members_;
  bool resolve_ip_ = false;
  bool find_process_ = false;
  bool never_ = false;
};

// NOT: the member does not match. It never reports never_matches.
class NotRule final : public BasicRule {
 public:
  NotRule(std::string payload, SharedTarget target, RulePtr member);
  RuleType rule_type() const noexcept override { return RuleType::Not; }
  bool matches(const common::Metadata& m) const noexcept override { return !member_->matches(m); }
  bool should_resolve_ip() const noexcept override { return resolve_ip_; }
  bool should_find_process() const noexcept override { return find_process_; }
  const Rule* as_any() const noexcept override { return this; }
  const RulePtr& member() const noexcept { return member_; }

 private:
  RulePtr member_;
  bool resolve_ip_ = false;
  bool find_process_ = false;
};

}  // namespace vesk::rules
