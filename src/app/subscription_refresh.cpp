/*
 * Keeps subscriptions current while the proxy runs. The loop collects the due entries under a
 * shared lock and hands them one at a time to refresh_subscription, which downloads without a
 * lock, then merges, rebuilds, commits and saves under config::config_update_lock(). Where both
 * locks are needed, the update lock is taken before editable.mutex, and the mutex is not held
 * across an await here. The last_updated stamp decides when an entry is due again: a refused
 * payload is stamped, a transient failure is not. Between passes the loop holds the tunnel only
 * weakly, and it ends once the tunnel is gone.
 */
#include "app/subscription_refresh.hpp"

#include "common/asio_frame_warning.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_state.hpp"
#include "api/runtime_edit.hpp"
#include "common/async/exception_info.hpp"
#include "common/log.hpp"
#include "common/log/broadcast.hpp"
#include "config/home_dir.hpp"
#include "config/subscription_merge.hpp"

namespace vesk::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kSubscriptionRefreshTarget = "vesk_app::subscription_refresh";

// Returns now - then, clamped to the 64-bit range instead of overflowing. The sign of then tells
// the direction: subtracting a negative value can only overflow upwards, so now = 5 with the
// smallest then gives the maximum, while then = 1 with the smallest now gives the minimum.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now, then, &out)) return out;
  return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Records `when` as the attempt's time in the running configuration's first
// entry named `name` (none: nothing). The file keeps its old value until the
// next save. The caller holds config::config_update_lock().
void stamp_subscription_locked(config::EditableRawConfig& doc, std::string_view name, std::int64_t when) {
  std::unique_lock lock(doc.mutex);
  if (!doc.raw.subscriptions) return;
  for (config::RawSubscription& entry : *doc.raw.subscriptions) {
    if (entry.name != name) continue;
    entry.last_updated = when;
    return;
  }
}

// For callers that do not hold the update lock yet. Code that already holds it calls
// stamp_subscription_locked directly.
asio::awaitable<void> stamp_subscription(config::EditableRawConfig& editable, std::string name, std::int64_t when) {
  auto lock_op = config::config_update_lock().lock();
  auto guard = co_await std::move(lock_op);
  stamp_subscription_locked(editable, name, when);
}

// An unset flag counts as false. The lock ends with the return, so the download that follows runs
// without it.
bool read_strict_flag(const config::EditableRawConfig& editable) {
  std::shared_lock lock(editable.mutex);
  return editable.raw.strict.value_or(false);
}

// The entry still named `name` and still pointing at `url`.
config::RawSubscription* find_fetched_entry(config::RawConfig& raw, std::string_view name, std::string_view url) {
  // The URL is compared too, so a payload fetched from an old address is not merged into an entry
  // that was edited meanwhile. The pointer refers into raw and is valid only while its
  // subscription list is not resized.
  if (!raw.subscriptions) return nullptr;
  for (config::RawSubscription& entry : *raw.subscriptions)
    if (entry.name == name && entry.url == url) return &entry;
  return nullptr;
}

// A refused rebuild as the refresher reports it.
void log_refresh_refusal(std::string_view name, const api::WarmRefusal& refusal) {
  switch (refusal.step) {
    case api::WarmStep::rebuild_task: {
      std::string_view failure = refusal.message;
      // The lead is cut off because the log line below brings its own wording for the same
      // failure.
      if (failure.starts_with(api::kRebuildTaskFailedLead)) failure.remove_prefix(api::kRebuildTaskFailedLead.size());
      VESK_ERROR(kSubscriptionRefreshTarget, "Failed to join rebuild task after refreshing '{}': {}", name, failure);
      break;
    }
    case api::WarmStep::rebuild:
      VESK_ERROR(kSubscriptionRefreshTarget, "Failed to rebuild after refreshing '{}': {}", name, refusal.message);
      break;
    case api::WarmStep::group:
      VESK_WARN(kSubscriptionRefreshTarget, "subscription '{}': proxy group '{}' failed validation; NOT committing",
                name, refusal.group);
      break;
    case api::WarmStep::dns:
      VESK_WARN(kSubscriptionRefreshTarget, "subscription '{}': dns reconcile failed; NOT committing: {}", name,
                refusal.message);
      break;
  }
}

// After a commit: the merged configuration written back, when there is a file.
// The caller holds config::config_update_lock(): what is written is what runs.
asio::awaitable<void> auto_save_refresh(std::string_view name, const api::ApiState& state) {
  // The outcome has three forms: an error, false when there is no file to write, and true when
  // saved. None of them undoes the commit; the first two only log a warning.
  auto save_op = api::save_stored_config(state.config_path, state);
  auto saved = co_await std::move(save_op);
  if (!saved) {
    VESK_WARN(kSubscriptionRefreshTarget, "auto-save after refreshing '{}' failed: {}", name, saved.error());
  } else if (!*saved) {
    VESK_WARN(kSubscriptionRefreshTarget,
              "subscription '{}' refreshed but not persisted — no backing config file (--config-string)", name);
  }
}

}  // namespace

