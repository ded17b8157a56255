/*
 * Turns nameserver settings into a ready, shared Resolver. build_resolver first checks the
 * entries, then resolves the nameservers' own host names through the bootstrap servers, then makes
 * one client per main and fallback entry; the first error ends the build. The check must come
 * first, because the bootstrap step reads default nameservers as literal addresses. new_resolver
 * is the short way from plain socket addresses, without checks or queries, and reuse_fake_ip_pool
 * finds a pool of an earlier resolver that can be carried over.
 */
#include "dns/resolver_build.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vesk::dns {
namespace {

namespace asio = boost::asio;
using common::log::Level;

constexpr std::string_view kResolverBuildTarget = "vesk_dns::resolver";
constexpr std::uint16_t kPlainDnsPort = 53;

bool is_encrypted(const Nameserver& ns) { return ns.kind == NameserverKind::Tls || ns.kind == NameserverKind::Https; }

// What `detail` holds depends on the kind: the proxy name for UndefinedProxy and ProxyOnEncrypted,
// the cause for Bootstrap, and nothing for PlainOnlyDefault. ResolverBuildError::text() places it
// accordingly.
ResolverBuildError error(ResolverBuildErrorKind kind, std::string value, std::string detail = {}) {
  return ResolverBuildError{kind, std::move(value), std::move(detail)};
}

// bootstrap_upstreams: one client per default-nameserver entry (3 s), or
// the system servers.
UpstreamList bootstrap_upstreams(const ResolverBuildInput& input) {
  if (input.default_nameservers.empty()) return bootstrap_clients(input.system_servers);
  UpstreamList out;
  for (const NameserverEntry& e : input.default_nameservers) {
    const Nameserver& ns = e.server;
    auto text = [](const std::string& t) { return std::make_shared<const std::string>(t); };
    switch (ns.kind) {
      // An Rcode entry has no server to contact, so default_nameserver_addr, which needs a literal
      // address, is not called for it.
      case NameserverKind::Rcode:
        out.push_back(std::make_shared<UpstreamClient>(RcodeUpstream{ns.rcode}, kBootstrapTimeout));
        break;
      case NameserverKind::Tcp:
        out.push_back(std::make_shared<UpstreamClient>(TcpUpstream{default_nameserver_addr(ns)}, kBootstrapTimeout));
        break;
      // An encrypted entry is asked as it was written: sending its lookups
      // as plain DNS to port 53 would leak them and rarely reach a server.
      case NameserverKind::Tls:
        // The connection goes to the literal address, while the server name travels separately as
        // shared text.
        out.push_back(std::make_shared<UpstreamClient>(TlsUpstream{default_nameserver_addr(ns), text(ns.server_name)},
                                                       kBootstrapTimeout));
        break;
      case NameserverKind::Https:
        out.push_back(std::make_shared<UpstreamClient>(
            HttpsUpstream{default_nameserver_addr(ns), text(ns.server_name), text(ns.path)}, kBootstrapTimeout));
        break;
      case NameserverKind::Udp:
        out.push_back(std::make_shared<UpstreamClient>(UdpUpstream{default_nameserver_addr(ns)}, kBootstrapTimeout));
        break;
    }
  }
  return out;
}

// client_of converts one checked entry; a proxy the registry cannot give
// fails like an undefined one rather than reaching the server directly.
std::expected<UpstreamClientPtr, ResolverBuildError> client_of(const NameserverEntry& e, const BootstrapMap& boot,
                                                               bool deferred, const ResolverBuildInput& input) {
  // Stays null for an entry without a proxy. An entry that names one fails both when no lookup
  // function was supplied and when that function returns null, even if check_nameserver_entries
  // found the name in proxy_names.
  std::shared_ptr<common::OutboundProxy> proxy;
  if (e.proxy) {
    if (input.find_proxy) proxy = input.find_proxy(*e.proxy);
    if (!proxy) return std::unexpected(error(ResolverBuildErrorKind::UndefinedProxy, format_nameserver(e.server), *e.proxy));
  }
  std::optional<common::IpAddr> addr;
  // Only an entry written with a host name needs an address from the map; for the others `addr`
  // stays empty. After a successful online bootstrap each such name is in the map, so the deferred
  // placeholder serves offline validation, where the map is empty.
  if (auto host = nameserver_hostname(e.server)) {
    if (auto it = boot.find(*host); it != boot.end()) addr = it->second;
    else if (deferred) addr = kDeferredBootstrapAddress;
  }
  return nameserver_client(e.server, addr, std::move(proxy));
}

}  // namespace

