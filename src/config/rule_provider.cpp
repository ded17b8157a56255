#include "config/rule_provider.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace vesk::config {
namespace {

rules::RuleSetMatcherPtr or_empty(rules::RuleSetMatcherPtr set, rules::RuleSetBehavior behavior) {
  if (set) return set;
  return rules::build_rule_set(behavior, {}, rules::GeodataIndexes{});
}

}  // namespace

RuleProvider::RuleProvider(std::string name, rules::RuleSetBehavior behavior,
                           rules::RuleSetMatcherPtr initial)
    : name_(std::move(name)), behavior_(behavior), current_(or_empty(std::move(initial), behavior)) {}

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
  set = or_empty(std::move(set), behavior_);
  std::unique_lock lock(mutex_);
  current_.swap(set);
  // The old set, now in `set`, is released after the lock.
}

void RuleProvider::touch_updated_at() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  set_updated_at(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace vesk::config