// An entry without a stamp is due at once, even without an interval; a stamped one without an
// interval is not due again. A stamp in the future, as after the clock was set back, gives a
// negative elapsed time and is not due, which also keeps the cast to unsigned below from turning
// it into a huge number. With a stamp of 1000 and an interval of 3600 the entry is due from 4600
// on, or earlier if the ceiling is lower.
bool subscription_due(const config::RawSubscription& entry, std::int64_t now) {
  if (!entry.last_updated) return true;
  if (!entry.interval) return false;
  const std::int64_t elapsed = saturating_elapsed(now, *entry.last_updated);
  if (elapsed < 0) return false;
  return static_cast<std::uint64_t>(elapsed) >= std::min(*entry.interval, kSubscriptionIntervalCeiling);
}

// Moves rest past each entry it looks at, so repeated calls walk the list once. If only the second
// of three entries is due, the first call returns it and leaves the third, and the next call
// returns nothing.
std::optional<DueSubscription> next_due_subscription(std::span<const config::RawSubscription>& rest,
                                                     std::int64_t now) {
  while (!rest.empty()) {
    const config::RawSubscription& entry = rest.front();
    rest = rest.subspan(1);
    if (subscription_due(entry, now)) return DueSubscription{entry.name, entry.url, entry.proxy};
  }
  return std::nullopt;
}

SubscriptionRefreshServices default_subscription_refresh_services() {
  SubscriptionRefreshServices s;
  s.update = api::default_subscription_services();
  // The timer lives in this coroutine's frame until the wait ends. A cancelled wait throws
  // operation_aborted, which leaves the refresh loop because the loop sleeps outside its try
  // block.
  s.sleep = [](std::chrono::seconds period) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, period);
    co_await timer.async_wait(asio::use_awaitable);
  };
  return s;
}

asio::awaitable<SubscriptionRefreshOutcome> refresh_subscription(DueSubscription due,
                                                                 const config::RunRecords& records,
                                                                 const std::optional<fs::path>& home,
                                                                 const SubscriptionRefreshServices& s) {
  const std::string& name = due.name;
  config::EditableRawConfig& editable = *records.editable;
  VESK_INFO(kSubscriptionRefreshTarget, "Auto-refreshing subscription '{}'", name);
  const bool strict = read_strict_flag(editable);

  // The download, without any lock.
  auto download_op = api::download_subscription(records.dialer_registry, std::move(due.proxy), due.url, strict, s.update);
  auto downloaded = co_await std::move(download_op);
  if (!downloaded) {
    using Kind = api::SubscriptionFetchError::Kind;
    const api::SubscriptionFetchError& error = downloaded.error();
    // No stamp is written on a transient outcome, so the entry keeps its old time and is still due
    // on the next pass.
    if (error.kind == Kind::DownloadProxy) {
      VESK_WARN(kSubscriptionRefreshTarget, "subscription '{}': {}", name, error.text);
      co_return SubscriptionRefreshOutcome::Transient;
    }
    VESK_ERROR(kSubscriptionRefreshTarget, "Failed to refresh subscription '{}': {}", name, error.text);
    // Only a payload defect is stamped, so that the same bad content is not fetched again on each
    // pass but after the entry's interval.
    if (error.kind != Kind::PayloadDefect) co_return SubscriptionRefreshOutcome::Transient;
    auto stamp_op = stamp_subscription(editable, name, s.update.now());
    co_await std::move(stamp_op);
    co_return SubscriptionRefreshOutcome::Refused;
  }
  config::SubscriptionContent content = std::move(*downloaded);
  // Taken once, so a refusal further down and a commit record the same attempt time, however long
  // the rebuild takes.
  const std::int64_t attempted = s.update.now();

  auto ech_op = api::preresolve_subscription_ech(content, strict, s.update);
  auto ech = co_await std::move(ech_op);
  if (!ech) {
    VESK_WARN(kSubscriptionRefreshTarget,
              "subscription '{}': ECH pre-resolution failed (strict mode): {}; skipping refresh", name, ech.error());
    auto stamp_op = stamp_subscription(editable, name, attempted);
    co_await std::move(stamp_op);
    co_return SubscriptionRefreshOutcome::Refused;
  }

  // Merge, rebuild, check, commit and save under the configuration lock, on
  // a copy taken under it: edits made during the download survive.
  auto lock_op = config::config_update_lock().lock();
  // The guard lives until the coroutine returns, so no other holder of the update lock can change
  // the configuration between the copy, the commit and the save.
  auto guard = co_await std::move(lock_op);
  config::RawConfig merged;
  {
    // The mutex is released with this block; the merge works on the private copy, and readers of
    // the running configuration are not held up by the rebuild.
    std::shared_lock lock(editable.mutex);
    merged = editable.raw;
  }
  config::RawSubscription* entry = find_fetched_entry(merged, name, due.url);
  if (!entry) {
    VESK_INFO(kSubscriptionRefreshTarget,
              "subscription '{}' removed or changed while its refresh was in flight; discarding fetched payload", name);
    co_return SubscriptionRefreshOutcome::Discarded;
  }
  // Stamps the copy, so the new time goes live and into the file together with the merged content.
  // If the change is refused, the copy is discarded and the running entry is stamped separately.
  entry->last_updated = attempted;
  const auto counts = config::merge_subscription(merged, name, std::move(content));
  if (counts)
    VESK_DEBUG(kSubscriptionRefreshTarget, "subscription '{}': committed {} proxies / {} groups / {} rules (merged totals)",
               name, counts->proxies, counts->proxy_groups, counts->rules);

  // The API's view of the same records; the tunnel is held only for this
  // refresh.
  auto state = api::make_api_state(records, common::log::make_log_broadcast());
  state->home_dir = home;
  api::WarmChangeOptions options;
  options.dns_downloads_through_first_node = true;
  const auto shared_merged = std::make_shared<config::RawConfig>(std::move(merged));
  auto prepare_op = api::prepare_warm_change(shared_merged, *state, s.update.build, options);
  auto change = co_await std::move(prepare_op);
  if (!change) {
    log_refresh_refusal(name, change.error());
    // The guard above already holds the update lock, which is why the locked variant is called
    // here.
    stamp_subscription_locked(editable, name, attempted);
    co_return SubscriptionRefreshOutcome::Refused;
  }

  // The change and the merged configuration are both moved away here, so neither may be used after
  // this call.
  auto commit_op = api::commit_warm_change(*state, std::move(*change), std::move(*shared_merged));
  co_await std::move(commit_op);
  VESK_INFO(kSubscriptionRefreshTarget, "Subscription '{}' refreshed successfully", name);

  auto save_op = auto_save_refresh(name, *state);
  co_await std::move(save_op);
  co_return SubscriptionRefreshOutcome::Committed;
}

