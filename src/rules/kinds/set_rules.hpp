// RULE-SET (match against a named rule set) and SUB-RULE (evaluate a named
// block of rules). Both hold shared objects that outlive any one rule: the
// provider, so that a refreshed set takes effect without rebuilding the
// rule, and the block, which other SUB-RULE lines may share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rules/kinds/basic_rule.hpp"
#include "rules/rule_set.hpp"

namespace vesk::rules {

// The target a SUB-RULE member names to hand the connection back to the
// rules after the SUB-RULE line.
inline constexpr std::string_view kPassRuleTarget = "PASS-RULE";

class RuleSetRule final : public BasicRule {
 public:
  // `name`: the provider's name, shown as the payload. `src` implies
  // no_resolve.
  RuleSetRule(std::string name, RuleSetMatcherPtr provider, SharedTarget target, bool no_resolve,
              bool src)
      : BasicRule(std::move(name), std::move(target)),
        provider_(std::move(provider)),
        no_resolve_(no_resolve || src),
        src_(src) {}
  RuleType rule_type() const noexcept override { return RuleType::RuleSet; }
  // With src on a provider that is not a domain set, the provider sees the
  // connection with source and destination swapped (addresses, ports and
  // GeoIP lists). That swap copies the metadata, so unlike other kinds
  // this may allocate; a failed copy does not match.
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override {
    return provider_->needs_ip_resolution() && !no_resolve_;
  }
  bool should_find_process() const noexcept override { return provider_->needs_process_lookup(); }
  const Rule* as_any() const noexcept override { return this; }

  const RuleSetMatcherPtr& provider() const noexcept { return provider_; }
  bool no_resolve() const noexcept { return no_resolve_; }
  bool src() const noexcept { return src_; }

 private:
  RuleSetMatcherPtr provider_;
  bool no_resolve_;
  bool src_;
};

// SubRuleBlock: a named block's rules, in order; shared and immutable.
using SubRuleBlock = std::vector<RulePtr>;
using SubRuleBlockPtr = std::shared_ptr<const SubRuleBlock>;

// SUB-RULE: no condition or target of its own; it yields the target of the
// block's first matching member that is not a pass. `target` and `payload`
// both give the block name.
class SubRule final : public BasicRule {
 public:
  SubRule(std::string name, SubRuleBlockPtr block);
  RuleType rule_type() const noexcept override { return RuleType::SubRule; }
  // A block that needs the destination address never matches a connection
  // that has none; otherwise some member matches.
  bool matches(const common::Metadata& m) const noexcept override;
  bool should_resolve_ip() const noexcept override { return resolve_ip_; }
  bool should_find_process() const noexcept override { return find_process_; }
  bool never_matches() const noexcept override { return never_; }
  const Rule* as_any() const noexcept override { return this; }
  // match_target passes over matching members whose target is "PASS-RULE"
  // or a PASS outbound (`is_pass`) and answers the first other match's
  // target; null when there is none. A member that is itself a SUB-RULE
  // answers its own block's target.
  const SharedTarget* match_target(const common::Metadata& m,
                                   IsPassTarget is_pass) const noexcept override;

  const SubRuleBlockPtr& block() const noexcept { return block_; }

 private:
  bool ip_missing(const common::Metadata& m) const noexcept {
    return resolve_ip_ && !m.destinationIP;
  }

  SubRuleBlockPtr block_;
  bool resolve_ip_ = false;
  bool find_process_ = false;
  bool never_ = true;
};

}  // namespace vesk::rules
