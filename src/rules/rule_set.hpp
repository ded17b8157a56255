// Rule sets: named collections of match entries that one RULE-SET rule or
// one DNS policy key consults at once. Three behaviours: domain sets
// (a sealed domain trie), IP-CIDR sets (an IpSet) and classical sets (rules
// without targets).
//
// A set is built once from entry texts, through the entry feeders below,
// and is then immutable and shared (RuleSetMatcherPtr): any number of
// connection tasks and DNS queries read it at once. The feeders are also
// what the binary and YAML payload readers call, so every source builds the
// same set from the same entries.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/metadata.hpp"
#include "rules/geo_index.hpp"
#include "rules/ip_set.hpp"
#include "rules/regex.hpp"
#include "rules/rule.hpp"
#include "trie/domain_trie.hpp"

namespace vesk::rules {

// RuleSetBehavior: the byte that names a set's behaviour.
enum class RuleSetBehavior : std::uint8_t { Domain = 0, IpCidr = 1, Classical = 2 };

// fmt_rule_set_behavior: "Domain", "IPCIDR" or "Classical".
std::string_view fmt_rule_set_behavior(RuleSetBehavior b) noexcept;

// RuleSetMatcher: a matchable set. Implementations are immutable once
// shared, or (a rule provider) guard their own changes; every operation may
// run on any thread at once.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual RuleSetBehavior behavior() const noexcept = 0;
  // matches: whether the connection is in the set.
  virtual bool matches(const common::Metadata& metadata) const noexcept = 0;
  // rule_count: entries counted while building (shown by the control API).
  virtual std::uint64_t rule_count() const noexcept = 0;
  // needs_ip_resolution: matching may need the destination address.
  virtual bool needs_ip_resolution() const noexcept = 0;
  // needs_process_lookup: matching may need the owning process.
  virtual bool needs_process_lookup() const noexcept = 0;
  virtual bool is_empty() const noexcept = 0;
  // matches_domain: membership of a bare name, for the DNS policy.
  virtual bool matches_domain(std::string_view name) const noexcept = 0;
};

using RuleSetMatcherPtr = std::shared_ptr<const RuleSetMatcher>;

using DomainSet = trie::DomainTrie<std::monostate>;

// ---- Builders and entry feeders --------------------------------------------

// DomainSetBuilder: the trie being filled and the entries counted so far.
struct DomainSetBuilder {
  DomainSet trie;
  std::uint64_t count = 0;
};

// rule_set_regex_owner: how a set's regex budget names it: "rule-set
// '{name}'", or "rule-set" without a name.
std::string rule_set_regex_owner(std::string_view name);

// ClassicalSetBuilder: the rules parsed so far, in entry order, and what
// is left of the set's regex budget.
struct ClassicalSetBuilder {
  std::vector<RulePtr> rules;
  RegexBudget regexes{rule_set_regex_owner({})};
};

// The placeholder target every classical line is parsed with.
inline constexpr std::string_view kRuleSetPlaceholderTarget = "RULE-SET-PLACEHOLDER";

// add_domain_entry inserts one domain pattern ("a.com", "+.a.com", "*.a.com",
// ".a.com"); "+." also inserts the bare name. Empty entries are ignored;
// every other entry that does not fail is counted, also one that inserts
// nothing ("*."). Fails with "'{}' is not a valid domain pattern".
std::expected<void, std::string> add_domain_entry(DomainSetBuilder& b, std::string_view entry);

// add_cidr_entry adds one "address/prefix" network, counted before any
// merging. Empty entries are ignored. Fails with "'{}': invalid IP address
// syntax", also for a bare address.
std::expected<void, std::string> add_cidr_entry(IpSetBuilder& b, std::string_view entry);

// parse_classical_line parses one rule line without a target ("TYPE,payload"
// or "TYPE,payload,options", or a logic rule without its adapter) and
// appends it. Empty lines are ignored. MATCH, a missing payload and a
// DOMAIN-REGEX with a comma are refused; RULE-SET and SUB-RULE fail as
// unknown types. Expressions are charged to the set's budget.
std::expected<void, std::string> parse_classical_line(ClassicalSetBuilder& b, std::string_view line,
                                                      const GeodataIndexes& indexes);

// The lenient wrappers: a failing entry is logged (warn, target
// "vesk_rules::rule_set") and skipped.
void add_domain_entry_lenient(DomainSetBuilder& b, std::string_view entry);
void add_cidr_entry_lenient(IpSetBuilder& b, std::string_view entry);
void parse_classical_line_lenient(ClassicalSetBuilder& b, std::string_view line,
                                  const GeodataIndexes& indexes);

