// ProxyProvider: one "proxy-providers" entry made ready to load: where its
// document comes from (a file, or an HTTP source with an optional cache),
// the node filters, a stored health check, the download proxy and the
// front-proxy settings of its nodes. A provider starts without nodes; loads
// fill them and refresh the member views that groups registered on it.
//
// Threads: the settings are fixed at build time. Each piece of mutable
// state has its own lock, named beside it; no lock is held across a call
// into another component.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "common/outbound/outbound.hpp"
#include "config/yaml/value.hpp"
#include "config/internal_http/http_request.hpp"
#include "config/outbound/name_filter.hpp"
#include "config/outbound/proxy_group_parse.hpp"
#include "config/raw_sections.hpp"
#include "proxy/group/group_members.hpp"
#include "rules/regex.hpp"

namespace vesk::config {

inline constexpr std::string_view kProxyProviderLogTarget = "vesk_config::proxy_provider";
// Health-check defaults and the timeout's ceiling (ten years).
inline constexpr std::uint64_t kProviderHealthCheckIntervalSecs = 300;
inline constexpr std::uint64_t kProviderHealthCheckTimeoutMs = 5'000;
inline constexpr std::uint64_t kMaxProviderHealthCheckTimeoutMs = 315'360'000'000;

// ProviderHealthCheck: what an enabled "health-check" stores. Nothing
// schedules it; groups and the manual check probe members themselves.
struct ProviderHealthCheck {
  std::string url;
  std::string expected_status;  // as written; empty when not given
  std::uint64_t interval = kProviderHealthCheckIntervalSecs;
  std::uint64_t timeout = kProviderHealthCheckTimeoutMs;  // milliseconds
  bool lazy = false;
  bool operator==(const ProviderHealthCheck&) const = default;
};

// The document of a "file" provider: the checked path.
struct FileSource {
  std::filesystem::path path;
  bool operator==(const FileSource&) const = default;
};
// The document of an "http" provider: the URL as written and the on-disk
// cache, none when the provider keeps its nodes in memory only.
struct HttpSource {
  std::string url;
  std::optional<std::filesystem::path> cache_path;
  bool operator==(const HttpSource&) const = default;
};
using ProviderSource = std::variant<FileSource, HttpSource>;

// ProviderMemberView: a group's filtered view of the provider's nodes; the
// provider refills the list while the group keeps it alive.
struct ProviderMemberView {
  NameFilters filters;
  std::weak_ptr<proxy::ProviderMembers> members;
};

// ContentStamp: the hash of the last installed document and the strict
// flag in force for that install.
struct ContentStamp {
  std::uint64_t hash = 0;
  bool strict = false;
  bool operator==(const ContentStamp&) const = default;
};

// ProxyProviderSettings: everything build_proxy_provider decides.
struct ProxyProviderSettings {
  // The entry it was built from; a rebuild keeps the provider while this
  // (and ipv6) stay equal.
  RawProxyProvider definition;
  std::string name;
  std::vector<std::string> exclude_type;  // lower case
  std::vector<HttpHeader> header;
  ProviderSource source;
  std::optional<ProviderHealthCheck> health_check;
  std::optional<std::string> dialer_proxy;
  // Front proxy for every node, replacing the nodes' own; an empty name
  // means no front proxy at all.
  std::optional<std::string> override_dialer_proxy;
  // The proxy or group the document is downloaded through; none: direct.
  std::optional<std::string> download_proxy;
  // Where nodes and downloads resolve proxy names.
  common::DialerRegistryCellPtr registry;
  rules::RegexPtr filter;          // null: every node name passes
  rules::RegexPtr exclude_filter;  // null: no node is dropped
  bool ipv6 = false;
  bool allow_external_plugin = false;
};

class ProxyProvider final : public ProxyProviderView {
 public:
  // Empty node list, updated-at 0, no dialer-proxy names, no member views,
  // no content stamp, download proxy not marked unresolved.
  ProxyProvider(ProxyProviderSettings settings, bool strict);

  const ProxyProviderSettings& settings() const noexcept { return settings_; }
  const std::string& name() const noexcept { return settings_.name; }
  const RawProxyProvider& definition() const noexcept { return settings_.definition; }
  bool ipv6() const noexcept { return settings_.ipv6; }
  // vehicle_type: "File" or "HTTP".
  std::string_view vehicle_type() const noexcept;

  // nodes: the node list, replaced in place under its own lock by loads.
  const proxy::ProviderMembersPtr& nodes() const noexcept { return nodes_; }

