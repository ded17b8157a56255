// The run-time records that start-up creates once and shares with the
// control API, the TUN start, the geodata tasks and the subscription
// refresher, and the process-wide lock that serialises every change of the
// running configuration.
//
// Lock order: config_update_lock() first, then an EditableRawConfig's lock,
// then the tunnel's TUN-slot lock. Only config_update_lock() may be held
// across a suspension.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/task_group.hpp"
#include "common/ip_addr.hpp"
#include "common/locked_value.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "config/listener_config.hpp"
#include "config/provider_refresh.hpp"
#include "config/proxy_provider.hpp"
#include "config/raw_config.hpp"
#include "config/rebuild.hpp"
#include "dns/dns_server.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::config {

// config_update_lock: the FIFO async mutex, alive for the whole process,
// that every change of the running configuration takes (TUN commit and
// roll-back, geodata rebuild, subscription commit, control API reloads and
// edits).
common::AsyncMutex& config_update_lock();

// EditableRawConfig: the configuration as last committed; read and edited
// under `mutex`, which is never held across a suspension.
struct EditableRawConfig {
  explicit EditableRawConfig(RawConfig r) : raw(std::move(r)) {}
  mutable std::shared_mutex mutex;
  RawConfig raw;  // under mutex
};
using EditableRawConfigPtr = std::shared_ptr<EditableRawConfig>;

// ProxyProviderTable: the running proxy providers by name; readers take a
// copy of the map.
using ProxyProviderTable = ProxyProviderSet;
using ProxyProviderTablePtr = std::shared_ptr<ProxyProviderTable>;

// The running rule providers; reloads replace the set under its mutex.
using RuleProviderTablePtr = std::shared_ptr<RuleProviderRefreshState>;

using ProviderRefreshTasksPtr = std::shared_ptr<ProviderRefreshTasks>;

// RunningDnsServer: the local DNS server, its serve task (a child of the
// runtime's group, aborted when this record is dropped or replaced) and the
// address it was asked to listen on.
struct RunningDnsServer {
  ~RunningDnsServer() { serve.abort(); }

  common::SocketAddr listen;
  common::TaskGroup::Child serve;
  dns::DnsServer server;
};

// DnsServerSlot: empty, or the running DNS server.
struct DnsServerSlot {
  std::mutex mutex;
  std::optional<RunningDnsServer> server;  // under mutex
};
using DnsServerSlotPtr = std::shared_ptr<DnsServerSlot>;

// RunRecords: the handles of the shared records; copies share them.
struct RunRecords {
  EditableRawConfigPtr editable;
  ProxyProviderTablePtr proxy_providers;
  RuleProviderTablePtr rule_providers;
  tunnel::TunnelPtr tunnel;
  DnsServerSlotPtr dns_server;
  // The DNS resolver in force (cache, fake-IP pools, lookups), filled at
  // start and replaced together with the tunnel's resolver slot.
  std::shared_ptr<dns::DnsResolverSlot> dns_resolver;
  ProviderRefreshTasksPtr rule_refresh;
  ProviderRefreshTasksPtr proxy_refresh;
  // Where provider-built proxies that name a dialer-proxy find it.
  common::DialerRegistryCellPtr dialer_registry;
  // None when the configuration came from --config-string.
  std::optional<std::filesystem::path> config_path;
};

}  // namespace vesk::config
