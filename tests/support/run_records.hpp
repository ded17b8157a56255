// The run loop's shared records around one configuration, for tests of the
// tasks that change a running configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "config/rebuild.hpp"
#include "config/run_records.hpp"

namespace vesk::test {

// fresh_run_records: empty tables, task maps and slots around `raw` and
// `tunnel`; no dialer-registry cell.
inline config::RunRecords fresh_run_records(config::RawConfig raw, tunnel::TunnelPtr tunnel) {
  config::RunRecords r;
  r.editable = std::make_shared<config::EditableRawConfig>(std::move(raw));
  r.proxy_providers = std::make_shared<config::ProxyProviderTable>();
  r.rule_providers = std::make_shared<config::RuleProviderRefreshState>();
  r.rule_refresh = std::make_shared<config::ProviderRefreshTasks>();
  r.proxy_refresh = std::make_shared<config::ProviderRefreshTasks>();
  r.tunnel = std::move(tunnel);
  r.dns_server = std::make_shared<config::DnsServerSlot>();
  r.dns_resolver = std::make_shared<dns::DnsResolverSlot>();
  return r;
}

// routed_run_records: fresh_run_records, with the configuration's outbounds
// and rules routed by `tunnel` as the start-up build leaves them, through a
// dialer-registry cell the tunnel and the records share.
inline config::RunRecords routed_run_records(const tunnel::TunnelPtr& tunnel, config::RawConfig raw,
                                             std::optional<std::filesystem::path> provider_dir = std::nullopt) {
  config::ParserContextInputs inputs;
  inputs.provider_dir = std::move(provider_dir);
  auto built = config::build_parser_context_detached(raw, std::move(inputs));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  auto cell = std::make_shared<common::DialerRegistryCell>();
  tunnel->set_dialer_registry(cell);
  if (built)
    tunnel->update_routing(std::make_shared<const common::OutboundRegistry>(std::move(built->registry)),
                           std::move(built->rules), cell);
  config::RunRecords r = fresh_run_records(std::move(raw), tunnel);
  r.dialer_registry = std::move(cell);
  return r;
}

}  // namespace vesk::test
