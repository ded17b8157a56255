// apply_runtime_edit: an edited copy of the stored document applied to the
// running system warm: outbounds, groups, providers and rules rebuilt and
// swapped in without closing connections or moving the TCP routing
// generation; the resolver rebuilt only when its inputs changed; the DNS and
// TUN listeners, health checks and provider tasks reconciled as after a
// reload. The edit routes call it inside run_locked_route (config_edit.hpp),
// which holds config_edit_lock for the whole change.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api_state.hpp"
#include "api/http_message.hpp"
#include "api/rebuild_steps.hpp"
#include "config/raw_config.hpp"
#include "config/runtime_config.hpp"

namespace vesk::api {

// apply_runtime_edit: success, or a refusal that changed nothing (the
// running routing, resolver, providers, tasks and stored document stay; an
// early outbound-interface binding is released):
//   400 "{} (strict mode)"                  ech-opts invalid in a strict document
//   400 the rebuild's text, or "config rebuild task failed: {}"
//   400 "proxy group '{}' failed validation" a group the rebuild left out
//   400 "dns config rebuild failed: {}"
// After the last check nothing refuses: the edited document is stored and
// listener problems are logged and rolled back by reconcile_dns_and_tun.
boost::asio::awaitable<std::expected<void, Refusal>> apply_runtime_edit(config::RawConfig edited, ApiState& state);
boost::asio::awaitable<std::expected<void, Refusal>> apply_runtime_edit(config::RawConfig edited, ApiState& state,
                                                                        config::RuntimeBuildServices services);

// WarmStep: the check that refused a warm change.
enum class WarmStep {
  rebuild_task,  // the blocking-pool task itself failed
  rebuild,       // the build returned an error
  group,         // a proxy group the rebuild left out
  dns,           // the DNS settings could not be built
};

// WarmRefusal: `message` is apply_runtime_edit's text for it; `group` names
// the missing group (WarmStep::group only).
struct WarmRefusal {
  WarmStep step = WarmStep::rebuild;
  std::string message;
  std::string group;
};

// WarmChange: a rebuild that passed every check, not yet committed. Dropping
// it changes nothing running (its early binding is released).
struct WarmChange {
  EarlyBinding binding;
  RebuildPlan plan;
  config::ParserContext built;
  common::OutboundRegistryPtr registry;
  DnsOutcome dns;
};

struct WarmChangeOptions {
  // A rule-provider load of the DNS rebuild downloads through the outbound
  // of the document's first "proxies" name in the rebuilt registry.
  bool dns_downloads_through_first_node = false;
};

// prepare_warm_change: the early binding, the rebuild on the blocking pool
// (into a fresh dialer-registry cell), the group check and the DNS decision.
// Nothing running changes. `edited` is shared with the rebuild, not copied;
// once this returns the caller may move its content into the commit.
boost::asio::awaitable<std::expected<WarmChange, WarmRefusal>> prepare_warm_change(
    std::shared_ptr<const config::RawConfig> edited, ApiState& state, const config::RuntimeBuildServices& services,
    WarmChangeOptions options = {});

// commit_warm_change: resolver, routing swap, provider tasks, then the
// stored document, health checks and listeners (reconcile_dns_and_tun).
// Connections stay open. Nothing here refuses.
boost::asio::awaitable<void> commit_warm_change(ApiState& state, WarmChange change, config::RawConfig edited);

// refusal_response: the refusal's status with {"message": message}.
ApiResponse refusal_response(const Refusal& refusal);

}  // namespace vesk::api
