// Rebuilding the outbound side of a running configuration (registry, groups,
// providers, compiled rules) after the control API or the subscription
// refresher changed the RawConfig, and replacing the rule providers whose
// refresh tasks run.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/provider_refresh.hpp"
#include "config/runtime_config.hpp"

namespace vesk::config {

using BuildParserContextFn =
    std::function<std::expected<ParserContext, std::string>(const RawConfig&, ParserContextInputs)>;

// rebuild_from_raw_runtime: build_parser_context with `in` as the caller
// holds it (its rule-provider slot included), a fresh proxy-provider slot,
// and the process-wide selector store re-attached (writes go to the
// blocking pool of `executor`), so that selections made before the edit
// carry over. Without a process-wide store it logs at debug
// "rebuild_from_raw_runtime: no global SelectorStore; group selections will
// not persist" and builds without one. Blocking: run it on the blocking pool.
std::expected<ParserContext, std::string> rebuild_from_raw_runtime(const RawConfig& raw, ParserContextInputs in,
                                                                   boost::asio::any_io_executor executor,
                                                                   const BuildParserContextFn& build);
std::expected<ParserContext, std::string> rebuild_from_raw_runtime(const RawConfig& raw, ParserContextInputs in,
                                                                   boost::asio::any_io_executor executor);

// build_parser_context_detached: the same build with no selector store and
// two fresh provider slots, so nothing running is touched. Blocking.
std::expected<ParserContext, std::string> build_parser_context_detached(const RawConfig& raw, ParserContextInputs in,
                                                                        const BuildParserContextFn& build);
std::expected<ParserContext, std::string> build_parser_context_detached(const RawConfig& raw, ParserContextInputs in);

// rebuild_rules_from_raw: the geodata tasks' name for the detached build;
// its rule list (and the rule providers it carries) is all they install.
inline std::expected<ParserContext, std::string> rebuild_rules_from_raw(const RawConfig& raw,
                                                                        ParserContextInputs in) {
  return build_parser_context_detached(raw, std::move(in));
}

using SpawnRefreshTasksFn = std::function<void(ProviderRefreshTasks&, const std::shared_ptr<RuleProviderRefreshState>&,
                                               const boost::asio::any_io_executor&)>;

// respawn_rule_provider_refresh puts `providers` in place of the set's map
// (the mutex is held for the swap only; the old map is released after it),
// then brings the refresh tasks in line with the new map through `spawn`.
void respawn_rule_provider_refresh(ProviderRefreshTasks& tasks, const std::shared_ptr<RuleProviderRefreshState>& set,
                                   std::shared_ptr<const RuleProviderMap> providers,
                                   const boost::asio::any_io_executor& executor,
                                   const SpawnRefreshTasksFn& spawn = spawn_rule_provider_refresh_tasks);

}  // namespace vesk::config