  // member_view: with empty `filters` the node list itself; otherwise a new
  // list of the passing nodes (filled under the node list's read lock),
  // registered as a view that loads refill while the caller keeps it.
  proxy::ProviderMembersPtr member_view(const NameFilters& filters) override;
  // member_views: the registered views whose lists are still alive.
  std::vector<ProviderMemberView> member_views() const;
  // retain_member_views keeps, in order, the views for which `keep` returns
  // true (under the member-view lock; `keep` must not call back in).
  void retain_member_views(const std::function<bool(const ProviderMemberView&)>& keep);

  // The front-proxy names the nodes declared at the last load (under their
  // own read-write lock; empty before the first load).
  std::vector<std::string> dialer_proxy_names() const;
  void set_dialer_proxy_names(std::vector<std::string> names);

  // updated_at: whole seconds since 1970 of the last install; 0 before.
  std::uint64_t updated_at() const noexcept { return updated_at_.load(std::memory_order_relaxed); }
  void set_updated_at(std::uint64_t seconds) noexcept { updated_at_.store(seconds, std::memory_order_relaxed); }

  // load_lock: serialises loads of this provider (held across a download).
  common::AsyncMutex& load_lock() noexcept { return load_lock_; }

  // The content gate: the stamp of the last install, none before; read and
  // replace it only under content_gate_mutex().
  std::mutex& content_gate_mutex() noexcept { return content_gate_mutex_; }
  std::optional<ContentStamp>& content_gate() noexcept { return content_gate_; }

  // strict: the configuration's "strict" for this provider's loads; a reload
  // that keeps the provider sets it again.
  bool strict() const noexcept { return strict_.load(std::memory_order_relaxed); }
  void set_strict(bool strict) noexcept { strict_.store(strict, std::memory_order_relaxed); }

  // Set by a load whose download proxy could not be resolved, cleared by
  // one that resolved it and by a reload.
  std::atomic<bool>& download_proxy_unresolved() noexcept { return download_proxy_unresolved_; }

 private:
  ProxyProviderSettings settings_;
  proxy::ProviderMembersPtr nodes_ = std::make_shared<proxy::ProviderMembers>();
  std::atomic<std::uint64_t> updated_at_{0};
  mutable std::shared_mutex dialer_proxy_names_mutex_;
  std::vector<std::string> dialer_proxy_names_;  // under dialer_proxy_names_mutex_
  common::AsyncMutex load_lock_;
  mutable std::mutex member_views_mutex_;
  std::vector<ProviderMemberView> member_views_;  // under member_views_mutex_
  std::mutex content_gate_mutex_;
  std::optional<ContentStamp> content_gate_;  // under content_gate_mutex_
  std::atomic<bool> strict_;
  std::atomic<bool> download_proxy_unresolved_{false};
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
// Proxy providers of one configuration by name.
using ProxyProviders = std::map<std::string, ProxyProviderPtr, std::less<>>;

// build_proxy_provider checks one entry and makes its provider, or gives
// the first problem as text. `provider_dir` is the directory provider paths
// must stay in; without it "file" providers cannot be used and "http" ones
// have no cache. Warnings go to kProxyProviderLogTarget with the field
// `provider`. Reads no file (path containment aside) and opens no
// connection. An enabled health check without "url" stores
// `default_health_check_url`.
std::expected<ProxyProviderPtr, std::string> build_proxy_provider(
    std::string_view name, const RawProxyProvider& raw, const std::optional<std::filesystem::path>& provider_dir,
    bool ipv6, bool strict, common::DialerRegistryCellPtr registry,
    std::string_view default_health_check_url = default_test_url());

// resolve_download_proxy: none (download directly) for an absent or empty
// name and for "DIRECT" in any case; else the outbound of that trimmed name
// in the registry published into `registry`. Errors: "download proxy name is
// blank — expected a proxy/group name or DIRECT"; "download proxy '{}' is
// not a known proxy or group" (also before anything is published).
std::expected<common::OutboundProxyPtr, std::string> resolve_download_proxy(
    const common::DialerRegistryCellPtr& registry, const std::optional<std::string>& name);

// lookup_first_node_by_name: the outbound registered under the string
// "name" of the first node, or null when there is none.
common::OutboundProxyPtr lookup_first_node_by_name(std::span<const config::yaml::Value> nodes,
                                                   const common::OutboundRegistry& registry);

}  // namespace vesk::config
