// Loading a proxy provider: its document is fetched (a file, or HTTP with an
// optional on-disk cache), its node mappings become outbounds, and the new
// node list replaces the old one in the provider and in every member view
// that groups registered on it. Loads of one provider never overlap: each
// holds the provider's load lock from the fetch to the end of the install.
//
// Two kinds of load differ in a failed HTTP download: the initial load falls
// back to the cache; a refresh fails and the provider keeps its nodes.
// Provider URLs in texts lose userinfo and query; header values never
// appear.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/outbound.hpp"
#include "config/internal_http/http_get.hpp"
#include "config/proxy_provider.hpp"
#include "config/rule_provider_fetch.hpp"
#include "config/yaml/value.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::config {

inline constexpr std::string_view kProxyProviderApiLogTarget = "vesk_api::routes";

// ProviderLoadEnv: how documents are downloaded. Empty `get`: http_get
// with `http`. Tests stand in their own download.
struct ProviderLoadEnv {
  PayloadGetter get;
  HttpGetOptions http;
};

// ProviderDocument: the fetched text; fresh unless it came from the cache.
struct ProviderDocument {
  std::string text;
  bool fresh = true;
};

// The outcome of a load: whether anything was installed (false when the
// document equals the last installed one under the same strict flag).
using ProviderLoadResult = std::expected<bool, std::string>;

// fetch_proxy_provider_document: a file read (blocking pool), or an HTTP
// download through the provider's download proxy. Every HTTP fetch sets or
// clears the provider's download-proxy-unresolved flag.
boost::asio::awaitable<std::expected<ProviderDocument, std::string>> fetch_proxy_provider_document(
    ProxyProviderPtr provider, ProviderLoadEnv env = {});
// fetch_proxy_provider_with_cache: the same, and for an HTTP source whose
// fetch failed the cache file, with the warning "HTTP provider fetch failed,
// trying cache".
boost::asio::awaitable<std::expected<ProviderDocument, std::string>> fetch_proxy_provider_with_cache(
    ProxyProviderPtr provider, ProviderLoadEnv env = {});

// read_provider_nodes: the node list of a document (the "proxies" of a
// mapping that has the key, else the whole document; null is no nodes),
// after the nesting check, the YAML read and the merge-key expansion; or
// the first of their errors. Blocking: large documents take their time.
std::expected<std::vector<yaml::Value>, std::string> read_provider_nodes(std::string_view text);

// install_provider_document: the content gate, the document read, ECH
// pre-resolution over every node, the node filters and parses, the cache
// write of a fresh HTTP document, and the install. The caller holds the
// load lock. Node parses and file writes run on the blocking pool.
boost::asio::awaitable<ProviderLoadResult> install_provider_document(ProxyProviderPtr provider, std::string text,
                                                                     bool fresh);

// parse_provider_node: the external-plugin gate, then parse_proxy. A node of
// type "ss" (exactly as parse_proxy dispatches) whose plugin is an external
// program needs the provider's `allow-external-plugin` and the process's
// permission.
std::expected<common::OutboundProxyPtr, std::string> parse_provider_node(const yaml::Value& node, bool ipv6,
                                                                         bool allow_external_plugin,
                                                                         const proxy::TcpDialerPtr& dialer);

// apply_provider_dialer_proxy: the node's outbound with the front proxy in
// force (override, then the provider's, then the node's own), injected into
// its dialer, or wrapped when it cannot be; the front's name is added to
// `names_in_use` once.
std::expected<common::OutboundProxyPtr, std::string> apply_provider_dialer_proxy(
    const ProxyProvider& provider, const yaml::Value& node, const std::string& node_name,
    std::vector<std::string>& names_in_use);

// install_provider_proxies: logs "proxy-provider refreshed", replaces the
// node list, refills the member views (dropping those whose group is gone)
// and stamps updated-at.
void install_provider_proxies(ProxyProvider& provider, std::vector<common::OutboundProxyPtr> nodes);

// refresh_member_view: refills the view's list with the nodes its filter
// accepts, in order; false when the group is gone.
bool refresh_member_view(const ProviderMemberView& view, const std::vector<common::OutboundProxyPtr>& nodes);

// initial_proxy_provider_fetch: under the load lock, the fetch with cache
// fallback and the install.
boost::asio::awaitable<ProviderLoadResult> initial_proxy_provider_fetch(ProxyProviderPtr provider,
                                                                        ProviderLoadEnv env = {});
// load_proxy_provider: under the load lock, the fetch without fallback and
// the install; a failure logs "proxy-provider refresh failed".
boost::asio::awaitable<ProviderLoadResult> load_proxy_provider(ProxyProviderPtr provider, ProviderLoadEnv env = {});
// refresh_proxy_provider: the control API's refresh, the same load.
boost::asio::awaitable<ProviderLoadResult> refresh_proxy_provider(ProxyProviderPtr provider,
                                                                  ProviderLoadEnv env = {});
// reload_initial_fetch_task: the initial load of a provider a reload made;
// a failure is logged ("proxy-provider '{}': initial fetch failed: {}").
boost::asio::awaitable<void> reload_initial_fetch_task(ProxyProviderPtr provider, ProviderLoadEnv env = {});

// initial_provider_load logs the failed first load of the start-up build,
// which leaves the provider empty; the warning says so when the download
// proxy could not be resolved yet.
void initial_provider_load(ProxyProvider& provider, const std::string& error);

// startup_proxy_provider_load: the start-up build's load, under the load
// lock. A failed fetch starts the provider empty (initial_provider_load);
// a failed install does too, except in strict mode, where it is the error.
boost::asio::awaitable<std::expected<void, std::string>> startup_proxy_provider_load(ProxyProviderPtr provider,
                                                                                      bool strict,
                                                                                      ProviderLoadEnv env = {});

}  // namespace vesk::config
