/*
 * Turns one raw "proxy-providers" entry into a checked ProxyProvider and implements the state that
 * provider carries at run time. build_proxy_provider passes the entry through small readers for
 * the source, the filters, the health check and the proxy names, and the first reader that fails
 * ends the build with its text. Proxy names are only checked for form here; looking them up waits
 * until a download or a dial needs them. Once built, the settings stay fixed, while the member
 * views and the dialer-proxy names change under a lock of their own.
 */
#include "config/proxy_provider.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/ascii_case.hpp"
#include "common/log.hpp"
#include "common/unicode_text.hpp"
#include "config/internal_http/web_url.hpp"
#include "config/merge_filters.hpp"
#include "config/rule_provider_build.hpp"
#include "config/safe_path.hpp"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using common::log::Level;

// The cache file of an HTTP provider without "path": a provider named "eu" gets provider_eu.yaml.
// The name comes from the configuration, so the result goes through the same containment check as
// a written path.
constexpr std::string_view kDefaultCacheName = "provider_{}.yaml";

// std::unexpected converts to an std::expected of any value type, so the readers below can all
// return this directly whatever they produce on success.
template <class... Args>
std::unexpected<std::string> proxy_provider_fail(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

void warn(std::string_view provider, std::string_view message) {
  VESK_LOG_FIELDS(Level::Warn, kProxyProviderLogTarget, message, {"provider", std::string(provider)});
}

std::expected<fs::path, std::string> contained(std::string_view name, const fs::path& dir, const fs::path& path) {
  auto checked = check_provider_path(dir, path);
  if (!checked) return proxy_provider_fail("proxy-provider '{}': {}", name, checked.error());
  return std::move(*checked);
}

// The type is compared exactly, so "HTTP" or "File" ends in the unknown-type error. Of the two
// types only "http" can do without a provider directory, since it can keep its document in memory.
std::expected<ProviderSource, std::string> read_source(std::string_view name, const RawProxyProvider& raw,
                                                       const std::optional<fs::path>& dir, bool strict) {
  if (raw.type == "file") {
    if (!raw.path) return proxy_provider_fail("file proxy-provider requires 'path'");
    if (!dir) return proxy_provider_fail("proxy-provider '{}': 'path' cannot be used without a provider cache directory", name);
    auto path = contained(name, *dir, *raw.path);
    if (!path) return std::unexpected(std::move(path.error()));
    return FileSource{std::move(*path)};
  }
  // Outside strict mode the URL is not parsed here: a malformed one is stored as written and the
  // build goes on.
  if (raw.type == "http") {
    if (!raw.url) return proxy_provider_fail("http proxy-provider requires 'url'");
    // The URL may carry a token: the error shows it without userinfo and query.
    if (strict && !WebUrl::parse(*raw.url))
      return proxy_provider_fail("proxy-provider '{}': invalid url '{}' (strict mode)", name, redact_url_text(*raw.url));
    HttpSource source{*raw.url, std::nullopt};
    // Three outcomes: a path without a directory is ignored with a warning, a directory gives a
    // cache at the written or the default path, and neither leaves cache_path empty without a
    // message. A path that fails the check is an error, not a fallback to memory.
    if (raw.path && !dir) {
      warn(name,
           "ignoring 'path' (no provider cache directory in this context); fetching to memory without an "
           "on-disk cache");
    } else if (dir) {
      auto path = contained(name, *dir, raw.path ? fs::path(*raw.path) : fs::path(fmt::format(kDefaultCacheName, name)));
      if (!path) return std::unexpected(std::move(path.error()));
      source.cache_path = std::move(*path);
    }
    return source;
  }
  return proxy_provider_fail("unknown proxy-provider type '{}'", raw.type);
}

// An absent section and one without an explicit "enable: true" both give none, so the defaults
// below apply to enabled checks only.
std::optional<ProviderHealthCheck> read_health_check(std::string_view name, const std::optional<RawHealthCheck>& raw,
                                                     std::string_view default_url) {
  if (!raw || !raw->enable.value_or(false)) return std::nullopt;
  ProviderHealthCheck out;
  out.url = raw->url.value_or(std::string(default_url));
  out.interval = raw->interval.value_or(kProviderHealthCheckIntervalSecs);
  // Only the timeout has a ceiling: 400'000'000'000 ms is stored as 315'360'000'000. The interval
  // is kept as given, zero included.
  out.timeout = std::min(raw->timeout.value_or(kProviderHealthCheckTimeoutMs), kMaxProviderHealthCheckTimeoutMs);
  out.expected_status = raw->expected_status.value_or("");
  out.lazy = raw->lazy.value_or(false);
  warn(name,
       "proxy-provider 'health-check' is stored but not periodically scheduled \xE2\x80\x94 members are probed "
       "only via the manual healthcheck endpoint or a group's own health check");
  return out;
}

// read_proxy_name: the trimmed name of `key`; absent or "" gives none, white
// space only is malformed.
std::expected<std::optional<std::string>, std::string> read_proxy_name(std::string_view name,
                                                                       const std::optional<std::string>& value,
                                                                       std::string_view key) {
  if (!value || value->empty()) return std::nullopt;
  const std::string_view proxy = common::trim_white_space(*value);
  // " eu " is accepted as "eu", but "  " is an error: the empty string was let through above, so
  // an empty result here means the value held nothing but white space.
  if (proxy.empty())
    return proxy_provider_fail("proxy-provider '{}': malformed {} \xE2\x80\x94 expected a proxy/group name", name, key);
  return std::string(proxy);
}

// "DIRECT" in any case is stored as none, so a download has a single way to say "no proxy". The
// name is already trimmed at this point, so " direct " counts too.
std::expected<std::optional<std::string>, std::string> read_download_proxy(std::string_view name,
                                                                           const RawProxyProvider& raw) {
  auto proxy = read_proxy_name(name, raw.proxy, "proxy");
  // Passes on both the error and the absent name, which keeps the double dereference below valid.
  if (!proxy || !*proxy) return proxy;
  if (common::equals_ignore_ascii_case(**proxy, "DIRECT")) return std::nullopt;
  // This only warns; the name is still returned and stored in the settings.
  if (raw.type == "file")
    warn(name, "proxy-provider 'proxy' has no effect on a 'file' provider \xE2\x80\x94 there is no fetch to chain");
  return proxy;
}

// read_override: only "dialer-proxy" means something; an empty string is
// kept as an empty name, which turns every front proxy off.
std::expected<std::optional<std::string>, std::string> read_override(std::string_view name,
                                                                     const std::optional<config::yaml::Value>& raw) {
  std::optional<std::string> out;
  // An override that is not a mapping is passed over without a warning.
  if (!raw || !raw->is_mapping()) return out;
  for (const config::yaml::MapEntry& e : raw->entries()) {
    // A key that is not a string becomes "", so it is reported below as unsupported key ''.
    const std::string key = e.key.is_string() ? e.key.as_string() : std::string();
    if (key != "dialer-proxy") {
      warn(name, fmt::format("proxy-provider override key '{}' is not supported", key));
      continue;
    }
    if (e.value.is_null()) continue;
    const auto malformed = [&] {
      return proxy_provider_fail("proxy-provider '{}': malformed override.dialer-proxy \xE2\x80\x94 expected a proxy/group name",
                  name);
    };
    if (!e.value.is_string()) return malformed();
    const std::string& text = e.value.as_string();
    const std::string_view trimmed = common::trim_white_space(text);
    // Tells "" from "  ": the first is stored as an empty name, which apply_provider_dialer_proxy
    // reads as "no front proxy", while the second is malformed. Leaving the key out or giving it
    // null yields none, and then the other settings decide.
    if (trimmed.empty() && !text.empty()) return malformed();
    out = std::string(trimmed);
  }
  return out;
}

}  // namespace

