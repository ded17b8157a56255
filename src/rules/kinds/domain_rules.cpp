/*
 * Compares the connection's rule host with a rule's text or compiled expression. The exact, suffix
 * and keyword tests work on the stored payload directly, while the regex and wildcard tests run
 * the expression handed to their constructors. The payload of those two plays no part in matching.
 */
#include "rules/kinds/domain_rules.hpp"

#include <re2/re2.h>

namespace vesk::rules {

bool DomainRule::matches(const common::Metadata& m) const noexcept {
  return equals_ignore_ascii_case(common::rule_host(m).view(), payload_);
}

bool DomainSuffixRule::matches(const common::Metadata& m) const noexcept {
  return domain_suffix_matches(common::rule_host(m).view(), payload_);
}

bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept {
  if (host.size() == suffix.size()) return equals_ignore_ascii_case(host, suffix);
  if (host.size() < suffix.size()) return false;
  const std::size_t cut = host.size() - suffix.size();
  return host[cut - 1] == '.' && equals_ignore_ascii_case(host.substr(cut), suffix);
}

bool DomainKeywordRule::matches(const common::Metadata& m) const noexcept {
  return payload_.empty() || contains_ignore_ascii_case(common::rule_host(m).view(), payload_);
}

bool DomainRegexRule::matches(const common::Metadata& m) const noexcept {
  return regex_search(*regex_, common::rule_host(m).view());
}

bool DomainWildcardRule::matches(const common::Metadata& m) const noexcept {
  const std::string_view host = common::rule_host(m).view();
  return !host.empty() && regex_search(*regex_, host);
}

std::string domain_wildcard_regex(std::string_view payload) {
  return glob_to_regex(payload, "[^.]+", /*ignore_case=*/true);
}

}  // namespace vesk::rules
