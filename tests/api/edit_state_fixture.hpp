// A control-API state built like the run loop's, for the tests of the routes
// that edit the stored document: the real configuration build (offline, no
// ECH lookups), started from one YAML document, with a gate that can hold
// the next rebuild on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/api_state.hpp"
#include "api/reload.hpp"
#include "api/subscription_update.hpp"
#include "common/bytes/base64.hpp"
#include "common/log/broadcast.hpp"
#include "config/raw_config_reader.hpp"
#include "support/async_test.hpp"
#include "support/run_records.hpp"
#include "support/temp_dir.hpp"

namespace vesk::api::test_edit {

// fresh_api_state: the state of a run loop before anything is built: an
// empty stored document, empty tables, task maps and slots, and a tunnel
// that shares the state's dialer-registry cell.
inline ApiStatePtr fresh_api_state() {
  config::RunRecords records = test::fresh_run_records(config::RawConfig{}, tunnel::Tunnel::create());
  records.dialer_registry = std::make_shared<common::DialerRegistryCell>();
  (void)records.tunnel->set_dialer_registry(records.dialer_registry);
  return make_api_state(records, common::log::make_log_broadcast());
}

// open_test_connection: an open connection registered under the tunnel's
// current routing.
inline tunnel::ConnectionGuard open_test_connection(const tunnel::TunnelPtr& tunnel) {
  common::Metadata m;
  m.host = "site.test";
  m.destinationPort = 80;
  tunnel::RuleMatch match{"MATCH", "", tunnel->direct(), tunnel->current_routing()};
  auto guard = tunnel->new_connection_record(tunnel->tcp_generation(), m, match);
  if (!guard) throw std::runtime_error("connection not registered");
  return std::move(*guard);
}

class EditStateFixture : public test::AsyncTest {
 public:
  test::TempDir home_{"vesk-edit-routes"};
  std::shared_ptr<ApiState> state_ = fresh_api_state();
  config::RuntimeBuildServices services_ = config::default_runtime_build_services();
  // While set, the next rebuild waits on the blocking pool until release().
  std::atomic<bool> hold_next_rebuild_{false};
  std::atomic<bool> rebuild_held_{false};
  std::promise<void> release_rebuild_;
  std::shared_future<void> rebuild_gate_ = release_rebuild_.get_future().share();

  // start: the running system after one reload of `yaml` from nothing.
  void start(std::string_view yaml) {
    state_->home_dir = home_.path();

    services_.test_mode = true;
    services_.preresolve_ech = [](std::vector<config::yaml::Value>&,
                                  bool) -> boost::asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
    auto real_context = services_.build_parser_context;
    services_.build_parser_context = [this, real_context](const config::RawConfig& raw,
                                                          config::ParserContextInputs in) {
      if (hold_next_rebuild_.exchange(false)) {
        rebuild_held_ = true;
        rebuild_gate_.wait();
      }
      return real_context(raw, std::move(in));
    };
    const ApiResponse started =
        run(reload_config(*state_, ReloadQuery{}, PutConfigsBody{std::nullopt, common::base64_encode(yaml)}, services_));
    ASSERT_EQ(started.status, 204) << started.body;
  }

  void release_rebuild() { release_rebuild_.set_value(); }

  config::RawConfig stored() const { return stored_config_copy(*state_); }
};

}  // namespace vesk::api::test_edit
