/*
 * Builds the running DNS settings as a chain of coroutines that return a faulty setting as an
 * error value. build_dns_config chooses between a disabled path, which still yields a resolver,
 * and an enabled path of ten ordered steps, where later steps use what earlier ones parsed. Both
 * paths get their hosts from hosts_table, which can merge in the system hosts file. File reading
 * and the fallback filter's construction run on the blocking pool, on copies of their inputs.
 * Fake-IP setup comes last because it works on the finished main resolver.
 */
#include "config/dns_build.hpp"

#include "common/asio_frame_warning.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/blocking.hpp"
#include "common/async/exception_info.hpp"
#include "common/config_dir.hpp"
#include "common/log.hpp"
#include "common/read_file_bounded.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "config/fallback_filter_build.hpp"
#include "config/hosts_build.hpp"
#include "config/listener_config.hpp"
#include "config/nameserver_list.hpp"
#include "config/nameserver_policy_build.hpp"
#include "dns/fake_ip_filter.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/fake_ip_snapshot_store.hpp"
#include "dns/resolver_build.hpp"

namespace vesk::config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kDnsBuildTarget = "vesk_config::dns_parser";
constexpr std::string_view kDefaultFakeIpRange = "198.18.0.1/16";
// Hosts files that block advertising run to millions of lines.
constexpr std::size_t kMaxSystemHostsBytes = 64u << 20;

ConfigError dns_build_fail(std::string text) { return ConfigError{std::move(text)}; }

// task_failed: the error of a blocking-pool task that threw; a cancelled
// build stays cancelled.
ConfigError task_failed(fmt::format_string<std::string> text, const std::exception_ptr& e) {
  if (common::is_operation_aborted(e)) std::rethrow_exception(e);
  return dns_build_fail(fmt::format(text, common::exception_text(e)));
}

std::span<const std::string> list_of(const std::optional<std::vector<std::string>>& v) {
  if (!v) return {};
  return *v;
}

// The hosts table of one resolver: "hosts", then the system file when both
// switches are on.
asio::awaitable<ConfigResult<std::shared_ptr<const dns::HostsTable>>> hosts_table(const DnsBuildInput& in,
                                                                                  bool with_system) {
  // An absent hosts section is passed as null. Each call makes a table of its own, which may still
  // be added to below and is frozen as const on return.
  auto table = build_hosts(in.raw.hosts ? &*in.raw.hosts : nullptr, in.raw.strict.value_or(false));
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (with_system) {
    auto op = load_system_hosts(*table, in.system.hosts_file);
    co_await std::move(op);
  }
  co_return std::make_shared<const dns::HostsTable>(std::move(*table));
}

// Whether a bootstrap may need the system servers at all.
bool needs_system_servers(std::span<const dns::NameserverEntry> defaults,
                          std::initializer_list<std::span<const dns::NameserverEntry>> lists) {
  // Configured default nameservers make the system ones unnecessary. Without them, a single entry
  // with a host name in one of the lists is enough to need the system servers.
  if (!defaults.empty()) return false;
  for (auto list : lists)
    for (const dns::NameserverEntry& e : list)
      if (dns::nameserver_hostname(e.server)) return true;
  return false;
}

std::set<std::string, std::less<>> registry_names(const common::OutboundRegistry& registry) {
  std::set<std::string, std::less<>> out;
  for (const auto& [name, proxy] : registry) out.insert(name);
  return out;
}