ProxyProvider::ProxyProvider(ProxyProviderSettings settings, bool strict)
    : settings_(std::move(settings)), strict_(strict) {}

std::string_view ProxyProvider::vehicle_type() const noexcept {
  return std::holds_alternative<FileSource>(settings_.source) ? "File" : "HTTP";
}

// Without filters the caller shares the node list itself. Loads replace its contents in place, so
// such a caller sees new nodes without being registered as a view.
proxy::ProviderMembersPtr ProxyProvider::member_view(const NameFilters& filters) {
  if (filters.is_empty()) return nodes_;
  auto view = std::make_shared<proxy::ProviderMembers>();
  {
    // Only the source list needs its lock here; nobody else can reach the new view yet, so it is
    // filled without taking its own.
    std::shared_lock lock(nodes_->mutex);
    for (const auto& node : nodes_->proxies)
      if (filters.passes(*node)) view->proxies.push_back(node);
  }
  std::lock_guard lock(member_views_mutex_);
  // A kept provider outlives the groups of earlier rebuilds: drop their
  // views here so the list does not grow with every rebuild.
  std::erase_if(member_views_, [](const ProviderMemberView& v) { return v.members.expired(); });
  // The entry holds the list weakly. The returned pointer is the only owner, and the view expires
  // once the caller drops it.
  member_views_.push_back(ProviderMemberView{filters, view});
  return view;
}

