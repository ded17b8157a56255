// Background refresh of rule and proxy providers that declare an interval:
// one periodic task per provider, kept in a table by provider name, and the
// two operations that bring a table in line with the current providers.
// Tasks hold only weak references to the shared provider sets and look
// their provider up by name at every tick, so a rebuild that replaces a
// provider under the same name and interval keeps the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task_group.hpp"
#include "common/locked_value.hpp"
#include "config/proxy_provider.hpp"
#include "config/raw_sections.hpp"
#include "config/rule_provider.hpp"
#include "config/rule_provider_build.hpp"
#include "config/rule_provider_fetch.hpp"

namespace vesk::config {

inline constexpr std::string_view kRuleProviderRefreshLogTarget = "vesk_config::rule_provider_refresh";
inline constexpr std::string_view kProxyProviderRefreshLogTarget = "vesk_config::proxy_provider_refresh";
inline constexpr std::string_view kRuleProviderLogTarget = "vesk_config::rule_provider";
// The longest interval accepted (ten years); a longer one gets no task.
inline constexpr std::uint64_t kMaxRefreshIntervalSecs = 315'360'000;

// RuleProviderRefreshState: the rule providers whose refresh tasks should
// run, shared and guarded by its mutex.
struct RuleProviderRefreshState {
  std::mutex mutex;
  std::shared_ptr<const RuleProviderMap> providers;  // under mutex
};

// ProviderRefreshTasks: one refresh task per provider name (a child of the
// runtime's group), with the interval it was started with and the identity
// of the provider object it was started for. Dropping an entry aborts its
// task.
struct ProviderRefreshTasks {
  struct Entry {
    ~Entry() { task.abort(); }

    std::uint64_t interval = 0;
    const void* provider = nullptr;
    common::TaskGroup::Child task;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> tasks;  // under mutex
};

using ProxyProviderSet = common::LockedValue<ProxyProviders>;

// next_refresh_deadline: the periodic timer's late-tick policy. A tick
// yielded at `now` schedules the next one period after the later of its
// deadline and `now`: a late tick pushes all later ones, with no burst of
// catch-up ticks.
std::chrono::steady_clock::time_point next_refresh_deadline(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::steady_clock::duration period);

// RuleRefreshFetch: the payload of one refresh (http_get for an HTTP
// provider, the file for a file provider) or the error text.
using RuleRefreshFetch =
    std::function<boost::asio::awaitable<std::expected<RulePayload, std::string>>(const RuleProvider& provider)>;
RuleRefreshFetch default_rule_refresh_fetch();

// GenerationTaken: when a refresh takes its generation. The periodic
// refresh takes it before its fetch; the control API's refresh-now after
// its fetch, so that of two overlapping refreshes the one whose payload
// arrived later wins.
enum class GenerationTaken : std::uint8_t { BeforeFetch, AfterFetch };

// refresh_rule_provider: one refresh under the generation rule: it takes a
// new generation, fetches, parses and writes the cache on the blocking pool
// (never over a newer generation's file), and installs unless a newer
// generation is already installed. The error is the fetch's or the parse's,
// with its causes.
boost::asio::awaitable<std::expected<void, std::string>> refresh_rule_provider(
    RuleProviderPtr provider, RuleRefreshFetch fetch, GenerationTaken when = GenerationTaken::BeforeFetch);

// The task bodies: wait one period, then refresh at every tick; a failure
// logs "background refresh failed: {}". A task ends when its set is gone.
boost::asio::awaitable<void> rule_provider_refresh_loop(std::string name,
                                                        std::weak_ptr<RuleProviderRefreshState> set,
                                                        std::uint64_t interval);
boost::asio::awaitable<void> proxy_provider_refresh_loop(std::string name, std::weak_ptr<ProxyProviderSet> set,
                                                         std::uint64_t interval);

// spawn_rule_provider_refresh_tasks: a task for every HTTP rule provider
// with an interval; running tasks whose provider is gone, whose interval
// changed or that finished are aborted; the others are kept.
void spawn_rule_provider_refresh_tasks(ProviderRefreshTasks& tasks, const std::shared_ptr<RuleProviderRefreshState>& set,
                                       const boost::asio::any_io_executor& executor);

// spawn_proxy_provider_refresh_tasks: the same for the section's entries
// with an interval whose provider is in the set, of any type; a task is
// also replaced when the provider object under its name changed.
void spawn_proxy_provider_refresh_tasks(ProviderRefreshTasks& tasks, const std::shared_ptr<ProxyProviderSet>& set,
                                        const std::optional<RawMap<RawProxyProvider>>& section,
                                        const boost::asio::any_io_executor& executor);

}  // namespace vesk::config