// fake_ip_setup: the pool (reused or new) and the filter on `resolver`.
asio::awaitable<ConfigResult<void>> fake_ip_setup(const DnsBuildInput& in, const RawDns& raw, dns::Resolver& resolver) {
  const std::string range_text = raw.fake_ip_range.value_or(std::string(kDefaultFakeIpRange));
  auto range = common::parse_ip_net(range_text);
  if (!range)
    co_return std::unexpected(dns_build_fail(fmt::format("dns.fake-ip-range '{}' is not a valid CIDR: {}", range_text,
                                               common::fmt_addr_parse_error(range.error()))));
  const bool v4 = range->addr().is_v4();

  // Stays empty unless store-fake-ip is true, and empty selects the memory store. Example: the
  // default range with config_dir /etc/vesk gives /etc/vesk/fakeip-v4.json.
  std::optional<fs::path> store_path;
  if (raw.store_fake_ip.value_or(false))
    store_path = (in.config_dir ? *in.config_dir : common::resolve_config_dir()) /
                 (v4 ? "fakeip-v4.json" : "fakeip-v6.json");

  dns::FakeIpPoolPtr pool;
  if (in.previous) {
    // A running pool is kept only if its snapshot path also matches. Switching store-fake-ip on or
    // off therefore makes a new pool, since same_path finds a present and an absent path
    // different.
    dns::FakeIpPoolPtr running = dns::reuse_fake_ip_pool(*in.previous, *range);
    if (running && same_path(running->store()->snapshot_path(), store_path)) pool = std::move(running);
  }
  if (!pool) {
    dns::FakeIpStorePtr store;
    if (!store_path) {
      store = dns::new_memory_store();
    } else {
      std::optional<dns::PersistedSnapshot> loaded;
      std::exception_ptr failure;
      try {
        auto load = common::spawn_blocking([path = *store_path] { return dns::load_snapshot(path); });
        loaded = co_await std::move(load);
      } catch (...) {
        failure = std::current_exception();
      }
      // loaded is filled only if nothing was thrown, so this check must come before it is
      // dereferenced.
      if (failure) co_return std::unexpected(task_failed("fakeip snapshot load task failed: {}", failure));
      const auto executor = co_await asio::this_coro::executor;
      // Opening the store cannot fail: the loader already turned every file
      // fault into a fresh start.
      store = dns::new_persistent_fake_ip_store(*store_path, std::move(*loaded), executor);
    }
    auto made = dns::new_fake_ip_pool(*range, std::move(store));
    if (!made) co_return std::unexpected(dns_build_fail(fmt::format("cannot build fakeip pool: {}", made.error().message())));
    pool = std::move(*made);
  }
  if (v4) resolver.set_fake_ip_pools(pool, nullptr);
  else resolver.set_fake_ip_pools(nullptr, pool);

  bool whitelist = false;
  // An unknown mode only warns, in strict configurations too, and leaves whitelist false.
  if (const auto& mode = raw.fake_ip_filter_mode) {
    if (*mode == "whitelist" || *mode == "white-list") whitelist = true;
    else if (*mode != "blacklist" && *mode != "black-list")
      VESK_WARN(kDnsBuildTarget, "dns.fake-ip-filter-mode '{}' unknown; using 'blacklist'", *mode);
  }
  resolver.set_fake_ip_filter(dns::build_fake_ip_filter(list_of(raw.fake_ip_filter), whitelist));
  co_return ConfigResult<void>{};
}

// The hosts section is built even here, so a faulty one can fail the build although DNS is off.
// The result has a resolver over disabled_upstream, while enabled stays false and listen empty.
asio::awaitable<ConfigResult<DnsConfig>> build_disabled(const DnsBuildInput& in) {
  const RawDns* raw = in.raw.dns ? &*in.raw.dns : nullptr;
  if (raw && raw->listen) VESK_WARN(kDnsBuildTarget, "dns.listen is set but dns.enable is false — no DNS listener is started");
  auto hosts = hosts_table(in, /*with_system=*/false);
  auto table = co_await std::move(hosts);
  if (!table) co_return std::unexpected(std::move(table.error()));
  DnsConfig out;
  out.resolver = dns::new_resolver({in.system.disabled_upstream}, {}, std::move(*table),
                                   raw ? raw->use_hosts.value_or(true) : true, in.raw.ipv6.value_or(false));
  co_return out;
}

