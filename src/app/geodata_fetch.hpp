// The geodata tasks of the run loop: the start-up fetch of missing
// databases and the periodic refresh of the ASN and geosite databases, each
// followed by a rebuild of the rules (and of the DNS settings, whose
// nameserver policy may name geosite categories) without a restart.
// Outbounds, group selections and open connections stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/reconcile.hpp"
#include "config/geodata.hpp"
#include "config/parser_context.hpp"
#include "config/run_records.hpp"
#include "config/runtime_config.hpp"

namespace vesk::app {

// GeodataServices: what the tasks call; production's from
// default_geodata_services, fakes in tests.
struct GeodataServices {
  using Clock = std::chrono::steady_clock;
  // download_geodata_file.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      std::string url, std::filesystem::path target, common::OutboundProxyPtr proxy)>
      download;
  // rebuild_rules_from_raw; blocking, run on the blocking pool.
  std::function<std::expected<config::ParserContext, std::string>(const config::RawConfig& raw,
                                                                  config::ParserContextInputs in)>
      rebuild_rules;
  // The DNS rebuild's steps (indexes, rule providers, DNS section).
  config::RuntimeBuildServices build;
  // reconcile_dns_listener.
  std::function<boost::asio::awaitable<void>(api::DnsHandles handles, api::NewResolver settings)> reconcile_dns;
  // The updater's clock: the time now, and a wait until a time point.
  std::function<Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(Clock::time_point)> sleep_until;
};
GeodataServices default_geodata_services();

// GeodataTaskInputs: what the run loop hands both tasks. `home` is the home
// directory of this run (none without a configuration file).
struct GeodataTaskInputs {
  config::RunRecords records;
  config::GeoDataConfig geodata;
  std::optional<std::filesystem::path> home;
};

// GeodataTarget: one database of the table: its label, the URL and where
// it goes, or why it may not be written there.
struct GeodataTarget {
  std::string_view label;
  std::string url;
  std::expected<std::filesystem::path, std::string> path;
};

// geodata_targets: "GeoIP MMDB", "ASN MMDB", "geosite" in this order. A
// configured path passes the home-directory check (root: `home`, else the
// configuration directory); a default path is used as it is. Blocking.
std::vector<GeodataTarget> geodata_targets(const config::GeoDataConfig& geodata,
                                           const std::optional<std::filesystem::path>& home);

// geodata_startup_fetch downloads every database whose path cannot be
// stat'ed (a directory counts as present) and, after at least one success,
// rebuilds the rules ("geodata startup-fetch").
boost::asio::awaitable<void> geodata_startup_fetch(GeodataTaskInputs in, GeodataServices services);

// geodata_auto_update: every interval (the first one full period after the
// start; a late tick delays the next, never repeated) downloads the ASN and
// geosite databases and, after at least one success, rebuilds the rules
// ("geodata auto-update"). Holds the tunnel weakly and ends once it is gone.
boost::asio::awaitable<void> geodata_auto_update(GeodataTaskInputs in, GeodataServices services);

// rebuild_rules_after_geodata: republish_dns spawned and awaited, the rules
// installed with Tunnel::replace_rules, then the DNS outcome: a new resolver
// goes to reconcile_dns_listener, a failure keeps the running one.
// `document` is the configuration that was rebuilt. Runs under
// config::config_update_lock().
boost::asio::awaitable<void> rebuild_rules_after_geodata(config::ParserContext built, config::RawConfig document,
                                                         std::string_view label, const GeodataTaskInputs& in,
                                                         const GeodataServices& services);

}  // namespace vesk::app
