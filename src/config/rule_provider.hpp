// RuleProvider: a named, shared rule provider. It is itself a rule set:
// RULE-SET rules and the DNS policy hold the provider rather than its
// current set, so a refresh that swaps the set takes effect without
// rebuilding them.
//
// Threads: the current set sits behind a reader-writer lock. Every
// forwarded operation takes the read lock for that one call only (never
// across a suspension); set_current swaps the whole set under the write
// lock. The set itself is immutable, so readers never see a half-built one.
// The settings are fixed when the provider is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"
#include "config/internal_http/http_request.hpp"
#include "config/rule_set_payload.hpp"
#include "rules/geo_index.hpp"
#include "rules/rule_set.hpp"

namespace vesk::config {

// RuleProviderType: the configured "type", read exactly.
enum class RuleProviderType : std::uint8_t { Http = 0, File = 1, Inline = 2 };

// fmt_rule_provider_type: "http", "file" or "inline".
std::string_view fmt_rule_provider_type(RuleProviderType t) noexcept;

// RuleProviderSettings: what a build decides about one provider.
struct RuleProviderSettings {
  std::string name;
  // The URL (http), the provider file path as text (file), empty (inline).
  std::string source{};
  // Download headers (http only).
  std::vector<HttpHeader> headers{};
  common::OutboundProxyPtr download_proxy{};        // http only; null: direct
  common::DialerRegistryCellPtr dialer_registry{};  // kept for http providers
  std::uint64_t interval = 0;                       // seconds; 0 for file and inline
  // The geodata indexes classical sets are built with.
  rules::GeodataIndexes indexes{};
  std::optional<std::filesystem::path> cache_path{};  // http with a provider directory
  bool strict = false;
  RuleProviderType type = RuleProviderType::Inline;
  rules::RuleSetBehavior behavior = rules::RuleSetBehavior::Domain;
  RuleSetFormat format = RuleSetFormat::NotGiven;
};

// CacheGenerationCell: the generation whose payload was last written to the
// cache file, so that an older refresh never overwrites a newer one's file.
struct CacheGenerationCell {
  std::mutex mutex;
  std::uint64_t last_written = 0;  // guarded by mutex
};

class RuleProvider final : public rules::RuleSetMatcher {
 public:
  // Starts with `initial` as the current set; null means an empty set of
  // the configured behaviour. updated-at is now.
  explicit RuleProvider(RuleProviderSettings settings, rules::RuleSetMatcherPtr initial = nullptr);
  // An inline provider of `behavior` named `name`.
  RuleProvider(std::string name, rules::RuleSetBehavior behavior, rules::RuleSetMatcherPtr initial = nullptr);

  const std::string& name() const noexcept { return settings_.name; }
  const RuleProviderSettings& settings() const noexcept { return settings_; }

  // behavior: the configured behaviour, whatever the current set holds.
  rules::RuleSetBehavior behavior() const noexcept override { return settings_.behavior; }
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

  // updated_at: whole seconds since 1970 of the creation or the last
  // install.
  std::uint64_t updated_at() const noexcept { return updated_at_.load(std::memory_order_relaxed); }
  void set_updated_at(std::uint64_t seconds) noexcept {
    updated_at_.store(seconds, std::memory_order_relaxed);
  }
  // touch_updated_at stores the current wall-clock time.
  void touch_updated_at() noexcept;

  // Refresh bookkeeping: installs of refreshed sets hold install_mutex
  // around installed_generation; every refresh takes next_generation++.
  std::mutex& install_mutex() noexcept { return install_mutex_; }
  std::uint64_t& installed_generation() noexcept { return installed_generation_; }  // under install_mutex
  std::atomic<std::uint64_t>& next_generation() noexcept { return next_generation_; }
  const std::shared_ptr<CacheGenerationCell>& generation_cell() const noexcept { return generation_cell_; }

 private:
  template <class F>
  auto with_current(F&& f) const noexcept {
    std::shared_lock lock(mutex_);
    return f(*current_);
  }

  RuleProviderSettings settings_;
  std::shared_ptr<CacheGenerationCell> generation_cell_ = std::make_shared<CacheGenerationCell>();
  std::atomic<std::uint64_t> updated_at_{0};
  mutable std::shared_mutex mutex_;
  rules::RuleSetMatcherPtr current_;  // never null
  std::mutex install_mutex_;
  std::uint64_t installed_generation_ = 0;
  std::atomic<std::uint64_t> next_generation_{1};
};

using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// empty_rule_set: a set of `behavior` without entries.
rules::RuleSetMatcherPtr empty_rule_set(rules::RuleSetBehavior behavior);

// new_rule_provider: a shared provider with an empty set of its behaviour,
// updated-at now, generations 0 installed and 1 next.
RuleProviderPtr new_rule_provider(RuleProviderSettings settings);

// install_rule_set swaps in `set` (write lock only for the swap), then
// stamps updated-at with now.
void install_rule_set(RuleProvider& provider, rules::RuleSetMatcherPtr set);

}  // namespace vesk::config
