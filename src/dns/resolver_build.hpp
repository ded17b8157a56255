// Building a Resolver: build_resolver from the parsed nameserver entries of
// one DNS configuration (checking them and bootstrapping host-named
// nameservers first), new_resolver from plain UDP server addresses, and the
// helpers the configuration stage uses around them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/ip_addr.hpp"
#include "dns/nameserver.hpp"
#include "dns/resolver.hpp"

namespace vesk::common {
class OutboundProxy;
}

namespace vesk::dns {

enum class ResolverBuildErrorKind : std::uint8_t {
  PlainOnlyDefault,  // value: the entry
  Bootstrap,         // value: the host name; detail: the cause
  Parse,             // value: the entry; detail: the parse error's text
  UndefinedProxy,    // value: the entry; detail: the proxy name
  ProxyOnEncrypted,  // value: the entry; detail: the proxy name
};

struct ResolverBuildError {
  ResolverBuildErrorKind kind;
  std::string value;
  std::string detail;

  std::string text() const;
  friend bool operator==(const ResolverBuildError&, const ResolverBuildError&) = default;
};

// kDefaultSystemDnsServers: the servers that bootstrap host-named
// nameservers when no default-nameserver is configured. A setting: tests put
// loopback servers in their place.
std::vector<common::SocketAddr> default_system_dns_servers();

// ResolverBuildInput: what the configuration stage hands over.
struct ResolverBuildInput {
  std::vector<NameserverEntry> main;
  std::vector<NameserverEntry> fallback;
  std::vector<NameserverEntry> default_nameservers;
  // The proxy names the configuration defines, and the outbound of a name
  // (null when unknown; such an entry fails as undefined).
  std::set<std::string, std::less<>> proxy_names;
  std::function<std::shared_ptr<common::OutboundProxy>(std::string_view)> find_proxy;
  std::shared_ptr<const HostsTable> hosts;
  std::shared_ptr<const NameserverPolicy> policy;
  std::shared_ptr<const FallbackFilter> fallback_filter;
  bool use_hosts = false;
  bool ipv6 = false;
  std::uint8_t enhanced_mode = kEnhancedModeNormal;
  // Only validating the configuration: host names are not resolved.
  bool offline_validation = false;
  std::vector<common::SocketAddr> system_servers = default_system_dns_servers();
};

// BootstrapMap: the one address each nameserver host name resolved to.
using BootstrapMap = std::map<std::string, common::IpAddr, std::less<>>;

// kDeferredBootstrapAddress: the address host-named nameservers carry when
// offline validation deferred their bootstrap (such a resolver never runs).
inline constexpr common::IpAddr kDeferredBootstrapAddress = common::IpAddr::v4(0u);

// check_nameserver_entries: the checks of build_resolver, in order, stopping
// at the first failure: a default-nameserver entry naming a proxy; each
// proxied main, then fallback entry (encrypted, or a proxy not defined); a
// default-nameserver entry given by host name.
std::expected<void, ResolverBuildError> check_nameserver_entries(const ResolverBuildInput& input);

// bootstrap_nameservers resolves the host names of the main and fallback
// entries (sorted, each once) through the default-nameserver entries (3 s
// time-out each; tls:// and https:// ones as DoT and DoH at their own port)
// or, without any, through `input.system_servers` with a warning per name. The first name without an address fails. With offline
// validation nothing is resolved and the map is empty.
boost::asio::awaitable<std::expected<BootstrapMap, ResolverBuildError>> bootstrap_nameservers(
    const ResolverBuildInput& input);

// build_resolver: check, bootstrap, turn every entry into its client and
// assemble the resolver (fresh cache, no fake-IP parts).
boost::asio::awaitable<std::expected<ResolverPtr, ResolverBuildError>> build_resolver(ResolverBuildInput input);

// new_resolver: UDP upstreams (5 s) at the given addresses; no policy, no
// filters, no pools.
ResolverPtr new_resolver(const std::vector<common::SocketAddr>& main, const std::vector<common::SocketAddr>& fallback,
                         std::shared_ptr<const HostsTable> hosts, bool use_hosts, bool ipv6);

// reuse_fake_ip_pool: the old resolver's pool whose range has the same
// family, network address and prefix length as `range`; null otherwise.
FakeIpPoolPtr reuse_fake_ip_pool(const Resolver& old, const common::IpNet& range);

// default_nameserver_addr: the entry's address and port, whatever its kind.
// The entry's host must be an address.
common::SocketAddr default_nameserver_addr(const Nameserver& ns);

}  // namespace vesk::dns

template <>
struct fmt::formatter<vesk::dns::ResolverBuildError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vesk::dns::ResolverBuildError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
