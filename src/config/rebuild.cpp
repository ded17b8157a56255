/*
 * Each function takes its inputs by value, adjusts the store and the registry cells in that copy,
 * and passes it to a build function that does the parsing and whose result or error is returned
 * untouched. The runtime variant keeps the caller's remaining slots, while the detached one swaps
 * out everything shared that it touches. The last function works on the live refresh state
 * instead: it exchanges the provider map under the set's mutex, then starts the task update.
 */
#include "config/rebuild.hpp"

#include <utility>

#include "common/log.hpp"
#include "proxy/group/selector_store.hpp"

namespace vesk::config {

std::expected<ParserContext, std::string> rebuild_from_raw_runtime(const RawConfig& raw, ParserContextInputs in,
                                                                   boost::asio::any_io_executor executor,
                                                                   const BuildParserContextFn& build) {
  if (proxy::SelectorStorePtr store = proxy::global_selector_store()) {
    in.store = proxy::GroupStore{std::move(store), std::move(executor)};
  } else {
    VESK_DEBUG(kRuntimeLogTarget,
               "rebuild_from_raw_runtime: no global SelectorStore; group selections will not persist");
    // Drops whatever store the caller left in the inputs, so the build runs without one.
    in.store.reset();
  }
  in.provider_registry = std::make_shared<common::DialerRegistryCell>();
  return build(raw, std::move(in));
}

std::expected<ParserContext, std::string> rebuild_from_raw_runtime(const RawConfig& raw, ParserContextInputs in,
                                                                   boost::asio::any_io_executor executor) {
  return rebuild_from_raw_runtime(raw, std::move(in), std::move(executor),
                                  default_runtime_build_services().build_parser_context);
}

std::expected<ParserContext, std::string> build_parser_context_detached(const RawConfig& raw, ParserContextInputs in,
                                                                        const BuildParserContextFn& build) {
  in.store.reset();
  in.provider_registry = std::make_shared<common::DialerRegistryCell>();
  // The runtime rebuild leaves this cell as passed; a detached build replaces it too, so its
  // writes cannot reach a cell in use.
  in.dialer_registry = std::make_shared<common::DialerRegistryCell>();
  return build(raw, std::move(in));
}

std::expected<ParserContext, std::string> build_parser_context_detached(const RawConfig& raw, ParserContextInputs in) {
  return build_parser_context_detached(raw, std::move(in), default_runtime_build_services().build_parser_context);
}

void respawn_rule_provider_refresh(ProviderRefreshTasks& tasks, const std::shared_ptr<RuleProviderRefreshState>& set,
                                   std::shared_ptr<const RuleProviderMap> providers,
                                   const boost::asio::any_io_executor& executor, const SpawnRefreshTasksFn& spawn) {
  {
    std::lock_guard lock(set->mutex);
    // Plain assignment could destroy the old map while the mutex is held.
    set->providers.swap(providers);
  }
  // `providers` now holds the old map, released here, outside the lock.
  providers.reset();
  spawn(tasks, set, executor);
}

}  // namespace vesk::config