asio::awaitable<void> subscription_refresh_loop(config::RunRecords records, SubscriptionRefreshServices s) {
  std::optional<fs::path> home;
  if (records.config_path && !records.config_path->empty()) home = config::resolve_home_dir(*records.config_path);
  // The loop's own records must not keep the tunnel alive, so only a weak reference stays and the
  // strong one is dropped before the first pass.
  std::weak_ptr<tunnel::Tunnel> weak = records.tunnel;
  records.tunnel.reset();

  for (;;) {
    // Each pass works on a copy of the records that holds the tunnel strongly, so it cannot vanish
    // in the middle of a refresh.
    config::RunRecords pass = records;
    pass.tunnel = weak.lock();
    if (!pass.tunnel) {
      VESK_INFO(kSubscriptionRefreshTarget, "tunnel dropped; stopping subscription refresh loop");
      co_return;
    }
    std::vector<DueSubscription> due;
    {
      std::shared_lock lock(records.editable->mutex);
      // Read once, so every entry of the pass is judged against the same time.
      const std::int64_t now = s.update.now();
      if (records.editable->raw.subscriptions) {
        std::span<const config::RawSubscription> rest(*records.editable->raw.subscriptions);
        while (auto next = next_due_subscription(rest, now)) due.push_back(std::move(*next));
      }
    }
    for (DueSubscription& one : due) {
      // Copied before one is moved into the refresh, since the error log below still needs the
      // name.
      const std::string name = one.name;
      std::exception_ptr failure;
      try {
        auto refresh_op = refresh_subscription(std::move(one), pass, home, s);
        (void)co_await std::move(refresh_op);
      } catch (...) {
        failure = std::current_exception();
      }
      // An aborted operation means the task is being cancelled; swallowing it like other failures
      // would keep the loop running.
      if (failure && common::is_operation_aborted(failure)) std::rethrow_exception(failure);
      // Whatever threw, the next subscription and the next pass still run.
      if (failure)
        VESK_ERROR(kSubscriptionRefreshTarget, "Failed to refresh subscription '{}': {}", name,
                   common::exception_text(failure));
    }
    // Released before the sleep; otherwise the loop would keep the tunnel alive through the wait
    // and could not notice that everyone else had dropped it.
    pass.tunnel.reset();
    auto sleep_op = s.sleep(kSubscriptionPassInterval);
    co_await std::move(sleep_op);
  }
}

}  // namespace vesk::app