// Returns copies, so the caller can walk them without the lock. A view may still expire
// afterwards, so its weak pointer has to be locked and tested before use.
std::vector<ProviderMemberView> ProxyProvider::member_views() const {
  std::lock_guard lock(member_views_mutex_);
  std::vector<ProviderMemberView> out;
  for (const auto& v : member_views_)
    if (!v.members.expired()) out.push_back(v);
  return out;
}

void ProxyProvider::retain_member_views(const std::function<bool(const ProviderMemberView&)>& keep) {
  std::lock_guard lock(member_views_mutex_);
  // erase_if calls the predicate exactly once for each element. install_provider_proxies relies on
  // that, because its predicate also refills the view.
  std::erase_if(member_views_, [&](const ProviderMemberView& v) { return !keep(v); });
}

std::vector<std::string> ProxyProvider::dialer_proxy_names() const {
  std::shared_lock lock(dialer_proxy_names_mutex_);
  return dialer_proxy_names_;
}

void ProxyProvider::set_dialer_proxy_names(std::vector<std::string> names) {
  std::unique_lock lock(dialer_proxy_names_mutex_);
  // After the swap the parameter holds the old names, and they are freed after the lock has been
  // released.
  dialer_proxy_names_.swap(names);
}

// Warnings are logged as the readers run, so a build that fails at a later step may already have
// logged some.
std::expected<ProxyProviderPtr, std::string> build_proxy_provider(std::string_view name,
                                                                  const RawProxyProvider& raw,
                                                                  const std::optional<fs::path>& provider_dir,
                                                                  bool ipv6, bool strict,
                                                                  common::DialerRegistryCellPtr registry,
                                                                  std::string_view default_health_check_url) {
  ProxyProviderSettings s;
  auto source = read_source(name, raw, provider_dir, strict);
  if (!source) return std::unexpected(std::move(source.error()));
  s.source = std::move(*source);

  auto filter = compile_name_filter("filter", raw.filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  s.filter = std::move(*filter);
  auto exclude_filter = compile_name_filter("exclude-filter", raw.exclude_filter);
  if (!exclude_filter) return std::unexpected(std::move(exclude_filter.error()));
  s.exclude_filter = std::move(*exclude_filter);

  s.exclude_type = split_exclude_type(raw.exclude_type);
  s.health_check = read_health_check(name, raw.health_check, default_health_check_url);
  s.header = flatten_provider_headers(raw.header);

  auto download_proxy = read_download_proxy(name, raw);
  if (!download_proxy) return std::unexpected(std::move(download_proxy.error()));
  s.download_proxy = std::move(*download_proxy);
  auto dialer_proxy = read_proxy_name(name, raw.dialer_proxy, "dialer-proxy");
  if (!dialer_proxy) return std::unexpected(std::move(dialer_proxy.error()));
  s.dialer_proxy = std::move(*dialer_proxy);
  auto override_dialer_proxy = read_override(name, raw.override_options);
  if (!override_dialer_proxy) return std::unexpected(std::move(override_dialer_proxy.error()));
  s.override_dialer_proxy = std::move(*override_dialer_proxy);

  s.definition = raw;
  s.name = std::string(name);
  // The provider keeps the shared registry cell, not an outbound taken from it. A build therefore
  // succeeds even when the proxies it names are not published yet.
  s.registry = std::move(registry);
  s.ipv6 = ipv6;
  s.allow_external_plugin = raw.allow_external_plugin.value_or(false);
  return std::make_shared<ProxyProvider>(std::move(s), strict);
}

std::expected<common::OutboundProxyPtr, std::string> resolve_download_proxy(
    const common::DialerRegistryCellPtr& registry, const std::optional<std::string>& name) {
  // A missing cell counts as a failed lookup, so a named proxy then gives the "not a known proxy
  // or group" error instead of a direct download.
  return resolve_named_download_proxy(name, nullptr, [&](std::string_view n) {
    return registry ? registry->find(n) : nullptr;
  });
}

// Looks at the first node only: if that one has no name or is not registered, the result is null
// even when later nodes would match.
common::OutboundProxyPtr lookup_first_node_by_name(std::span<const config::yaml::Value> nodes,
                                                   const common::OutboundRegistry& registry) {
  if (nodes.empty()) return nullptr;
  const auto name = node_name(nodes.front());
  if (!name) return nullptr;
  const auto it = registry.find(*name);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace vesk::config
