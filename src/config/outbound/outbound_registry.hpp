// build_outbound_registry turns the outbound part of one configuration (its
// proxies, proxy groups and rules) into the OutboundRegistry: the built-in
// outbounds, every proxy, every group built in dependency passes, the
// dialer-proxy fronts injected or wrapped, and GLOBAL unless configured. It
// does the checks that span entries; the first error ends the build and
// nothing of it remains. Warnings go to the target "vesk_config".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/outbound/dialer_registry.hpp"
#include "config/yaml/value.hpp"
#include "config/outbound/proxy_group_parse.hpp"
#include "config/outbound/proxy_parse.hpp"
#include "config/raw_config.hpp"
#include "dns/host_lookup.hpp"
#include "proxy/dialer/tcp_dialer.hpp"

namespace vesk::config {

inline constexpr std::string_view kRegistryLogTarget = "vesk_config";
// Ceiling of tcp-connect-timeout and of a group's interval: ten years.
inline constexpr std::uint64_t kMaxConfigSeconds = 315'360'000;
// The front name of a proxy whose dialer-proxy value is malformed, followed
// by the proxy's name: no outbound is called that, so its dials fail.
inline constexpr std::string_view kMalformedDialerProxy = "__malformed_dialer_proxy__";

// ProxyParseFn: reads one `proxies:` mapping with the given dialer and ipv6
// flag into an outbound, or gives the entry's error text.
using ProxyParseFn = std::function<std::expected<common::OutboundProxyPtr, std::string>(
    const config::yaml::Value& entry, proxy::TcpDialerPtr dialer, bool ipv6)>;

struct RegistryBuildOptions {
  // For DIRECT and COMPATIBLE; null: the operating system's resolver.
  dns::HostLookupPtr resolver{};
  ProxyProviderMap providers{};
  // Seeds and persists the choices of select, fallback and url-test groups.
  std::optional<proxy::GroupStore> store{};
  // Front-proxy dialers made here keep a weak link to it.
  common::DialerRegistryCellPtr cell{};
  // Skip-with-warning cases become errors.
  bool strict = false;
  std::string default_test_url{config::default_test_url()};
  // Tests stand in a fake reader; builds read entries with the real one.
  ProxyParseFn parse_proxy{[](const config::yaml::Value& entry, proxy::TcpDialerPtr dialer, bool ipv6) {
    return ::vesk::config::parse_proxy(entry, dialer, ipv6);
  }};
};

// build_outbound_registry: blocking; run it on the blocking pool.
std::expected<common::OutboundRegistry, std::string> build_outbound_registry(const RawConfig& raw,
                                                                              const RegistryBuildOptions& options);

// build_outbound_registry_on_pool: the same on the blocking pool of the
// caller's execution context.
boost::asio::awaitable<std::expected<common::OutboundRegistry, std::string>> build_outbound_registry_on_pool(
    std::shared_ptr<const RawConfig> raw, RegistryBuildOptions options);

}  // namespace vesk::config
