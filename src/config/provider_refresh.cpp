/*
 * Refreshes providers periodically in the background. The spawn functions list the providers that
 * want a task and reconcile that list with the running tasks; each task waits for its timer, looks
 * its provider up by name and refreshes it. A rule refresh fetches the payload, parses and caches
 * it on the blocking pool and then installs the new set. Its generation number keeps a slow, older
 * refresh from replacing a newer result in the cache or in memory. Tasks hold the shared provider
 * set weakly and end at the first tick after it is gone.
 */
#include "config/provider_refresh.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/log.hpp"
#include "config/internal_http/http_get.hpp"
#include "config/proxy_provider_load.hpp"
#include "config/rule_provider_build.hpp"
#include "config/rule_set_payload.hpp"

#include "common/asio_frame_warning.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
using common::log::Level;
using Clock = std::chrono::steady_clock;
using Refreshed = std::expected<void, std::string>;

// The periodic timer of a refresh loop: the first tick completes at once.
class RefreshTimer {
 public:
  // `interval` is in seconds and must be small enough for the clock's duration type. The spawn
  // functions ensure this by skipping values above kMaxRefreshIntervalSecs.
  RefreshTimer(asio::any_io_executor ex, std::uint64_t interval)
      : timer_(std::move(ex)), period_(std::chrono::seconds(interval)), deadline_(Clock::now()) {}

