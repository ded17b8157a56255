// Shared by the geodata task tests: the running records the tasks are
// handed, and the configuration-build services with the DNS build faked.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "config/run_records.hpp"
#include "config/runtime_config.hpp"
#include "support/run_records.hpp"
#include "tunnel/tunnel.hpp"

namespace vesk::test {

// geodata_run_records: fresh tables and slots around `raw` and `tunnel`.
inline config::RunRecords geodata_run_records(config::RawConfig raw, tunnel::TunnelPtr tunnel) {
  return fresh_run_records(std::move(raw), std::move(tunnel));
}

// geodata_build_services: the build in test mode, with empty geodata
// indexes (no database is read) and `dns` as the DNS build.
inline config::RuntimeBuildServices geodata_build_services(
    std::function<boost::asio::awaitable<config::ConfigResult<config::DnsConfig>>(const config::DnsBuildInput&)>
        dns) {
  config::RuntimeBuildServices s = config::default_runtime_build_services();
  s.test_mode = true;
  s.build_geodata_indexes = [](const config::RawConfig&, const config::GeoDataConfig&,
                               const config::RuleProviderPayloads&, bool) {
    return config::ConfigResult<rules::GeodataIndexes>(rules::GeodataIndexes{});
  };
  s.build_dns_config = std::move(dns);
  return s;
}

}  // namespace vesk::test
