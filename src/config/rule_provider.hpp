// RuleProvider: a named, shared rule provider. It is itself a rule set:
// RULE-SET rules and the DNS policy hold the provider rather than its
// current set, so a refresh that swaps the set takes effect without
// rebuilding them.
//
// Threads: the current set sits behind a reader-writer lock. Every
// forwarded operation takes the read lock for that one call only (never
// across a suspension); set_current swaps the whole set under the write
// lock. The set itself is immutable, so readers never see a half-built one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "rules/rule_set.hpp"

namespace vesk::config {

class RuleProvider final : public rules::RuleSetMatcher {
 public:
  // Starts with `initial` as the current set; null means an empty set of
  // the configured behaviour.
  RuleProvider(std::string name, rules::RuleSetBehavior behavior,
               rules::RuleSetMatcherPtr initial = nullptr);

  const std::string& name() const noexcept { return name_; }

  // behavior: the configured behaviour, whatever the current set holds.
  rules::RuleSetBehavior behavior() const noexcept override { return behavior_; }
  bool matches(const common::Metadata& metadata) const noexcept override;
  std::uint64_t rule_count() const noexcept override;
  bool needs_ip_resolution() const noexcept override;
  bool needs_process_lookup() const noexcept override;
  bool is_empty() const noexcept override;
  bool matches_domain(std::string_view name) const noexcept override;

  // current: the set in use now (a snapshot; a later swap does not change
  // it).
  rules::RuleSetMatcherPtr current() const;
  // set_current replaces the whole set; null installs an empty set.
  void set_current(rules::RuleSetMatcherPtr set);

  // updated_at: whole seconds since 1970 of the last successful load, 0
  // before the first.
  std::uint64_t updated_at() const noexcept { return updated_at_.load(std::memory_order_relaxed); }
  void set_updated_at(std::uint64_t seconds) noexcept {
    updated_at_.store(seconds, std::memory_order_relaxed);
  }
  // touch_updated_at stores the current wall-clock time.
  void touch_updated_at() noexcept;

 private:
  template <class F>
  auto with_current(F&& f) const noexcept {
    std::shared_lock lock(mutex_);
    return f(*current_);
  }

  std::string name_;
  rules::RuleSetBehavior behavior_;
  mutable std::shared_mutex mutex_;
  rules::RuleSetMatcherPtr current_;  // never null
  std::atomic<std::uint64_t> updated_at_{0};
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;

}  // namespace vesk::config
