// ApiState: what every control-API handler reads, built once by serve_api
// and never replaced. The shared handles are the run loop's own objects, so
// what a reload or an edit changes through them every later request sees;
// the plain fields are fixed for the life of the process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/broadcast.hpp"
#include "common/log/broadcast.hpp"
#include "config/listener_config.hpp"
#include "config/run_records.hpp"
#include "dns/dns_server.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::api {

class FeedTicker;  // api/feeds.hpp

// FeedHub: the sending side of a running shared feed, empty while none runs.
// The feed task holds the hub (shared) for its life.
struct FeedHub {
  std::mutex mutex;
  std::optional<common::broadcast::Sender<std::string>> sender;  // under mutex
  // The feed's clock: a one-second interval when empty (tests set their own).
  std::function<std::unique_ptr<FeedTicker>()> clock;
  // Feed tasks of this hub now running (at most one).
  std::atomic<std::size_t> live_tasks{0};
};
using FeedHubPtr = std::shared_ptr<FeedHub>;

// Always owned by a shared_ptr: a configuration change runs in a task of its
// own that holds the state until it ends.
struct ApiState : std::enable_shared_from_this<ApiState> {
  explicit ApiState(common::log::LogBroadcast events) : log_events(std::move(events)) {}

  // The listener configurations the run loop started, with the bound ports.
  std::vector<config::ListenerConfig> listeners;
  std::optional<std::string> secret;  // never logged
  // None when the configuration came from --config-string.
  std::optional<std::filesystem::path> config_path;
  // The home directory the configuration was built with; none with
  // --config-string.
  std::optional<std::filesystem::path> home_dir;
  // Set only when the configured directory existed at start.
  std::optional<std::filesystem::path> external_ui_dir;
  tunnel::TunnelPtr tunnel;
  config::EditableRawConfigPtr raw_config;
  common::log::LogBroadcast log_events;
  config::ProxyProviderTablePtr proxy_providers;
  common::DialerRegistryCellPtr dialer_registry;
  config::RuleProviderTablePtr rule_providers;
  config::ProviderRefreshTasksPtr rule_provider_tasks;
  config::ProviderRefreshTasksPtr proxy_provider_tasks;
  config::DnsServerSlotPtr dns_server;
  // The DNS resolver in force; the tunnel's slot holds only its narrow view.
  std::shared_ptr<dns::DnsResolverSlot> resolver;
  FeedHubPtr traffic_hub = std::make_shared<FeedHub>();

  // current_resolver: the DNS resolver in force, or null before DNS exists.
  dns::ResolverPtr current_resolver() const { return resolver ? resolver->load() : nullptr; }
};
using ApiStatePtr = std::shared_ptr<ApiState>;

// make_api_state: a state over the run loop's shared records (the tunnel,
// the stored document, providers, tasks, DNS server and resolver, the
// configuration path); the caller fills the plain fields.
ApiStatePtr make_api_state(const config::RunRecords& records, common::log::LogBroadcast events);

}  // namespace vesk::api
