/*
 * Gathers the run loop's records into the one state object the handlers share. The listeners,
 * secret, home directory and UI directory are left for the caller to fill.
 */
#include "api/api_state.hpp"

namespace vesk::api {

ApiStatePtr make_api_state(const config::RunRecords& records, common::log::LogBroadcast events) {
  // Shared ownership is required: handlers call shared_from_this, which throws when no shared_ptr
  // owns the object.
  auto state = std::make_shared<ApiState>(std::move(events));
  state->config_path = records.config_path;
  state->tunnel = records.tunnel;
  state->raw_config = records.editable;
  state->proxy_providers = records.proxy_providers;
  state->dialer_registry = records.dialer_registry;
  state->rule_providers = records.rule_providers;
  state->rule_provider_tasks = records.rule_refresh;
  state->proxy_provider_tasks = records.proxy_refresh;
  state->dns_server = records.dns_server;
  state->resolver = records.dns_resolver;
  return state;
}

}  // namespace vesk::api
