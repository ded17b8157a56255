/*
 * Checks how DnsHostResolverHook turns a host name into addresses when it holds one or two
 * resolvers. The tests build resolvers from hosts entries and, where a lookup must go further, add
 * a fake upstream on the fixture's io_ whose query count shows whether the network was used.
 * Asynchronous lookups run through the fixture's wrappers, while resolve_cached is called directly
 * because it gives its result at once.
 */
#include "dns/dns_host_resolver_hook.hpp"

#include <gtest/gtest.h>

#include "dns/fake_dns_upstream.hpp"
#include "dns/fake_ip_memory_store.hpp"
#include "support/async_test.hpp"

namespace vesk::dns {
namespace {

using common::IpAddr;
using common::IoErrorKind;
using test::FakeDnsUpstream;

IpAddr dns_host_resolver_hook_ip(const char* text) { return *common::parse_ip_addr(text); }

// With main left empty the resolver has no upstream, so an address can come only from the hosts
// entries.
ResolverPtr resolver_with(std::vector<std::pair<const char*, const char*>> hosts_entries, UpstreamList main = {}) {
  auto hosts = std::make_shared<HostsTable>();
  for (auto [name, addr] : hosts_entries) hosts->insert_pattern(name, HostsEntry{std::vector{dns_host_resolver_hook_ip(addr)}});
  ResolverParts p;
  p.main = std::move(main);
  p.hosts = hosts;
  p.use_hosts = true;
  return std::make_shared<Resolver>(std::move(p));
}

class Hook : public test::AsyncTest {
 protected:
  std::expected<std::vector<IpAddr>, common::IoError> all(DnsHostResolverHook& h, std::string host) {
    common::DialContext ctx;
    return run(h.resolve_all(ctx, std::move(host)));
  }
  std::expected<IpAddr, common::IoError> one(DnsHostResolverHook& h, std::string host) {
    common::DialContext ctx;
    return run(h.resolve_ip(ctx, std::move(host)));
  }
};

TEST_F(Hook, TheProxyServerResolverIsPreferred) {
  auto main = resolver_with({{"h.test", "10.0.0.1"}});
  auto proxy_side = resolver_with({{"h.test", "10.0.0.2"}});
  DnsHostResolverHook with(main, proxy_side), without(main, nullptr);
  EXPECT_EQ(all(with, "h.test"), std::vector{dns_host_resolver_hook_ip("10.0.0.2")});
  EXPECT_EQ(one(with, "h.test"), dns_host_resolver_hook_ip("10.0.0.2"));
  EXPECT_EQ(with.resolve_cached("h.test"), std::vector{dns_host_resolver_hook_ip("10.0.0.2")});
  EXPECT_EQ(all(without, "h.test"), std::vector{dns_host_resolver_hook_ip("10.0.0.1")});
}

TEST_F(Hook, NoAddressIsNotFoundAndLookupErrorsPassThrough) {
  FakeDnsUpstream up(io_);
  up.set("nx.test", {.addresses = {}, .rcode = Rcode::NXDomain});
  up.set("quiet.test", {.addresses = {}, .silent = true});
  // The silent name runs into this 100 ms limit, which also appears in the error text checked
  // below.
  auto client = std::make_shared<UpstreamClient>(UdpUpstream{up.addr()}, std::chrono::milliseconds(100));
  DnsHostResolverHook hook(resolver_with({}, {client}), nullptr);

  auto a = all(hook, "nx.test");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(a.error().message(), "vesk-dns resolver: no address for nx.test");
  // Answered by the cached no-such-name answer: no second query.
  auto b = one(hook, "nx.test");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "vesk-dns resolver: no address for nx.test");
  EXPECT_EQ(up.queries(), 1);

  auto t = all(hook, "quiet.test");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(t.error().message(), "query timed out after 100ms");
}

TEST_F(Hook, ResolveCachedReadsHostsAndFreshCacheOnly) {
  FakeDnsUpstream up(io_);
  auto r = resolver_with({{"fake.test", "198.18.0.9"}, {"real.test", "10.0.0.4"}},
                         {std::make_shared<UpstreamClient>(UdpUpstream{up.addr()}, kUpstreamTimeout)});
  r->set_fake_ip_pools(*new_fake_ip_pool(*common::parse_ip_net("198.18.0.0/16"), new_memory_store()), nullptr);
  DnsHostResolverHook hook(r, nullptr);
  EXPECT_EQ(hook.resolve_cached("real.test"), std::vector{dns_host_resolver_hook_ip("10.0.0.4")});
  EXPECT_EQ(hook.resolve_cached("fake.test"), std::nullopt);
  const std::vector cached{dns_host_resolver_hook_ip("10.0.0.5")};
  r->cache().merge_family("fake.test", QueryFamilies::ipv4(), cached, std::chrono::seconds(60), kCacheKindAddresses,
                          nullptr);
  EXPECT_EQ(hook.resolve_cached("fake.test"), cached);
  EXPECT_EQ(hook.resolve_cached("other.test"), std::nullopt);
  // The miss on other.test must not start a lookup either, although an upstream is configured.
  EXPECT_EQ(up.queries(), 0);
}

}  // namespace
}  // namespace vesk::dns
