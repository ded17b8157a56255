// The domain kinds: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX and
// DOMAIN-WILDCARD. All match against the connection's rule host (the
// sniffed host when there is one).
#pragma once

#include "rules/kinds/basic_rule.hpp"
#include "rules/regex.hpp"

namespace vesk::rules {

// DOMAIN: the rule host equals the name, ignoring ASCII case.
class DomainRule final : public BasicRule {
 public:
  DomainRule(std::string name, SharedTarget target) : BasicRule(std::move(name), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::Domain; }
  bool matches(const common::Metadata& m) const noexcept override;
};

// DOMAIN-SUFFIX: the rule host is the suffix or ends in "." + suffix,
// ignoring ASCII case.
class DomainSuffixRule final : public BasicRule {
 public:
  DomainSuffixRule(std::string suffix, SharedTarget target)
      : BasicRule(std::move(suffix), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::DomainSuffix; }
  bool matches(const common::Metadata& m) const noexcept override;
};

// DOMAIN-KEYWORD: the keyword occurs in the rule host, ignoring ASCII case;
// an empty keyword matches every connection.
class DomainKeywordRule final : public BasicRule {
 public:
  DomainKeywordRule(std::string keyword, SharedTarget target)
      : BasicRule(std::move(keyword), std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::DomainKeyword; }
  bool matches(const common::Metadata& m) const noexcept override;
};

// DOMAIN-REGEX: the expression finds a match anywhere in the rule host,
// also an empty one.
class DomainRegexRule final : public BasicRule {
 public:
  DomainRegexRule(RegexPtr regex, std::string pattern, SharedTarget target)
      : BasicRule(std::move(pattern), std::move(target)), regex_(std::move(regex)) {}
  RuleType rule_type() const noexcept override { return RuleType::DomainRegex; }
  bool matches(const common::Metadata& m) const noexcept override;
  const RegexPtr& regex() const noexcept { return regex_; }

 private:
  RegexPtr regex_;
};

// DOMAIN-WILDCARD: the rule host is non-empty and the anchored expression
// (from domain_wildcard_regex) matches it.
class DomainWildcardRule final : public BasicRule {
 public:
  DomainWildcardRule(RegexPtr regex, std::string pattern, SharedTarget target)
      : BasicRule(std::move(pattern), std::move(target)), regex_(std::move(regex)) {}
  RuleType rule_type() const noexcept override { return RuleType::DomainWildcard; }
  bool matches(const common::Metadata& m) const noexcept override;
  const RegexPtr& regex() const noexcept { return regex_; }

 private:
  RegexPtr regex_;
};

// domain_suffix_matches: `host` is `suffix` or ends in "." + `suffix`,
// ignoring ASCII case.
bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept;

// domain_wildcard_regex: the pattern text for a DOMAIN-WILDCARD payload;
// "*" stands for exactly one non-empty label, letters ignore case.
std::string domain_wildcard_regex(std::string_view payload);

}  // namespace vesk::rules
