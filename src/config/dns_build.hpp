// build_dns_config: the "dns" section, with the top-level "hosts", "ipv6" and
// "strict", turned into the running DNS settings: the main resolver with its
// hosts, policy, fallback filter and fake-IP pool, the resolver for proxy
// server names, and the local server's address. A rebuild hands in the
// running resolver so that an unchanged fake-IP pool survives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "common/outbound/dialer_registry.hpp"
#include "config/config_error.hpp"
#include "config/raw_config.hpp"
#include "config/rule_provider_build.hpp"
#include "config/test_mode.hpp"
#include "dns/resolver.hpp"
#include "dns/system_dns_servers.hpp"
#include "rules/geosite.hpp"

namespace vesk::config {

struct DnsConfig {
  // The local DNS server's address; none when DNS is off or "listen" unset.
  std::optional<common::SocketAddr> listen;
  bool enabled = false;
  // Also what the local server answers with: the run loop makes the server
  // (dns::new_dns_server) over this resolver.
  dns::ResolverPtr resolver;
  // For the server names of outbounds; null without "proxy-server-nameserver".
  dns::ResolverPtr proxy_server_resolver;
};

// DnsSystemSettings: where the operating system keeps what the build reads,
// and the upstream of a disabled section. Settings: tests point them at
// fixtures and loopback servers.
struct DnsSystemSettings {
  std::filesystem::path hosts_file = "/etc/hosts";
  std::filesystem::path resolv_conf{std::string(dns::kResolvConfPath)};
  common::SocketAddr disabled_upstream{common::IpAddr::v4({8, 8, 8, 8}), 53};
};

// DnsBuildInput: borrowed for the call.
struct DnsBuildInput {
  const RawConfig& raw;
  const common::OutboundRegistry& registry;
  // The country database of the fallback filter ("mmdb-path").
  std::optional<std::string> geoip_path{};
  // Folder of the fake-IP snapshot; none: the configuration directory.
  std::optional<std::filesystem::path> config_dir{};
  rules::GeositeDbPtr geosite{};
  const RuleProviderMap* rule_providers = nullptr;
  // The running resolver, on a rebuild.
  dns::ResolverPtr previous{};
  // The configuration is only tested: nothing is looked up on the network.
  bool config_test_mode = vesk::config::config_test_mode();
  DnsSystemSettings system{};
};

// build_dns_config: see the header comment; every warning goes to target
// vesk_config::dns_parser. The error is the first failing step's text;
// nothing of a failed build survives.
boost::asio::awaitable<ConfigResult<DnsConfig>> build_dns_config(const DnsBuildInput& in);

// same_path: both absent, or both naming the same file: canonical paths when
// both resolve, else the paths as written compared by components (repeated
// and trailing separators and inner "." components make no difference).
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// SystemHostsEntry: one name of the system hosts file with its addresses in
// file order.
struct SystemHostsEntry {
  std::string name;
  std::vector<common::IpAddr> addresses;
};

// parse_system_hosts reads hosts-file text: a line is cut at its first "#",
// trimmed and split at white space; its first field must be an IP address,
// the others are names (trailing dots dropped, lower-cased). A name on
// several lines collects their addresses. Names come in order of first use.
// `text` must be valid UTF-8.
std::vector<SystemHostsEntry> parse_system_hosts(std::string_view text);

// load_system_hosts merges the hosts file at `path` into `table`; a name the
// table already answers (exactly or by a pattern) keeps the configured
// entry. An unreadable file, or one that is not UTF-8, warns
// "use-system-hosts: cannot read {}: {}" and adds nothing.
boost::asio::awaitable<void> load_system_hosts(dns::HostsTable& table, std::filesystem::path path);

}  // namespace vesk::config
