/*
 * Implements a rule set whose contents can be replaced while others keep matching against it.
 * Matching and counting calls are forwarded under a shared lock to the set held in current_, and
 * set_current exchanges that set under the exclusive lock. Null sets are turned into empty ones on
 * every way in, so the forwarding code needs no null test. install_rule_set joins the swap with a
 * new timestamp.
 */
#include "config/rule_provider.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace vesk::config {
namespace {

rules::RuleSetMatcherPtr or_empty(rules::RuleSetMatcherPtr set, rules::RuleSetBehavior behavior) {
  if (set) return set;
  return empty_rule_set(behavior);
}

RuleProviderSettings inline_settings(std::string name, rules::RuleSetBehavior behavior) {
  RuleProviderSettings s;
  s.name = std::move(name);
  s.behavior = behavior;
  return s;
}

}  // namespace

std::string_view fmt_rule_provider_type(RuleProviderType t) noexcept {
  switch (t) {
    case RuleProviderType::Http:
      return "http";
    case RuleProviderType::File:
      return "file";
    case RuleProviderType::Inline:
      break;
  }
  return "inline";
}

rules::RuleSetMatcherPtr empty_rule_set(rules::RuleSetBehavior behavior) {
  return rules::build_rule_set(behavior, {}, rules::GeodataIndexes{});
}

// The behavior is read from settings_, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before current_ in the class.
RuleProvider::RuleProvider(RuleProviderSettings settings, rules::RuleSetMatcherPtr initial)
    : settings_(std::move(settings)), current_(or_empty(std::move(initial), settings_.behavior)) {
  touch_updated_at();
}

RuleProvider::RuleProvider(std::string name, rules::RuleSetBehavior behavior, rules::RuleSetMatcherPtr initial)
    : RuleProvider(inline_settings(std::move(name), behavior), std::move(initial)) {}

bool RuleProvider::matches(const common::Metadata& metadata) const noexcept {
  return with_current([&](const rules::RuleSetMatcher& s) { return s.matches(metadata); });
}

std::uint64_t RuleProvider::rule_count() const noexcept {
  return with_current([](const rules::RuleSetMatcher& s) { return s.rule_count(); });
}

bool RuleProvider::needs_ip_resolution() const noexcept {
  return with_current([](const rules::RuleSetMatcher& s) { return s.needs_ip_resolution(); });
}

bool RuleProvider::needs_process_lookup() const noexcept {
  return with_current([](const rules::RuleSetMatcher& s) { return s.needs_process_lookup(); });
}

bool RuleProvider::is_empty() const noexcept {
  return with_current([](const rules::RuleSetMatcher& s) { return s.is_empty(); });
}

bool RuleProvider::matches_domain(std::string_view name) const noexcept {
  return with_current([&](const rules::RuleSetMatcher& s) { return s.matches_domain(name); });
}

rules::RuleSetMatcherPtr RuleProvider::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void RuleProvider::set_current(rules::RuleSetMatcherPtr set) {
  // Done before locking, so that building an empty set does not hold up readers.
  set = or_empty(std::move(set), settings_.behavior);
  std::unique_lock lock(mutex_);
  current_.swap(set);
  // The old set, now in `set`, is released after the lock.
}

void RuleProvider::touch_updated_at() noexcept {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so
  // -5 is stored as 0.
  set_updated_at(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

RuleProviderPtr new_rule_provider(RuleProviderSettings settings) {
  return std::make_shared<RuleProvider>(std::move(settings));
}

void install_rule_set(RuleProvider& provider, rules::RuleSetMatcherPtr set) {
  // The swap and the timestamp are separate steps, so a reader between them can see the new set
  // with the old time.
  provider.set_current(std::move(set));
  provider.touch_updated_at();
}

}  // namespace vesk::config
