// The `direct` reader: a DIRECT with its own connect time-out and, with
// `dns`, a private resolver of plain upstreams.
#include <chrono>

#include <fmt/format.h>

#include "common/ip_addr.hpp"
#include "config/outbound/proxy_entries.hpp"
#include "config/outbound/yaml_read.hpp"
#include "dns/resolver.hpp"
#include "dns/resolver_build.hpp"
#include "proxy/builtin/direct_adapter.hpp"

namespace vesk::config {

namespace {

// Ten years: longer time-outs are surely typos.
inline constexpr std::uint64_t kMaxDirectConnectTimeoutSecs = 315'360'000;
inline constexpr std::uint16_t kDefaultDnsPort = 53;

std::expected<std::optional<std::chrono::seconds>, std::string> connect_timeout(const ProxyEntry& e) {
  const yaml::Value* v = entry_value(e.map, "connect-timeout");
  if (v == nullptr) return std::nullopt;
  auto secs = as_uint(*v);
  if (!secs)
    return std::unexpected(fmt::format("direct[{}]: connect-timeout must be a non-negative integer (seconds)", e.name));
  if (*secs > kMaxDirectConnectTimeoutSecs)
    return std::unexpected(fmt::format("direct[{}]: connect-timeout {}s exceeds the {}s ceiling", e.name, *secs,
                                       kMaxDirectConnectTimeoutSecs));
  return std::chrono::seconds(*secs);
}

// One `dns` server: an IP socket address, or a bare IP on port 53. Names are
// refused: the private resolver has nothing to resolve them with.
std::expected<common::SocketAddr, std::string> dns_server(const ProxyEntry& e, const std::string& text) {
  if (auto sa = common::parse_socket_addr(text)) return *sa;
  if (auto ip = common::parse_ip_addr(text)) return common::SocketAddr{*ip, kDefaultDnsPort};
  return std::unexpected(fmt::format("direct[{}]: dns entry '{}' is not a valid IP or host:port", e.name, text));
}

std::expected<std::vector<common::SocketAddr>, std::string> dns_servers(const ProxyEntry& e,
                                                                        const yaml::Value& v) {
  std::vector<std::string> texts;
  if (v.is_string()) {
    texts.push_back(v.as_string());
  } else if (v.is_sequence()) {
    if (v.items().empty()) return std::unexpected(fmt::format("direct[{}]: dns list is empty", e.name));
    for (const yaml::Value& item : v.items()) {
      if (!item.is_string()) return std::unexpected(fmt::format("direct[{}]: dns entries must be strings", e.name));
      texts.push_back(item.as_string());
    }
  } else {
    return std::unexpected(fmt::format("direct[{}]: dns must be a string or list of strings", e.name));
  }
  std::vector<common::SocketAddr> out;
  for (const std::string& t : texts) {
    auto sa = dns_server(e, t);
    if (!sa) return std::unexpected(std::move(sa.error()));
    out.push_back(*sa);
  }
  return out;
}

}  // namespace

ProxyReadResult read_direct_entry(const ProxyEntry& e) {
  if (auto refused = reject_front_dialer(*e.dialer, "direct", e.name); !refused)
    return std::unexpected(std::move(refused.error()));
  auto timeout = connect_timeout(e);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  proxy::DirectOptions options;
  options.dialer = e.dialer;
  if (*timeout) options.connect_timeout = **timeout;
  if (const yaml::Value* dns = entry_value(e.map, "dns")) {
    auto servers = dns_servers(e, *dns);
    if (!servers) return std::unexpected(std::move(servers.error()));
    // Plain upstreams in order: no fallback, no policy, no hosts; IPv6 follows
    // the top-level switch, not the dns section.
    options.resolver = dns::new_resolver(*servers, {}, nullptr, /*use_hosts=*/false, e.ipv6);
  }
  return std::make_unique<proxy::DirectAdapter>(common::AdapterType::Direct, std::move(options));
}

}  // namespace vesk::config
