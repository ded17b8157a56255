// The subscription refresher: every pass it downloads each due
// subscription, merges it into a copy of the configuration, rebuilds and
// checks that copy and only then commits it warm (connections stay open)
// and writes the file back. A refresh that fails at any step leaves the
// running system as it was; at most the attempt's time is recorded in the
// running configuration's entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/subscription_update.hpp"
#include "config/raw_config.hpp"
#include "config/run_records.hpp"

namespace vesk::app {

// A pass starts this long after the previous one ended.
inline constexpr std::chrono::seconds kSubscriptionPassInterval{60};
// Longer intervals count as this many seconds (ten years).
inline constexpr std::uint64_t kSubscriptionIntervalCeiling = 315'360'000;

// DueSubscription: what a refresh needs of its entry, copied out under the
// document's lock.
struct DueSubscription {
  std::string name;
  std::string url;
  std::optional<std::string> proxy;
  bool operator==(const DueSubscription&) const = default;
};

// subscription_due: no "last-updated"; or an "interval" and now minus
// "last-updated" (saturating) at least min(interval, ceiling). A negative
// elapsed time is never due.
bool subscription_due(const config::RawSubscription& entry, std::int64_t now);

// next_due_subscription: the first due entry of `rest`, which then starts
// after it; none (and `rest` empty) when no entry is due.
std::optional<DueSubscription> next_due_subscription(std::span<const config::RawSubscription>& rest,
                                                     std::int64_t now);

// SubscriptionRefreshServices: what the refresher calls; production's from
// default_subscription_refresh_services, fakes in tests.
struct SubscriptionRefreshServices {
  // The download, ECH pre-resolution, rebuild, DNS build and the clock.
  api::SubscriptionServices update;
  // The wait between passes.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
};
SubscriptionRefreshServices default_subscription_refresh_services();

// How one refresh ended.
enum class SubscriptionRefreshOutcome {
  Committed,  // live; written back when there is a file
  Refused,    // a usable answer that failed a check: attempt time recorded
  Transient,  // download proxy or download failed: tried again next pass
  Discarded,  // the entry was removed or re-pointed during the download
};

// refresh_subscription: one refresh of `due`. `records.tunnel` must be set;
// `home` is the run's home directory (none with --config-string). Takes
// config::config_update_lock() only after the download.
boost::asio::awaitable<SubscriptionRefreshOutcome> refresh_subscription(
    DueSubscription due, const config::RunRecords& records, const std::optional<std::filesystem::path>& home,
    const SubscriptionRefreshServices& services);

// subscription_refresh_loop: a pass at once, then one kSubscriptionPassInterval
// after each pass ends, refreshing the due subscriptions one after another.
// Holds the tunnel weakly and ends at the first pass that finds it gone.
boost::asio::awaitable<void> subscription_refresh_loop(config::RunRecords records,
                                                       SubscriptionRefreshServices services);

}  // namespace vesk::app