  asio::awaitable<void> tick() {
    if (Clock::now() < deadline_) {
      timer_.expires_at(deadline_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    // The next deadline is fixed when the tick completes, so the refresh itself counts towards the
    // period. With a period of 60 s, a refresh of 20 s leaves a wait of 40 s, and one of 90 s
    // makes the next tick complete at once.
    deadline_ = next_refresh_deadline(deadline_, Clock::now(), period_);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point deadline_;
};

struct Parsed {
  std::expected<rules::RuleSetMatcherPtr, std::string> set;
};

// The parse task: the payload reader, then the cache write unless a newer
// generation's file is there already.
Parsed parse_and_cache(const RuleProviderPtr& provider, const RulePayload& payload, std::uint64_t generation) {
  const RuleProviderSettings& s = provider->settings();
  try {
    // Parsing comes before the cache write, so a payload that does not parse never replaces the
    // cache file.
    auto set = parse_rule_set_payload(payload, s.behavior, s.format, s.indexes, s.strict, s.name);
    if (!set) return {std::unexpected(set.error().chain())};
    if (s.cache_path) {
      CacheGenerationCell& cell = *provider->generation_cell();
      // Held across the comparison and the write, so that parse tasks sharing this cell write one
      // at a time. If generation 5 was written, a late generation 4 skips the file. A failed write
      // leaves `last_written` as it was and does not fail the refresh.
      std::lock_guard lock(cell.mutex);
      if (generation > cell.last_written && write_rule_provider_cache(*s.cache_path, payload))
        cell.last_written = generation;
    }
    return {std::move(*set)};
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error text, which the refresh loop logs before it carries
    // on.
    return {std::unexpected(fmt::format("parse task panicked: {}", e.what()))};
  }
}

// Swaps in the parsed set unless the same or a newer generation is installed. The mutex covers
// both the test and the swap; otherwise two refreshes could pass the test and the older one could
// be stored last.
void install_refreshed(RuleProvider& provider, rules::RuleSetMatcherPtr set, std::uint64_t generation) {
  const std::string& name = provider.name();
  std::lock_guard lock(provider.install_mutex());
  if (provider.installed_generation() >= generation) {
    VESK_LOG_FIELDS(Level::Debug, kRuleProviderLogTarget,
                    fmt::format("rule-provider refresh gen {} superseded; not installing", generation),
                    {"provider", name});
    return;
  }
  // The old set is read before the swap, because the warning compares its demands with those of
  // the new one.
  const rules::RuleSetMatcherPtr old = provider.current();
  if (old->needs_ip_resolution() != set->needs_ip_resolution() ||
      old->needs_process_lookup() != set->needs_process_lookup())
    VESK_LOG_FIELDS(Level::Warn, kRuleProviderLogTarget,
                    "rule-provider refresh changed whether the set needs IP resolution or process lookup; live "
                    "RULE-SET rules keep the previous demand flags until the next config reload (entries requiring "
                    "the new demand cannot fire until then \xE2\x80\x94 and inside a SUB-RULE block, the resolution "
                    "gate can skip the whole block while metadata is unresolved)",
                    {"provider", name});
  // Counted now because the move on the next line leaves `set` empty.
  const std::uint64_t count = set->rule_count();
  provider.set_current(std::move(set));
  provider.installed_generation() = generation;
  provider.touch_updated_at();
  VESK_LOG_FIELDS(Level::Debug, kRuleProviderLogTarget, fmt::format("rule-provider refreshed: {} rules", count),
                  {"provider", name});
}

// Reads a file provider on the blocking pool and fetches other types over HTTP. The coroutine
// keeps only a reference, so the caller must keep the provider alive until it completes.
asio::awaitable<std::expected<RulePayload, std::string>> fetch_payload(const RuleProvider& provider) {
  const RuleProviderSettings& s = provider.settings();
  if (s.type == RuleProviderType::File) {
    const std::filesystem::path path(s.source);
    // The job owns a copy of the path and so does not depend on the provider while it runs on
    // another thread.
    auto job = [path]() -> std::expected<RulePayload, std::string> {
      auto bytes = read_provider_file(path);
      if (!bytes) return std::unexpected(bytes.error().chain());
      return std::move(*bytes);
    };
    std::string failure;
    try {
      auto op = common::spawn_blocking(std::move(job));
      co_return co_await std::move(op);
    } catch (const std::exception& e) {
      // Copied because the exception does not outlive the handler, while the error text is put
      // together after it.
      failure = e.what();
    }
    co_return std::unexpected(fmt::format("reading provider file {}: background task failed: {}", path.string(), failure));
  }
  auto op = http_get(s.source, s.headers, s.download_proxy);
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(body.error().chain());
  const auto bytes = body->span();
  co_return RulePayload(bytes.begin(), bytes.end());
}

// Returns a copy of the shared pointer, or null for an unknown name. The copy keeps the provider
// alive after the caller has released the lock on the map.
template <class Map>
auto find_provider(const Map& map, std::string_view name) -> typename Map::mapped_type {
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// Brings `tasks` in line with `candidates` (name, interval, provider
// identity or null when identity does not matter).
struct Candidate {
  std::string name;
  std::uint64_t interval;
  // Used only to compare addresses, never dereferenced.
  const void* provider;
};

// Works in two passes under one lock: first it drops entries that no longer fit, then it starts a
// task for each candidate without one. A change from 300 to 600 seconds therefore removes the task
// and starts a new one, while an unchanged running task keeps its timer.
void reconcile(ProviderRefreshTasks& tasks, const std::vector<Candidate>& candidates,
               const std::function<common::TaskGroup::Child(const Candidate&)>& spawn) {
  std::lock_guard lock(tasks.mutex);
  std::erase_if(tasks.tasks, [&](const auto& kv) {
    const auto& [name, entry] = kv;
    for (const Candidate& c : candidates)
      if (c.name == name)
        return c.interval != entry.interval || c.provider != entry.provider || entry.task.is_finished();
    // No candidate has this name any more, so the task goes.
    return true;
  });
  for (const Candidate& c : candidates) {
    if (tasks.tasks.contains(c.name)) continue;
    auto& entry = tasks.tasks[c.name];
    entry.interval = c.interval;
    entry.provider = c.provider;
    entry.task = spawn(c);
  }
}

// refresh_loop: the body both task kinds share. `lookup` gives none once
// the shared set is gone (the task ends), null while the name is missing
// from it; the first tick is consumed, so the first refresh comes one
// period after the start.
template <class Lookup, class Refresh>
asio::awaitable<void> refresh_loop(std::string name, std::uint64_t interval, std::string_view target,
                                   std::string_view gone, Lookup lookup, Refresh refresh) {
  RefreshTimer timer(co_await asio::this_coro::executor, interval);
  co_await timer.tick();
  for (;;) {
    co_await timer.tick();
    // Looked up anew each round, so a provider object that replaced the old one under the same
    // name is picked up without restarting the task.
    auto provider = lookup(name);
    if (!provider) co_return;
    if (!*provider) {
      VESK_LOG_FIELDS(Level::Debug, target, gone, {"provider", name});
      // A missing name may come back with a later configuration, so the task waits for the next
      // tick instead of ending.
      continue;
    }
    auto op = refresh(std::move(*provider));
    auto r = co_await std::move(op);
    // A failure is only logged; the next attempt follows at the regular tick, with no shorter
    // retry.
    if (!r) VESK_LOG_FIELDS(Level::Error, target, fmt::format("background refresh failed: {}", r.error()), {"provider", name});
  }
}

}  // namespace

// Counting from the later of the two times means missed ticks are not made up in a burst. With
// deadline 100, now 250 and period 60 the result is 310, not 160.
Clock::time_point next_refresh_deadline(Clock::time_point deadline, Clock::time_point now, Clock::duration period) {
  return std::max(deadline, now) + period;
}

RuleRefreshFetch default_rule_refresh_fetch() {
  return [](const RuleProvider& provider) { return fetch_payload(provider); };
}

// Holds the provider by shared pointer for the whole refresh, which the fetch needs because it
// gets a mere reference. An error from fetch or parse returns before the install, so the current
// set stays in use.
asio::awaitable<Refreshed> refresh_rule_provider(RuleProviderPtr provider, RuleRefreshFetch fetch,
                                                 GenerationTaken when) {
  std::uint64_t generation = 0;
  // Decides which of two overlapping refreshes wins. Numbered before the fetch, the one started
  // later wins: if A has 7 and B has 8 and B installs first, A is discarded. Numbered after it,
  // the one whose fetch ended later wins, and a failed fetch uses up no number.
  if (when == GenerationTaken::BeforeFetch) generation = provider->next_generation().fetch_add(1);
  auto fetching = fetch(*provider);
  auto payload = co_await std::move(fetching);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (when == GenerationTaken::AfterFetch) generation = provider->next_generation().fetch_add(1);
  // The job has its own share of the provider, which keeps it alive until the job ends.
  auto job = [provider, payload = std::move(*payload), generation] {
    return parse_and_cache(provider, payload, generation);
  };
  auto parsing = common::spawn_blocking(std::move(job));
  Parsed parsed = co_await std::move(parsing);
  if (!parsed.set) co_return std::unexpected(std::move(parsed.set.error()));
  install_refreshed(*provider, std::move(*parsed.set), generation);
  co_return Refreshed{};
}

asio::awaitable<void> rule_provider_refresh_loop(std::string name, std::weak_ptr<RuleProviderRefreshState> set,
                                                 std::uint64_t interval) {
  auto lookup = [set = std::move(set)](const std::string& name) -> std::optional<RuleProviderPtr> {
    auto shared = set.lock();
    // An empty optional ends the task, whereas the null pointer returned below for a missing map
    // or name only skips the round.
    if (!shared) return std::nullopt;
    // The mutex is held for the lookup alone, not during the refresh. `shared` is declared first,
    // so the mutex still exists when the lock is released.
    std::lock_guard lock(shared->mutex);
    return shared->providers ? find_provider(*shared->providers, name) : nullptr;
  };
  auto refresh = [](RuleProviderPtr provider) {
    return refresh_rule_provider(std::move(provider), default_rule_refresh_fetch());
  };
  auto loop = refresh_loop(std::move(name), interval, kRuleProviderRefreshLogTarget,
                           "rule-provider gone; refresh task idle until reconcile aborts it", std::move(lookup),
                           std::move(refresh));
  co_await std::move(loop);
}

asio::awaitable<void> proxy_provider_refresh_loop(std::string name, std::weak_ptr<ProxyProviderSet> set,
                                                  std::uint64_t interval) {
  auto lookup = [set = std::move(set)](const std::string& name) -> std::optional<ProxyProviderPtr> {
    auto shared = set.lock();
    if (!shared) return std::nullopt;
    return shared->with([&](const ProxyProviders& map) { return find_provider(map, name); });
  };
  auto refresh = [](ProxyProviderPtr provider) -> asio::awaitable<Refreshed> {
    auto op = load_proxy_provider(std::move(provider));
    auto r = co_await std::move(op);
    // The value of a successful load is dropped, because the shared loop only needs success or an
    // error text.
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Refreshed{};
  };
  auto loop = refresh_loop(std::move(name), interval, kProxyProviderRefreshLogTarget,
                           "proxy-provider gone; refresh task idle until reconcile aborts it", std::move(lookup),
                           std::move(refresh));
  co_await std::move(loop);
}

void spawn_rule_provider_refresh_tasks(ProviderRefreshTasks& tasks, const std::shared_ptr<RuleProviderRefreshState>& set,
                                       const asio::any_io_executor& executor) {
  std::vector<Candidate> candidates;
  {
    // Locked only while candidates are collected and released before any task is spawned. With no
    // provider map the list stays empty, and reconcile then drops all the tasks.
    std::lock_guard lock(set->mutex);
    if (set->providers)
      for (const auto& [name, provider] : *set->providers) {
        const RuleProviderSettings& s = provider->settings();
        // Rule providers are refreshed automatically only over HTTP and with a non-zero interval.
        if (s.interval == 0 || s.type != RuleProviderType::Http) continue;
        if (s.interval > kMaxRefreshIntervalSecs) {
          VESK_LOG_FIELDS(Level::Warn, kRuleProviderRefreshLogTarget,
                          "rule-provider interval exceeds the maximum; not auto-refreshing", {"provider", name},
                          {"interval", std::to_string(s.interval)});
          continue;
        }
        // Rebuilds always make new rule-provider objects: identity does not
        // count, the task finds the new one by name.
        candidates.push_back({name, s.interval, nullptr});
      }
  }
  std::weak_ptr<RuleProviderRefreshState> weak = set;
  // The loop takes its name and weak pointer by value, so the task does not depend on the
  // candidate list or this call's locals.
  reconcile(tasks, candidates, [&](const Candidate& c) {
    return common::runtime_tasks(executor).spawn(fmt::format("rule-provider refresh {}", c.name),
                                                 rule_provider_refresh_loop(c.name, weak, c.interval));
  });
}

void spawn_proxy_provider_refresh_tasks(ProviderRefreshTasks& tasks, const std::shared_ptr<ProxyProviderSet>& set,
                                        const std::optional<RawMap<RawProxyProvider>>& section,
                                        const asio::any_io_executor& executor) {
  std::vector<Candidate> candidates;
  // Without a section there are no candidates, and reconcile drops every running task.
  if (section) {
    const ProxyProviders providers = set->load();
    for (const auto& [name, raw] : *section) {
      const ProxyProviderPtr provider = find_provider(providers, name);
      // Skips entries whose provider failed to build as well as those with no interval or a zero
      // one.
      if (!provider || !raw.interval || *raw.interval == 0) continue;
      if (*raw.interval > kMaxRefreshIntervalSecs) {
        VESK_LOG_FIELDS(Level::Warn, kProxyProviderRefreshLogTarget,
                        "proxy-provider interval exceeds the maximum; not auto-refreshing", {"provider", name},
                        {"interval", std::to_string(*raw.interval)});
        continue;
      }
      // Identity counts here: a provider kept across a rebuild keeps its running task and timer,
      // while a newly built one gets a new task.
      candidates.push_back({name, *raw.interval, provider.get()});
    }
  }
  std::weak_ptr<ProxyProviderSet> weak = set;
  reconcile(tasks, candidates, [&](const Candidate& c) {
    return common::runtime_tasks(executor).spawn(fmt::format("proxy-provider refresh {}", c.name),
                                                 proxy_provider_refresh_loop(c.name, weak, c.interval));
  });
}

}  // namespace vesk::config