// Needs in.raw.dns to be present, which build_dns_config checks before the call. The first step
// that fails returns its error and drops what was built so far.
asio::awaitable<ConfigResult<DnsConfig>> build_enabled(const DnsBuildInput& in) {
  const RawDns& raw = *in.raw.dns;
  const bool strict = in.raw.strict.value_or(false);
  const bool ipv6 = in.raw.ipv6.value_or(false);
  // 1.
  const bool use_hosts = raw.use_hosts.value_or(true);
  // With use-hosts false the system file is not read either, whatever use-system-hosts says.
  const bool with_system_hosts = use_hosts && raw.use_system_hosts.value_or(true);
  // 2.
  std::vector<dns::NameserverEntry> nameservers, fallback, defaults, proxy_servers;
  for (auto [texts, out] : {std::pair{&raw.nameserver, &nameservers}, std::pair{&raw.fallback, &fallback},
                            std::pair{&raw.default_nameserver, &defaults},
                            std::pair{&raw.proxy_server_nameserver, &proxy_servers}}) {
    auto parsed = parse_nameserver_list(list_of(*texts));
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    *out = std::move(*parsed);
  }
  // 3.
  std::uint8_t mode = dns::kEnhancedModeNormal;
  // Without the key the mode stays normal. A near miss such as "fakeip" is an unknown value: an
  // error in strict mode, otherwise a warning and normal mode.
  if (const auto& m = raw.enhanced_mode) {
    if (*m == "fake-ip") {
      mode = dns::kEnhancedModeFakeIp;
    } else if (*m == "redir-host") {
      mode = dns::kEnhancedModeRedirHost;
    } else {
      if (strict) co_return std::unexpected(dns_build_fail(fmt::format("dns.enhanced-mode: unknown value '{}' (strict mode)", *m)));
      VESK_WARN(kDnsBuildTarget, "dns.enhanced-mode: unknown value '{}'; using the default resolver mode", *m);
    }
  }
  // 4.
  auto listen = parse_listen_addr("dns.listen", raw.listen);
  if (!listen) co_return std::unexpected(std::move(listen.error()));
  // 5.
  auto hosts_op = hosts_table(in, with_system_hosts);
  auto hosts = co_await std::move(hosts_op);
  if (!hosts) co_return std::unexpected(std::move(hosts.error()));

  std::vector<common::SocketAddr> system_servers;
  // listen has to be parsed before this point, because the reader is handed the local server's
  // address. When no bootstrap needs system servers, the file is not read and the list stays
  // empty.
  if (needs_system_servers(defaults, {nameservers, fallback, proxy_servers})) {
    auto read = common::spawn_blocking(
        [path = in.system.resolv_conf, own = *listen] { return dns::read_system_dns_servers(path, own); });
    system_servers = co_await std::move(read);
  }
  // Collects what both resolvers share; hosts, policy, fallback and mode are left to the caller.
  // It reads the locals above by reference and is called again in step 9, so defaults and
  // system_servers must not be moved from before then.
  auto resolver_input = [&](std::vector<dns::NameserverEntry> main) {
    dns::ResolverBuildInput r;
    r.main = std::move(main);
    r.default_nameservers = defaults;
    r.proxy_names = registry_names(in.registry);
    // Looks names up in the caller's registry, not in a copy, so it may be called only while that
    // registry lives. An unknown name gives null.
    r.find_proxy = [&registry = in.registry](std::string_view name) -> common::OutboundProxyPtr {
      auto it = registry.find(name);
      return it == registry.end() ? nullptr : it->second;
    };
    r.use_hosts = use_hosts;
    r.ipv6 = ipv6;
    r.offline_validation = in.config_test_mode;
    r.system_servers = system_servers;
    return r;
  };

  DnsConfig out;
  out.listen = *listen;
  out.enabled = true;
  // 6.
  if (!proxy_servers.empty()) {
    // This only warns. Example: if an entry is tagged #hk and the server of hk is a host name,
    // reaching the nameserver needs the very lookup it is meant to answer.
    for (const auto& [entry, proxy] : hostname_detour_nameservers(proxy_servers, in.registry))
      VESK_WARN(kDnsBuildTarget,
                "dns.proxy-server-nameserver '{0}' is tagged #{1}, but '{1}' is itself reached by hostname — resolving "
                "that hostname is what this nameserver exists to do, so the lookup re-enters the resolver, is fenced "
                "to hosts: + cache, and falls through to the system resolver on a miss. Pin the node's server in "
                "hosts:, give it an IP-literal server:, or drop the #{1} tag.",
                entry, proxy);
    // A second table is needed because the first is moved into the main resolver in step 9. This
    // resolver gets no policy, fallback, filter or mode, so those keep the defaults of
    // ResolverBuildInput.
    auto second_hosts_op = hosts_table(in, with_system_hosts);
    auto second_hosts = co_await std::move(second_hosts_op);
    if (!second_hosts) co_return std::unexpected(std::move(second_hosts.error()));
    dns::ResolverBuildInput r = resolver_input(proxy_servers);
    r.hosts = std::move(*second_hosts);
    auto build = dns::build_resolver(std::move(r));
    auto built = co_await std::move(build);
    if (!built) co_return std::unexpected(dns_build_fail(fmt::format("proxy-server-nameserver: {}", built.error().text())));
    out.proxy_server_resolver = std::move(*built);
  }
  // 7.
  std::shared_ptr<const dns::NameserverPolicy> policy;
  if (raw.nameserver_policy && !raw.nameserver_policy->empty()) {
    NameserverPolicyInput p{.policy = *raw.nameserver_policy,
                            .nameservers = nameservers,
                            .default_nameservers = defaults,
                            .registry = in.registry,
                            .geosite = in.geosite,
                            .rule_providers = in.rule_providers,
                            .strict = strict,
                            .resolve = {}};
    p.resolve.config_test_mode = in.config_test_mode;
    auto build = build_nameserver_policy(p);
    auto built = co_await std::move(build);
    if (!built) co_return std::unexpected(std::move(built.error()));
    policy = std::make_shared<const dns::NameserverPolicy>(std::move(*built));
  }
  // 8.
  std::shared_ptr<const dns::FallbackFilter> filter;
  // Without a fallback list the fallback-filter setting is not looked at and filter stays null.
  if (!fallback.empty()) {
    // The empty error is a placeholder that the task's result replaces. If the task throws, the
    // placeholder remains, so failure has to be tested before built.
    ConfigResult<dns::FallbackFilter> built = std::unexpected(ConfigError{});
    std::exception_ptr failure;
    try {
      auto task = common::spawn_blocking([raw_filter = raw.fallback_filter, path = in.geoip_path, strict] {
        return build_fallback_filter(raw_filter, path, strict);
      });
      built = co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return std::unexpected(task_failed("fallback-filter build task failed: {}", failure));
    if (!built) co_return std::unexpected(std::move(built.error()));
    filter = std::make_shared<const dns::FallbackFilter>(std::move(*built));
  }
  // 9.
  dns::ResolverBuildInput r = resolver_input(nameservers);
  r.fallback = fallback;
  r.hosts = std::move(*hosts);
  r.policy = std::move(policy);
  r.fallback_filter = std::move(filter);
  r.enhanced_mode = mode;
  auto build = dns::build_resolver(std::move(r));
  auto built = co_await std::move(build);
  if (!built) co_return std::unexpected(dns_build_fail(built.error().text()));
  out.resolver = std::move(*built);
  // 10.
  if (mode == dns::kEnhancedModeFakeIp) {
    // Only fake-ip mode gets here; in the other modes fake-ip-range and store-fake-ip have no
    // effect. A failure at this point also drops the resolvers already built.
    auto setup = fake_ip_setup(in, raw, *out.resolver);
    auto done = co_await std::move(setup);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return out;
}

// Components of a path as written: "." dropped except in front, empty ones
// (repeated or trailing separators) dropped, a leading "/" kept as a root.
std::vector<std::string_view> components(std::string_view p) {
  // The parts are views into the caller's text. Example: "/etc//vesk/./dns/" gives "/", "etc",
  // "vesk", "dns", while "./dns" keeps its "." and so differs from "dns". A ".." is kept, not
  // resolved.
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  while (!p.empty()) {
    const std::size_t cut = std::min(p.find('/'), p.size());
    const std::string_view part = p.substr(0, cut);
    // Removes the part and its separator. The last part has no separator, and std::min keeps the
    // removal within the text.
    p.remove_prefix(std::min(cut + 1, p.size()));
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

// The coroutine holds a reference to in, so the input must live until the awaitable has finished.
// A missing dns section and a missing enable both count as off.
asio::awaitable<ConfigResult<DnsConfig>> build_dns_config(const DnsBuildInput& in) {
  if (!in.raw.dns || !in.raw.dns->enable.value_or(false)) {
    auto op = build_disabled(in);
    co_return co_await std::move(op);
  }
  auto op = build_enabled(in);
  co_return co_await std::move(op);
}

bool same_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  std::error_code ea, eb;
  // canonical fails for a file that does not exist, such as a snapshot not yet written. One
  // failure is enough to fall back to comparing the text, and then symbolic links are not
  // followed.
  const fs::path ca = fs::canonical(*a, ea);
  const fs::path cb = fs::canonical(*b, eb);
  if (!ea && !eb) return ca == cb;
  return components(a->native()) == components(b->native());
}

std::vector<SystemHostsEntry> parse_system_hosts(std::string_view text) {
  std::vector<SystemHostsEntry> out;
  std::unordered_map<std::string, std::size_t> index;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A trailing comment is no name.
    line = common::trim_unicode_space(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = common::split_unicode_space(line);
    auto addr = common::parse_ip_addr(fields.front());
    if (!addr) continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string_view name = fields[i];
      while (name.ends_with('.')) name.remove_suffix(1);
      if (name.empty()) continue;
      std::string lower = common::to_lower_full(name);
      // A new name gets the next position in out, and a known name keeps its old one. Positions
      // stay valid while out grows, where pointers might not. The map copies lower, so it can
      // still be moved into the entry.
      auto [it, fresh] = index.try_emplace(lower, out.size());
      if (fresh) out.push_back(SystemHostsEntry{std::move(lower), {}});
      out[it->second].addresses.push_back(*addr);
    }
  }
  return out;
}

asio::awaitable<void> load_system_hosts(dns::HostsTable& table, fs::path path) {
  // The task has its own copy of path, as the warnings below still need the original. table is
  // used again after the wait, so the caller must keep it alive until then.
  auto read = common::spawn_blocking([path] { return common::read_file_bounded(path, kMaxSystemHostsBytes); });
  auto bytes = co_await std::move(read);
  if (!bytes) {
    VESK_WARN(kDnsBuildTarget, "use-system-hosts: cannot read {}: {}", path.string(), bytes.error().message());
    co_return;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Must come before parsing, because parse_system_hosts requires valid UTF-8. One bad sequence
  // rejects the whole file, not just its line.
  if (auto fault = common::utf8_fault(text)) {
    VESK_WARN(kDnsBuildTarget, "use-system-hosts: cannot read {}: {}", path.string(), fault->description);
    co_return;
  }
  for (SystemHostsEntry& e : parse_system_hosts(text)) {
    if (table.search(e.name) != nullptr) continue;  // the configured hosts win
    dns::insert_host_pattern(table, e.name, dns::HostsEntry{std::move(e.addresses)});
  }
}

}  // namespace vesk::config