std::string ResolverBuildError::text() const {
  switch (kind) {
    case ResolverBuildErrorKind::PlainOnlyDefault:
      return fmt::format(
          "default-nameserver entry '{}' must be a plain UDP/TCP nameserver (tls:// and https:// are not allowed here "
          "because they would create a bootstrap loop)",
          value);
    case ResolverBuildErrorKind::Bootstrap:
      return fmt::format("cannot resolve '{}' via bootstrap nameserver: {}", value, detail);
    case ResolverBuildErrorKind::Parse:
      return fmt::format("failed to parse nameserver '{}': {}", value, detail);
    case ResolverBuildErrorKind::UndefinedProxy:
      return fmt::format("nameserver '{}' references proxy '{}', which is not defined", value, detail);
    case ResolverBuildErrorKind::ProxyOnEncrypted:
      return fmt::format(
          "nameserver '{}' uses proxy '{}' on a tls:///https:// entry; DoT/DoH routing through a proxy is not "
          "implemented yet — use plain udp:// or tcp:// (issue #67 phase 2 follow-up)",
          value, detail);
  }
  return {};
}

std::vector<common::SocketAddr> default_system_dns_servers() {
  return {{common::IpAddr::v4({8, 8, 8, 8}), kPlainDnsPort}, {common::IpAddr::v4({1, 1, 1, 1}), kPlainDnsPort}};
}

// Requires a literal address: std::get throws when the host is held as a name.
// check_nameserver_entries establishes this for default nameservers before any client is made from
// them.
common::SocketAddr default_nameserver_addr(const Nameserver& ns) {
  return {std::get<common::IpAddr>(ns.host), ns.port};
}

// Only the first problem is reported, in a fixed order: proxies on default nameservers, then main
// and fallback entries, then host names among the default nameservers. A config with both an
// undefined proxy in main and a default nameserver given by name therefore reports the proxy.
std::expected<void, ResolverBuildError> check_nameserver_entries(const ResolverBuildInput& input) {
  // bootstrap_upstreams gives its clients no proxy, so one written here would be silently ignored
  // if it were accepted.
  for (const NameserverEntry& e : input.default_nameservers)
    if (e.proxy)
      return std::unexpected(error(ResolverBuildErrorKind::PlainOnlyDefault,
                                   format_nameserver(e.server) + " (default-nameserver may not use #PROXY)"));
  for (const auto* list : {&input.main, &input.fallback}) {
    for (const NameserverEntry& e : *list) {
      if (!e.proxy) continue;
      // Tested before the name is looked up, so an encrypted entry with an unknown proxy is
      // reported as ProxyOnEncrypted, not UndefinedProxy.
      if (is_encrypted(e.server))
        return std::unexpected(error(ResolverBuildErrorKind::ProxyOnEncrypted, format_nameserver(e.server), *e.proxy));
      if (!input.proxy_names.contains(*e.proxy))
        return std::unexpected(error(ResolverBuildErrorKind::UndefinedProxy, format_nameserver(e.server), *e.proxy));
    }
  }
  // A default nameserver given by name would itself need resolving before it could resolve
  // anything.
  for (const NameserverEntry& e : input.default_nameservers)
    if (nameserver_hostname(e.server))
      return std::unexpected(error(ResolverBuildErrorKind::PlainOnlyDefault, format_nameserver(e.server)));
  return {};
}

