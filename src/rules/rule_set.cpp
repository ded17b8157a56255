/*
 * Builds rule sets from entry texts and answers membership queries on the finished sets. A
 * RuleSetBuilder picks the feeder for its behaviour and passes each entry to it; the feeder fills
 * that behaviour's own state (a trie, an IP set or a rule list), and finish moves or merges that
 * state into an immutable matcher. Strict feeders return an error text, while the lenient wrappers
 * call the same feeders, log the error and go on. Classical lines are rewritten into full rule
 * lines with a placeholder target, so parse_rule does their real parsing. Entries must all be fed
 * before finish.
 */
#include "rules/rule_set.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "rules/kinds/basic_rule.hpp"
#include "rules/rule_parser.hpp"

namespace vesk::rules {
namespace {

constexpr std::string_view kRuleSetLogTarget = "vesk_rules::rule_set";

std::string_view rule_set_trim(std::string_view s) noexcept { return common::trim_white_space(s); }

// Entry text is passed as an argument, not as the format, so braces in it (common in a regex) are
// printed as they are.
template <class... Args>
std::unexpected<std::string> rule_set_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

bool is_logic_head(std::string_view head) noexcept {
  head = rule_set_trim(head);
  return equals_ignore_ascii_case(head, "AND") || equals_ignore_ascii_case(head, "OR") ||
         equals_ignore_ascii_case(head, "NOT");
}

}  // namespace

std::string_view fmt_rule_set_behavior(RuleSetBehavior b) noexcept {
  switch (b) {
    case RuleSetBehavior::Domain:
      return "Domain";
    case RuleSetBehavior::IpCidr:
      return "IPCIDR";
    case RuleSetBehavior::Classical:
      return "Classical";
  }
  // Reached when the byte holds none of the three enumerators.
  return "Unknown";
}

std::string rule_set_regex_owner(std::string_view name) {
  return name.empty() ? std::string("rule-set") : fmt::format("rule-set '{}'", name);
}

// ---- Feeders ----------------------------------------------------------------

std::expected<void, std::string> add_domain_entry(DomainSetBuilder& b, std::string_view entry) {
  entry = rule_set_trim(entry);
  if (entry.empty()) return {};
  bool inserted = trie::domain_trie_insert_pattern(b.trie, entry, {});
  // The insert stands to the left of || so that it runs even when the first one succeeded. For
  // "+.a.com" the trie is given both "+.a.com" and "a.com", yet the entry counts once.
  if (entry.starts_with("+.")) {
    // "+." covers the name itself too.
    inserted = trie::domain_trie_insert_pattern(b.trie, entry.substr(2), {}) || inserted;
    if (!inserted) return rule_set_fail("'{}' is not a valid domain pattern", entry);
  }
  ++b.count;
  return {};
}

std::expected<void, std::string> add_cidr_entry(IpSetBuilder& b, std::string_view entry) {
  entry = rule_set_trim(entry);
  if (entry.empty()) return {};
  const auto net = common::parse_ip_net(entry);
  if (!net) return rule_set_fail("'{}': {}", entry, net.error());
  ip_set_add(b, *net);
  return {};
}

std::expected<void, std::string> parse_classical_line(ClassicalSetBuilder& b, std::string_view line,
                                                      const GeodataIndexes& indexes) {
  line = rule_set_trim(line);
  if (line.empty()) return {};

  // At most three fields; the third keeps any further commas.
  std::string_view fields[3];
  std::size_t count = 0;
  for (std::string_view rest = line;;) {
    const std::size_t comma = count + 1 < 3 ? rest.find(',') : std::string_view::npos;
    fields[count++] = rule_set_trim(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Tested before the payload check, so that a bare "MATCH" gets this message and not the one
  // about a missing payload.
  if (fields[0] == "MATCH") return rule_set_fail("'{}': MATCH is not allowed in a classical rule-set", line);
  if (count < 2 || fields[1].empty()) return rule_set_fail("'{}': missing payload", line);
  // A comma inside the expression cannot be told from the one before the options:
  // "DOMAIN-REGEX,^a{1,3}$" would split into "^a{1" and "3}$".
  if (fields[0] == "DOMAIN-REGEX" && count == 3)
    return rule_set_fail("'{}': {} payloads containing commas are not supported in a classical rule-set",
                line, "DOMAIN-REGEX");

  std::string full;
  if (is_logic_head(line.substr(0, line.find(','))))
    full = fmt::format("{},{}", line, kRuleSetPlaceholderTarget);
  else if (count == 2)
    full = fmt::format("{},{},{}", fields[0], fields[1], kRuleSetPlaceholderTarget);
  else
    full = fmt::format("{},{},{},{}", fields[0], fields[1], kRuleSetPlaceholderTarget, fields[2]);

  // The budget is passed by reference, so what one line spends is gone for the later lines of the
  // same set.
  auto rule = parse_rule(full, {indexes, b.regexes});
  if (!rule) return rule_set_fail("'{}': {}", line, rule.error());
  b.rules.push_back(std::move(*rule));
  return {};
}

void add_domain_entry_lenient(DomainSetBuilder& b, std::string_view entry) {
  if (auto r = add_domain_entry(b, entry); !r)
    VESK_WARN(kRuleSetLogTarget, "rule-set (domain): skipping invalid entry '{}': {}", entry, r.error());
}

void add_cidr_entry_lenient(IpSetBuilder& b, std::string_view entry) {
  if (auto r = add_cidr_entry(b, entry); !r)
    VESK_WARN(kRuleSetLogTarget, "rule-set (ipcidr): skipping invalid entry '{}': {}", entry, r.error());
}

void parse_classical_line_lenient(ClassicalSetBuilder& b, std::string_view line,
                                  const GeodataIndexes& indexes) {
  if (auto r = parse_classical_line(b, line, indexes); !r)
    VESK_WARN(kRuleSetLogTarget, "rule-set (classical): skipping '{}': {}", line, r.error());
}

// ---- RuleSetBuilder -----------------------------------------------------------

RuleSetBuilder::RuleSetBuilder(RuleSetBehavior behavior, const GeodataIndexes& indexes, std::string_view name)
    : behavior_(behavior), indexes_(indexes), classical_{.rules = {}, .regexes = RegexBudget(rule_set_regex_owner(name))} {}

// Stops at nothing by itself: after an error the builder keeps the entries added before, and the
// caller decides whether to go on.
std::expected<void, std::string> RuleSetBuilder::add(std::string_view entry) {
  switch (behavior_) {
    case RuleSetBehavior::Domain:
      return add_domain_entry(domain_, entry);
    case RuleSetBehavior::IpCidr:
      return add_cidr_entry(cidr_, entry);
    case RuleSetBehavior::Classical:
      return parse_classical_line(classical_, entry, indexes_);
  }
  // A behaviour outside the enum drops the entry and reports success; finish then returns an empty
  // classical set.
  return {};
}

void RuleSetBuilder::add_lenient(std::string_view entry) {
  switch (behavior_) {
    case RuleSetBehavior::Domain:
      return add_domain_entry_lenient(domain_, entry);
    case RuleSetBehavior::IpCidr:
      return add_cidr_entry_lenient(cidr_, entry);
    case RuleSetBehavior::Classical:
      return parse_classical_line_lenient(classical_, entry, indexes_);
  }
}

void RuleSetBuilder::add_network(const common::IpNet& net) {
  if (behavior_ == RuleSetBehavior::IpCidr) ip_set_add(cidr_, net);
}

void RuleSetBuilder::reserve_domains(std::size_t count) {
  if (behavior_ == RuleSetBehavior::Domain) domain_.trie.reserve(count);
}

// Stays 0 for the other behaviours, whose entries do not touch cidr_.
std::uint64_t RuleSetBuilder::network_count() const noexcept { return cidr_.entry_count; }

// Moves the trie or the rules out of the builder, so a second call would not give the same set.
// The trie is sealed first because the set returned is const.
RuleSetMatcherPtr RuleSetBuilder::finish() {
  switch (behavior_) {
    case RuleSetBehavior::Domain:
      trie::domain_trie_seal(domain_.trie);
      return std::make_shared<const DomainRuleSet>(std::move(domain_.trie), domain_.count);
    case RuleSetBehavior::IpCidr:
      return std::make_shared<const CidrRuleSet>(ip_set_finish(cidr_));
    case RuleSetBehavior::Classical:
      break;
  }
  return std::make_shared<const ClassicalRuleSet>(std::move(classical_.rules));
}

RuleSetMatcherPtr build_rule_set(RuleSetBehavior behavior, std::span<const std::string> entries,
                                 const GeodataIndexes& indexes, std::string_view name) {
  RuleSetBuilder b(behavior, indexes, name);
  for (const std::string& e : entries) b.add_lenient(e);
  return b.finish();
}

std::expected<RuleSetMatcherPtr, std::string> build_rule_set_strict(RuleSetBehavior behavior,
                                                                    std::span<const std::string> entries,
                                                                    const GeodataIndexes& indexes,
                                                                    std::string_view name) {
  RuleSetBuilder b(behavior, indexes, name);
  // An early return discards the builder with everything fed so far, so the caller gets no partial
  // set.
  for (const std::string& e : entries)
    if (auto r = b.add(e); !r) return std::unexpected(std::move(r.error()));
  return b.finish();
}

// ---- The sets -------------------------------------------------------------------

bool DomainRuleSet::matches(const common::Metadata& m) const noexcept {
  // A connection without a host name is never looked up and does not match.
  const std::string_view host = common::rule_host(m).view();
  return !host.empty() && trie::domain_trie_search(trie_, host) != nullptr;
}

bool DomainRuleSet::matches_domain(std::string_view name) const noexcept {
  return trie::domain_trie_search(trie_, name) != nullptr;
}

bool CidrRuleSet::matches(const common::Metadata& m) const noexcept {
  // Without a destination address the answer is false, which is why this set reports that it needs
  // IP resolution.
  return m.destinationIP && ip_set_contains(set_, *m.destinationIP);
}

ClassicalRuleSet::ClassicalRuleSet(std::vector<RulePtr> rules) : rules_(std::move(rules)) {
  for (const RulePtr& r : rules_) {
    // Rules that can never match stay in the list and in rule_count, but must not make connections
    // pay for a DNS or process lookup. The flags are computed once here, as the rules do not
    // change afterwards.
    if (r->never_matches()) continue;
    resolve_ip_ = resolve_ip_ || r->should_resolve_ip();
    find_process_ = find_process_ || r->should_find_process();
  }
}

bool ClassicalRuleSet::matches(const common::Metadata& m) const noexcept {
  // Stops at the first rule that matches; an empty set matches nothing.
  return std::any_of(rules_.begin(), rules_.end(), [&](const RulePtr& r) { return r->matches(m); });
}

bool ClassicalRuleSet::matches_domain(std::string_view name) const noexcept {
  // The function is noexcept, so an allocation failure that escaped would end the process. Rules
  // that test anything but the host see the default values of the fresh metadata.
  try {
    common::Metadata m;
    m.host = common::ShortText(name);
    return matches(m);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vesk::rules