// RuleSetBuilder: one set of any behaviour being built, for readers that
// feed entries one at a time. Finish once. `name` (the provider's) is what
// the set's messages call it.
class RuleSetBuilder {
 public:
  RuleSetBuilder(RuleSetBehavior behavior, const GeodataIndexes& indexes, std::string_view name = {});

  RuleSetBehavior behavior() const noexcept { return behavior_; }
  // add feeds one entry text through the behaviour's strict feeder.
  std::expected<void, std::string> add(std::string_view entry);
  // add_lenient feeds one entry through the lenient wrapper.
  void add_lenient(std::string_view entry);
  // add_network adds a network read in binary form to an IP-CIDR set
  // (counted); ignored by other behaviours.
  void add_network(const common::IpNet& net);
  // reserve_domains makes room for about `count` more domain entries, for a
  // reader that knows how many follow; other behaviours ignore it.
  void reserve_domains(std::size_t count);
  // network_count: networks added so far to an IP-CIDR set.
  std::uint64_t network_count() const noexcept;
  // finish seals the trie or merges the ranges and returns the set.
  // Throws std::length_error past the trie's limits.
  RuleSetMatcherPtr finish();

 private:
  RuleSetBehavior behavior_;
  const GeodataIndexes& indexes_;
  DomainSetBuilder domain_;
  IpSetBuilder cidr_;
  ClassicalSetBuilder classical_;
};

// build_rule_set: lenient build; never fails (bad entries are logged and
// skipped). `name` as for RuleSetBuilder.
RuleSetMatcherPtr build_rule_set(RuleSetBehavior behavior, std::span<const std::string> entries,
                                 const GeodataIndexes& indexes, std::string_view name = {});

// build_rule_set_strict: the first failing entry ends the build and its
// error is returned unchanged; logs nothing.
std::expected<RuleSetMatcherPtr, std::string> build_rule_set_strict(RuleSetBehavior behavior,
                                                                    std::span<const std::string> entries,
                                                                    const GeodataIndexes& indexes,
                                                                    std::string_view name = {});

// ---- The three sets (exposed for inspection; build them through the
// functions above) ----

class DomainRuleSet final : public RuleSetMatcher {
 public:
  DomainRuleSet(DomainSet trie, std::uint64_t count) : trie_(std::move(trie)), count_(count) {}
  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::Domain; }
  bool matches(const common::Metadata& m) const noexcept override;
  std::uint64_t rule_count() const noexcept override { return count_; }
  bool needs_ip_resolution() const noexcept override { return false; }
  bool needs_process_lookup() const noexcept override { return false; }
  bool is_empty() const noexcept override { return count_ == 0; }
  bool matches_domain(std::string_view name) const noexcept override;
  const DomainSet& trie() const noexcept { return trie_; }

 private:
  DomainSet trie_;
  std::uint64_t count_;
};

class CidrRuleSet final : public RuleSetMatcher {
 public:
  explicit CidrRuleSet(IpSet set) : set_(std::move(set)) {}
  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::IpCidr; }
  bool matches(const common::Metadata& m) const noexcept override;
  std::uint64_t rule_count() const noexcept override { return set_.entry_count; }
  bool needs_ip_resolution() const noexcept override { return true; }
  bool needs_process_lookup() const noexcept override { return false; }
  bool is_empty() const noexcept override { return set_.entry_count == 0; }
  bool matches_domain(std::string_view) const noexcept override { return false; }
  const IpSet& ip_set() const noexcept { return set_; }

 private:
  IpSet set_;
};

class ClassicalRuleSet final : public RuleSetMatcher {
 public:
  explicit ClassicalRuleSet(std::vector<RulePtr> rules);
  RuleSetBehavior behavior() const noexcept override { return RuleSetBehavior::Classical; }
  bool matches(const common::Metadata& m) const noexcept override;
  std::uint64_t rule_count() const noexcept override { return rules_.size(); }
  bool needs_ip_resolution() const noexcept override { return resolve_ip_; }
  bool needs_process_lookup() const noexcept override { return find_process_; }
  bool is_empty() const noexcept override { return rules_.empty(); }
  // Tests a fresh metadata whose only field is the host; false when that
  // metadata cannot be made (out of memory).
  bool matches_domain(std::string_view name) const noexcept override;
  const std::vector<RulePtr>& rules() const noexcept { return rules_; }

 private:
  std::vector<RulePtr> rules_;
  bool resolve_ip_ = false;
  bool find_process_ = false;
};

}  // namespace vesk::rules