asio::awaitable<std::expected<BootstrapMap, ResolverBuildError>> bootstrap_nameservers(
    const ResolverBuildInput& input) {
  // The set merges duplicates, so a host name used in both main and fallback is looked up once. It
  // also sorts the names, which makes the lookup order independent of the order in the config.
  std::set<std::string, std::less<>> names;
  for (const auto* list : {&input.main, &input.fallback})
    for (const NameserverEntry& e : *list)
      if (auto host = nameserver_hostname(e.server)) names.insert(std::move(*host));

  BootstrapMap boot;
  if (names.empty()) co_return boot;
  // Offline validation sends no query: the empty map makes client_of fall back to the placeholder
  // address.
  if (input.offline_validation) {
    for (const std::string& name : names) VESK_DEBUG(kResolverBuildTarget, "offline validation: deferred DNS bootstrap for '{}'", name);
    co_return boot;
  }

  const UpstreamList upstreams = bootstrap_upstreams(input);
  const bool system = input.default_nameservers.empty();
  common::DialContext ctx;
  // Names are resolved one after another, and a single failure fails the whole build; no resolver
  // is made with some of its nameservers left out.
  for (const std::string& name : names) {
    if (system)
      VESK_WARN(kResolverBuildTarget,
                "default-nameserver not configured; bootstrapping '{}' via system DNS ({} server(s) from "
                "/etc/resolv.conf or hardcoded fallback)",
                name, upstreams.size());
    // Both families are asked with IPv6 on, whatever input.ipv6 says; that setting is only passed
    // on to the finished resolver.
    auto op = query_upstream(upstreams, name, QueryFamilies::both(), /*ipv6=*/true, ctx);
    UpstreamQuery q = co_await std::move(op);
    if (q.answer) {
      // An answer may exist and still hold no addresses, as with a negative one, so this is
      // checked before front(). Only the first address is kept for each name.
      const auto addrs = all_addresses(*q.answer);
      if (!addrs.empty()) {
        boot.emplace(name, addrs.front());
        continue;
      }
    }
    // The upstream error is shown only when there was no answer at all; an answer without
    // addresses gives the fixed text even if another upstream failed.
    std::string cause = !q.answer && q.error ? q.error->display() : "no addresses returned";
    co_return std::unexpected(error(ResolverBuildErrorKind::Bootstrap, name, std::move(cause)));
  }
  co_return boot;
}

// `input` is taken by value so that it lives in this coroutine's frame; bootstrap_nameservers
// holds a reference to it while suspended.
asio::awaitable<std::expected<ResolverPtr, ResolverBuildError>> build_resolver(ResolverBuildInput input) {
  if (auto checked = check_nameserver_entries(input); !checked) co_return std::unexpected(checked.error());
  auto op = bootstrap_nameservers(input);
  auto boot = co_await std::move(op);
  if (!boot) co_return std::unexpected(std::move(boot.error()));

  ResolverParts parts;
  // Pairing each source list with its target lets one loop fill both, keeping the configured
  // order. An empty fallback list stays empty, which fallback_upstreams() reports as null.
  for (auto [list, out] : {std::pair{&input.main, &parts.main}, std::pair{&input.fallback, &parts.fallback}}) {
    for (const NameserverEntry& e : *list) {
      auto client = client_of(e, *boot, input.offline_validation, input);
      if (!client) co_return std::unexpected(std::move(client.error()));
      out->push_back(std::move(*client));
    }
  }
  parts.hosts = std::move(input.hosts);
  parts.policy = std::move(input.policy);
  parts.fallback_filter = std::move(input.fallback_filter);
  parts.use_hosts = input.use_hosts;
  parts.ipv6 = input.ipv6;
  parts.enhanced_mode = input.enhanced_mode;
  co_return std::make_shared<Resolver>(std::move(parts));
}

// Every server becomes a plain UDP client without a proxy. Policy and fallback filter stay null
// and the enhanced mode stays normal, as ResolverParts defaults them.
ResolverPtr new_resolver(const std::vector<common::SocketAddr>& main, const std::vector<common::SocketAddr>& fallback,
                         std::shared_ptr<const HostsTable> hosts, bool use_hosts, bool ipv6) {
  ResolverParts parts;
  for (auto [addrs, out] : {std::pair{&main, &parts.main}, std::pair{&fallback, &parts.fallback}})
    for (const common::SocketAddr& a : *addrs) out->push_back(std::make_shared<UpstreamClient>(UdpUpstream{a}, kUpstreamTimeout));
  parts.hosts = std::move(hosts);
  parts.use_hosts = use_hosts;
  parts.ipv6 = ipv6;
  return std::make_shared<Resolver>(std::move(parts));
}

// Returns the old resolver's own pool rather than a copy, so its mappings carry over and both
// resolvers share it while the old one lives. Null tells the caller that no pool fits.
FakeIpPoolPtr reuse_fake_ip_pool(const Resolver& old, const common::IpNet& range) {
  for (const FakeIpPoolPtr* pool : {&old.ipv4_pool(), &old.ipv6_pool()}) {
    if (!*pool) continue;
    const common::IpNet& r = (*pool)->range();
    // All three must agree: the same network with prefix length 15 instead of 16 is a different
    // range, and its pool is not reused.
    if (r.addr().family() == range.addr().family() && r.network() == range.network() &&
        r.prefix_len() == range.prefix_len())
      return *pool;
  }
  return nullptr;
}

}  // namespace vesk::dns
